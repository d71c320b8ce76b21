#pragma once
// Per-user folders after the XDG base directory rules. Resolved on every call, so that a process (and a
// test) that changes the environment sees the new places at once.
#include <string>

namespace nodlet::Paths {

/// The user's home folder: $HOME, else the password database's entry, else "/".
std::string home();
/// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Preferences live here.
std::string configHome();
/// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::string cacheHome();
/// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. This is where the macOS design's
/// "Application Support" folder is.
std::string dataHome();
/// <data home>/NodletApp: the program's data folder (holds the models folder).
std::string dataFolder();
/// <data home>/NodlitApp: the data folder of the product's earlier name.
std::string legacyDataFolder();
/// <data home>/NodletApp/Models: one model folder per generation. Not created here.
std::string modelsFolder();

/// Creates the folder and any missing parents, each new one with the given mode. False when it does not
/// exist afterwards (an existing folder's mode is left alone).
bool makeFolders(const std::string& path, unsigned mode = 0700);

} // namespace nodlet::Paths
