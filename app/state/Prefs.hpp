#pragma once
// The scalar preferences of the standard domain and the models folder. Every read goes to the
// preferences file and every change is written at once; a missing value or one of the wrong kind reads as
// the default stated for each member. Nothing here reports a failure.
#include "state/DesktopLayer.hpp"

#include <optional>
#include <string>

namespace nodlet::Prefs {

/// The models folder, <data home>/NodletApp/Models. The folder and its missing parents are created on
/// every read; a failure to create it is ignored and the path returned all the same (later writes into
/// it report the file system's error). Safe from any thread.
std::string modelsDirectory();

/// "placement" as a layer's raw value; behindIcons when missing or no exact raw value.
DesktopLayer layer();
void setLayer(DesktopLayer layer);

/// "lookAtCursor"; true when missing or not a Boolean.
bool lookAtCursor();
void setLookAtCursor(bool value);

/// The neck height (fraction of the model height) stored for a model key (a model path, or "blank") in
/// the dictionary "neckOverrides"; none when there is no dictionary, no entry or the entry is no number.
std::optional<float> neckOverride(const std::string& modelKey);
/// Stores the value for the key (none removes the entry) and writes the whole dictionary back, also when
/// nothing changed.
void setNeckOverride(std::optional<float> value, const std::string& modelKey);

struct Point {
    double x = 0;
    double y = 0;
};
/// Earlier versions' single-figure "windowOrigin": present only for an array of exactly two numbers.
std::optional<Point> windowOrigin();
/// Earlier versions' single-figure "windowHeight"; 360 when missing or not a number.
double windowHeight();

} // namespace nodlet::Prefs
