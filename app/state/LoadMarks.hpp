#pragma once
// A mark per stored figure whose model is being built. A model that crashes the program while it is
// read would crash it again at every start; a mark still there at the next start says the last load
// never finished, and that figure starts blank instead (the mark names the model for the error).
#include "platform/Uuid.hpp"

#include <optional>
#include <string>

namespace nodlet::LoadMarks {

/// <data folder>/Loading: one small file per figure, named by its id, holding the model's path.
std::string folder();

/// Sets the figure's mark before its model is read. Failures are logged and otherwise ignored: a mark
/// that can't be written only loses the protection.
void begin(const Uuid& figure, const std::string& modelPath);
/// Clears it once the load has ended, successfully or with an error.
void end(const Uuid& figure);
/// The model path of a mark left by an earlier run that never ended its load; cleared as it is taken.
std::optional<std::string> takeLeftOver(const Uuid& figure);

} // namespace nodlet::LoadMarks
