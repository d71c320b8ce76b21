#pragma once
// The tabs of the settings window, in the order the window lists them. The AI tab is shown only while no
// order server is configured.

namespace nodlet {

enum class SettingsTab { general, ai, privacy };

} // namespace nodlet
