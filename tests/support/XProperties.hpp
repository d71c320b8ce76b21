#pragma once
// The X server as the desktop tests read it back: Qt's own xcb connection, atoms, the root window and
// window properties.
#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace nodlet::test {

/// The session's X connection, Qt's own.
inline xcb_connection_t* xcb() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

inline xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(xcb(), xcb_intern_atom(xcb(), 0, std::uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
}

inline std::uint32_t rootWindow() {
    return xcb_setup_roots_iterator(xcb_get_setup(xcb())).data->root;
}

/// A window's 32-bit property as a list of values (empty when it has none).
inline std::vector<std::uint32_t> property32(std::uint32_t window, const char* name) {
    std::vector<std::uint32_t> values;
    auto cookie = xcb_get_property(xcb(), 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    if (auto* reply = xcb_get_property_reply(xcb(), cookie, nullptr)) {
        if (reply->format == 32) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    return values;
}

/// The window manager's active window.
inline std::uint32_t activeWindow() {
    const auto v = property32(rootWindow(), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
}

} // namespace nodlet::test
