# Installs the launcher entry with the installed program's absolute path in its Exec line, so that the
# desktop starts this installation whatever the user's PATH holds. Runs at install time, when the prefix
# (also the one given to `cmake --install --prefix` or CPack's) is known. NODLET_DESKTOP_ENTRY names the
# template in the source tree.
file(READ "${NODLET_DESKTOP_ENTRY}" entry)
set(program "${CMAKE_INSTALL_PREFIX}/bin/nodlet")
# The Desktop Entry quoting rules: the path in double quotes, with ", `, $ and \ escaped inside.
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "`" "\\`" program "${program}")
string(REPLACE "$" "\\$" program "${program}")
# Within the file's string rules a backslash is itself escaped once more.
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\nExec=nodlet\n" "\nExec=\"${program}\"\n" entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/nodlet.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/share/applications/nodlet.desktop")
