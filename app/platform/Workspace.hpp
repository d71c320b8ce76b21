#pragma once
// Hands addresses to the user's desktop, the way a file manager or a mail link would.
#include <chrono>
#include <string>

namespace nodlet::Workspace {

/// Opens the address with the user's default handler (for an https address, the web browser) through
/// xdg-open, started with an argument vector and never through a shell, so no character of the address
/// can become a command. Works from any thread and needs no event loop. True when xdg-open could be
/// started and either ended with status 0 or is still running after `patience` (some desktops keep it
/// running with the browser; it is then collected in the background); false when it could not be started
/// or ended with another status.
bool openURL(const std::string& url, std::chrono::milliseconds patience = std::chrono::seconds(5));

} // namespace nodlet::Workspace
