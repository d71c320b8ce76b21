#pragma once
// New model folders: one per generation run (local or paid), inside the models folder, named "nodlet-"
// and the moment the run starts in UTC, with a "sources" folder inside.
#include "platform/Files.hpp"

#include <chrono>
#include <string>

namespace nodlet::ModelFolders {

/// The folder name for a moment: "nodlet-" and the ISO 8601 date-time in UTC with whole seconds (the
/// fraction dropped) and the zone designator Z, every ":" replaced by "-": nodlet-2025-03-01T09-15-42Z.
std::string name(std::chrono::system_clock::time_point moment);

/// Makes a new model folder for a run that starts at `moment`, in `modelsFolder` (made first with any
/// missing parents; a failure there shows in the next step), together with its "sources" folder, and
/// returns the model folder's path. The folder is made exclusively: when the name is taken (two runs in
/// the same second) "-2", "-3", … is appended, so no two runs ever share a folder. Throws
/// Files::FileError with the file system's reason when no folder can be made.
std::string create(const std::string& modelsFolder, std::chrono::system_clock::time_point moment);
/// The same in the user's models folder (Paths::modelsFolder) at the current time.
std::string create();

} // namespace nodlet::ModelFolders
