#pragma once
// Opening the program at login: an XDG autostart entry, <config home>/autostart/nodlet.desktop. Writing
// it turns the item on, removing it turns it off; it counts as on while the file exists and neither hides
// itself (Hidden=true) nor is switched off (X-GNOME-Autostart-enabled=false), which is how desktops'
// own startup settings switch an entry off without deleting it. Only an installed program can be
// started at login: an entry that names a build tree's binary would break with the next build.
#include "platform/Error.hpp"

#include <optional>
#include <string>

namespace nodlet {

class LoginItem {
  public:
    /// Turning the item on or off failed. what() is the reason alone (the file system's words, or why
    /// this copy of the program cannot be started at login), for the caller to put in its own line.
    class Failure : public Error {
      public:
        using Error::Error;
    };

    /// The item for the running program: the entry under the current config home, the executable
    /// /proc/self/exe names.
    static LoginItem forThisProgram();
    /// The item of the executable at `executable` (an absolute path) with its entry at `entryPath`.
    LoginItem(std::string entryPath, std::string executable);

    /// <config home>/autostart/nodlet.desktop, resolved afresh on every call.
    static std::string defaultEntryPath();

    const std::string& entryPath() const { return entryPath_; }
    const std::string& executable() const { return executable_; }

    /// Whether the entry exists and is not hidden or switched off. Reads the file on every call.
    bool isEnabled() const;
    /// On: writes the entry atomically (creating the autostart folder), from the installed desktop
    /// entry's name, comment and icon when it has one, with Exec naming the executable. Off: removes the
    /// entry (a missing one is no failure). Throws Failure; a failed write leaves any earlier entry whole.
    void setEnabled(bool enabled);

    /// The installation prefix: <prefix> when the executable is <prefix>/bin/<name> and
    /// <prefix>/share/nodlet is a folder; none for a build tree's binary.
    static std::optional<std::string> installationPrefix(const std::string& executable);
    /// The Exec value that starts `program` with no arguments: the path as one argument, quoted when it
    /// holds a reserved character (with ", `, $ and \ escaped inside the quotes), % written as %%, and
    /// the string escapes of the entry format applied on top (so a backslash takes four).
    static std::string execValue(const std::string& program);

  private:
    std::string entryPath_;
    std::string executable_;
};

} // namespace nodlet
