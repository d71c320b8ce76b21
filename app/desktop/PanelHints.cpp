/*
 * Talks to the X server over Qt's own xcb connection, leaving window properties and an input shape
 * for the window manager, compositor and server to act on. Each public function first asks
 * connection(), and a null answer ends it at once, which makes it a no-op on other platforms.
 * Atoms are looked up by name on every call, so no state is kept here.
 */
#include "desktop/PanelHints.hpp"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace nodlet::PanelHints {

namespace {

// Null before the application object exists too. The connection stays Qt's, so callers must not
// close it.
xcb_connection_t* connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Blocks for a server round trip. The 0 lets the server create a name it doesn't know yet, so NONE
// means that the request failed, not that the name is unused.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

} // namespace

void prepare(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    // winId() creates the native window if there is none yet, so this works before the first show.
    const auto w = xcb_window_t(window.winId());
    // Added to what is there: Qt keeps the states it manages itself and leaves ours alone when it maps.
    std::vector<xcb_atom_t> states{atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER"),
                                   atom(c, "_NET_WM_STATE_ABOVE")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        std::uint32_t(states.size()), states.data());
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &everyDesktop);
    xcb_flush(c);
}

void setInputRegion(QWindow& window, const QRect& region) {
    xcb_connection_t* c = connection();
    // Checked before winId(), which would otherwise create the native window as a side effect.
    if (!c || !window.handle()) return;
    const qreal r = window.devicePixelRatio();
    // Shapes count device pixels: at a ratio of 1.5 a width of 100 becomes 150. A negative size
    // would wrap when made unsigned, so it becomes 0, and an empty box takes no pointer input.
    const xcb_rectangle_t box{std::int16_t(region.x() * r), std::int16_t(region.y() * r),
                              std::uint16_t(std::max(0, region.width()) * r),
                              std::uint16_t(std::max(0, region.height()) * r)};
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(window.winId()), 0, 0, 1, &box);
    xcb_flush(c);
}

bool blurBehindAvailable() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    const xcb_atom_t blur = atom(c, "_KDE_NET_WM_BLUR_BEHIND_REGION");
    if (blur == XCB_ATOM_NONE) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_list_properties_reply_t* reply = xcb_list_properties_reply(c, xcb_list_properties(c, root), nullptr);
    if (!reply) return false;
    const xcb_atom_t* atoms = xcb_list_properties_atoms(reply);
    // The atom existing proves nothing, since the lookup above may have just created it; only its
    // presence on the root window counts.
    const bool found = std::find(atoms, atoms + xcb_list_properties_atoms_length(reply), blur) !=
                       atoms + xcb_list_properties_atoms_length(reply);
    std::free(reply);
    return found;
}

void setBlurBehind(QWindow& window, const QRect& region) {
    xcb_connection_t* c = connection();
    if (!c || !window.handle()) return;
    const auto w = xcb_window_t(window.winId());
    const xcb_atom_t blur = atom(c, "_KDE_NET_WM_BLUR_BEHIND_REGION");
    // isEmpty() also holds for negative sizes, so the other branch converts only positive widths
    // and heights.
    if (region.isEmpty()) {
        xcb_delete_property(c, w, blur);
    } else {
        const qreal r = window.devicePixelRatio();
        const std::uint32_t box[4] = {std::uint32_t(region.x() * r), std::uint32_t(region.y() * r),
                                      std::uint32_t(region.width() * r), std::uint32_t(region.height() * r)};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, blur, XCB_ATOM_CARDINAL, 32, 4, box);
    }
    xcb_flush(c);
}

} // namespace nodlet::PanelHints
