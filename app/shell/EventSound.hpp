#pragma once
// Short sounds of the desktop's sound theme (freedesktop sound naming), played through libcanberra and
// the sound server. Silent where no sound server runs or the theme lacks the sound.
#include <string>

namespace nodlet::EventSound {

/// Starts the theme's sound for the event id ("complete", "bell", …) and returns at once. Main thread.
void play(const std::string& eventId);

} // namespace nodlet::EventSound
