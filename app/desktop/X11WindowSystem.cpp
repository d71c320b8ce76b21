#include "desktop/X11WindowSystem.hpp"

#include "desktop/ScreenCoordinates.hpp"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace nodlet {

namespace {

constexpr std::uint32_t allDesktops = 0xFFFFFFFFu;
constexpr std::uint32_t netWmStateRemove = 0, netWmStateAdd = 1;
constexpr std::uint32_t sourceApplication = 1;

/// The screen number named by DISPLAY (":0.1" is screen 1); 0 when it names none.
int displayScreen() {
    const char* display = std::getenv("DISPLAY");
    if (!display) return 0;
    const std::string d(display);
    const auto colon = d.rfind(':');
    const auto dot = d.find('.', colon == std::string::npos ? 0 : colon);
    if (dot == std::string::npos) return 0;
    return std::atoi(d.c_str() + dot + 1);
}

std::uint32_t windowId(QWindow& window) {
    return std::uint32_t(window.winId());
}

} // namespace

/// The compositing manager owns the selection _NET_WM_CM_S<screen> while it runs; XFixes reports every
/// change of owner, also one that ends with a crash (the owner's window or client goes).
class X11WindowSystem::CompositorWatch : public QAbstractNativeEventFilter {
  public:
    CompositorWatch(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t selection)
        : selection_(selection) {
        const auto* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
        if (!xfixes || !xfixes->present) return;
        notifyEvent_ = std::uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        xcb_xfixes_select_selection_input(connection, root, selection,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xcb_flush(connection);
        qGuiApp->installNativeEventFilter(this);
    }

    std::shared_ptr<void> watch(std::function<void(bool)> changed) {
        auto observer = std::make_shared<std::function<void(bool)>>(std::move(changed));
        observers_.push_back(observer);
        return observer;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (!notifyEvent_ || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != notifyEvent_) return false;
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->selection != selection_) return false;
        const bool compositing = notify->owner != XCB_WINDOW_NONE;
        if (compositing == compositing_) return false;
        compositing_ = compositing;
        // An observer may go (or a new one come) while they are told.
        std::vector<std::shared_ptr<std::function<void(bool)>>> live;
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : observers_)
            if (auto observer = weak.lock()) live.push_back(std::move(observer));
        for (const auto& observer : live)
            (*observer)(compositing);
        return false;
    }

    /// The state the observers were last told of; set from a query when the watch starts.
    bool compositing_ = false;

  private:
    xcb_atom_t selection_;
    std::uint8_t notifyEvent_ = 0;
    std::vector<std::weak_ptr<std::function<void(bool)>>> observers_;
};

struct X11WindowSystem::Atoms {
    xcb_atom_t state = 0, below = 0, above = 0, skipTaskbar = 0, skipPager = 0, sticky = 0, desktop = 0,
               compositor = 0, supportingCheck = 0, shadow = 0, wmName = 0, restack = 0, demandsAttention = 0,
               windowType = 0, dockType = 0;
};

bool X11WindowSystem::available() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 && x11->connection();
}

X11WindowSystem::X11WindowSystem() : atoms_(std::make_unique<Atoms>()) {
    if (!available()) throw std::runtime_error("The X11 window system needs Qt's xcb platform");
    connection_ = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    screen_ = displayScreen();
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_ && roots.rem > 1; ++i)
        xcb_screen_next(&roots);
    root_ = roots.data->root;

    const std::string compositorSelection = "_NET_WM_CM_S" + std::to_string(screen_);
    atoms_->state = atom("_NET_WM_STATE");
    atoms_->below = atom("_NET_WM_STATE_BELOW");
    atoms_->above = atom("_NET_WM_STATE_ABOVE");
    atoms_->skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
    atoms_->skipPager = atom("_NET_WM_STATE_SKIP_PAGER");
    atoms_->sticky = atom("_NET_WM_STATE_STICKY");
    atoms_->desktop = atom("_NET_WM_DESKTOP");
    atoms_->compositor = atom(compositorSelection.c_str());
    atoms_->supportingCheck = atom("_NET_SUPPORTING_WM_CHECK");
    atoms_->shadow = atom("_COMPTON_SHADOW");
    atoms_->wmName = atom("_NET_WM_NAME");
    atoms_->restack = atom("_NET_RESTACK_WINDOW");
    atoms_->demandsAttention = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    atoms_->windowType = atom("_NET_WM_WINDOW_TYPE");
    atoms_->dockType = atom("_NET_WM_WINDOW_TYPE_DOCK");

    // XFixes must be told the version we speak before any of its requests.
    const auto cookie = xcb_xfixes_query_version(connection_, 5, 0);
    if (auto* reply = xcb_xfixes_query_version_reply(connection_, cookie, nullptr)) {
        xfixes_ = reply->major_version >= 2;
        std::free(reply);
    }
    const auto* shape = xcb_get_extension_data(connection_, &xcb_shape_id);
    shape_ = shape && shape->present;
    if (xfixes_) {
        compositorWatch_ = std::make_unique<CompositorWatch>(connection_, root_, atoms_->compositor);
        compositorWatch_->compositing_ = capabilities().compositing;
    }
}

X11WindowSystem::~X11WindowSystem() = default;

std::uint32_t X11WindowSystem::atom(const char* name) const {
    const auto cookie = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name);
    auto* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    if (!reply) return 0;
    const std::uint32_t a = reply->atom;
    std::free(reply);
    return a;
}

WindowSystem::Capabilities X11WindowSystem::capabilities() const {
    Capabilities c;
    c.trackPointer = true;
    c.clickThrough = xfixes_;
    c.outline = shape_;
    // Levels need a window manager that reads EWMH states.
    const auto check =
        xcb_get_property(connection_, 0, root_, atoms_->supportingCheck, XCB_ATOM_WINDOW, 0, 1);
    if (auto* reply = xcb_get_property_reply(connection_, check, nullptr)) {
        c.stayBelow = xcb_get_property_value_length(reply) >= 4;
        std::free(reply);
    }
    const auto owner = xcb_get_selection_owner(connection_, atoms_->compositor);
    if (auto* reply = xcb_get_selection_owner_reply(connection_, owner, nullptr)) {
        c.compositing = reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
    }
    return c;
}

void X11WindowSystem::writeStateProperty(QWindow& window, WindowLevel level) {
    // A window that is not mapped carries its states as a property, which the window manager reads when
    // it maps the window (Qt merges its own into it, keeping ours).
    const std::uint32_t id = windowId(window);
    std::vector<xcb_atom_t> states;
    const auto cookie = xcb_get_property(connection_, 0, id, atoms_->state, XCB_ATOM_ATOM, 0, 32);
    if (auto* reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            states.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    std::erase_if(states, [&](xcb_atom_t a) { return a == atoms_->below || a == atoms_->above; });
    states.push_back(level == WindowLevel::floating ? atoms_->above : atoms_->below);
    for (xcb_atom_t a : {atoms_->skipTaskbar, atoms_->skipPager, atoms_->sticky})
        if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atoms_->state, XCB_ATOM_ATOM, 32,
                        std::uint32_t(states.size()), states.data());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atoms_->desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    // Compositors that shadow every window leave this one alone: the figure draws its own shadow.
    const std::uint32_t noShadow = 0;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atoms_->shadow, XCB_ATOM_CARDINAL, 32, 1,
                        &noShadow);
    xcb_flush(connection_);
}

void X11WindowSystem::askWindowManager(std::uint32_t window, std::uint32_t type,
                                       std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
}

void X11WindowSystem::changeStates(QWindow& window, bool add, std::uint32_t first, std::uint32_t second) {
    // A mapped window's states belong to the window manager: ask it through the root window.
    askWindowManager(windowId(window), atoms_->state,
                     {add ? netWmStateAdd : netWmStateRemove, first, second, sourceApplication, 0});
}

void X11WindowSystem::prepareFigureWindow(QWindow& window, WindowLevel level) {
    const Qt::WindowFlags wanted = Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
    if ((window.flags() & wanted) != wanted) window.setFlags(window.flags() | wanted);
    // Mapping a window that takes no focus must not activate it either (Qt then sends user time 0).
    window.setProperty("_q_showWithoutActivating", true);
    window.winId();
    if (!window.isVisible()) {
        writeStateProperty(window, level);
        // WORKAROUND: mutter (also GNOME Shell on X11): it holds a button grab on every window without
        // the focus, and at a press finds the window under the pointer from the input region it saw at
        // its last layout, a frame or more behind the input shape the X server goes by; a press soon
        // after the hover lift gave the figure its shape back was kept by mutter. It grabs no buttons on
        // a dock, so the press reaches the figure by the current shape. Below and above keep their
        // layers for a dock (above is over the other always-on-top windows too); the figure sets no
        // struts. mutter reads the type when it maps the window.
        if (const std::string wm = windowManagerName(); wm == "Mutter" || wm.starts_with("GNOME Shell")) {
            const std::uint32_t dock = atoms_->dockType;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, windowId(window), atoms_->windowType,
                                XCB_ATOM_ATOM, 32, 1, &dock);
            xcb_flush(connection_);
        }
        return;
    }
    setLevel(window, level);
    changeStates(window, true, atoms_->skipTaskbar, atoms_->skipPager);
    changeStates(window, true, atoms_->sticky, 0);
    // A figure never asks for attention, but KWin marks every window mapped with a user time of 0 (the
    // way to be shown without being activated) as demanding it, and mutter one it maps below the active
    // window: the mark is taken off again once the window is managed.
    changeStates(window, false, atoms_->demandsAttention, 0);
    askWindowManager(windowId(window), atoms_->desktop, {allDesktops, sourceApplication, 0, 0, 0});
}

void X11WindowSystem::setLevel(QWindow& window, WindowLevel level) {
    window.winId();
    if (!window.isVisible()) {
        writeStateProperty(window, level);
        return;
    }
    const bool floating = level == WindowLevel::floating;
    changeStates(window, false, floating ? atoms_->below : atoms_->above, 0);
    changeStates(window, true, floating ? atoms_->above : atoms_->below, 0);
}

void X11WindowSystem::setClickThrough(QWindow& window, bool clickThrough) {
    if (!xfixes_) return;
    const std::uint32_t id = windowId(window);
    if (clickThrough) {
        // An input shape that leaves nothing of the window: the pointer falls through to whatever lies
        // below.
        // WORKAROUND: openbox: a window manager's frame catches the clicks unless it copies the input
        // shape, and openbox copies none when the shape has no rectangle at all. One pixel outside the
        // window takes in no more than an empty shape, and every window manager copies it.
        const xcb_rectangle_t outside{-1, -1, 1, 1};
        const xcb_xfixes_region_t region = xcb_generate_id(connection_);
        xcb_xfixes_create_region(connection_, region, 1, &outside);
        xcb_xfixes_set_window_shape_region(connection_, id, XCB_SHAPE_SK_INPUT, 0, 0, region);
        xcb_xfixes_destroy_region(connection_, region);
    } else {
        // The default shape, which follows every later resize.
        xcb_xfixes_set_window_shape_region(connection_, id, XCB_SHAPE_SK_INPUT, 0, 0, XCB_XFIXES_REGION_NONE);
    }
    xcb_flush(connection_);
}

std::string X11WindowSystem::windowManagerName() const {
    // The window manager names itself on its check window (EWMH); read each time, since it may be
    // replaced while the program runs.
    std::uint32_t check = 0;
    const auto cookie =
        xcb_get_property(connection_, 0, root_, atoms_->supportingCheck, XCB_ATOM_WINDOW, 0, 1);
    if (auto* reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
        if (xcb_get_property_value_length(reply) >= 4)
            check = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
    }
    if (!check) return {};
    std::string name;
    const auto nameCookie =
        xcb_get_property(connection_, 0, check, atoms_->wmName, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
    if (auto* reply = xcb_get_property_reply(connection_, nameCookie, nullptr)) {
        name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return name;
}

void X11WindowSystem::orderFront(QWindow& window) {
    const std::uint32_t id = windowId(window);
    if (window.isVisible() && capabilities().stayBelow) {
        // A raise the window asks for itself is weighed against the active window's user time: KWin and
        // mutter refuse it and mark the figure as demanding attention instead. Raising a figure answers
        // the user's own pointer, the case EWMH gives pagers and tools (source 2), which they honour.
        constexpr std::uint32_t sourcePager = 2;
        askWindowManager(id, atoms_->restack, {sourcePager, XCB_WINDOW_NONE, XCB_STACK_MODE_ABOVE, 0, 0});
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(connection_);
}

ScreenPoint X11WindowSystem::pointer() const {
    return ScreenCoordinates::fromQt(QPointF(QCursor::pos()));
}

void X11WindowSystem::setOutline(QWindow& window, const std::vector<QRect>& outline) {
    if (!shape_) return;
    std::vector<xcb_rectangle_t> rects;
    rects.reserve(outline.size());
    for (const QRect& r : outline)
        rects.push_back(
            {std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()), std::uint16_t(r.height())});
    // WORKAROUND: openbox: a window manager's frame copies no shape that has no rectangle at all (see
    // setClickThrough); one pixel outside the window shows as little.
    if (rects.empty()) rects.push_back({-1, -1, 1, 1});
    xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED,
                         windowId(window), 0, 0, std::uint32_t(rects.size()), rects.data());
    xcb_flush(connection_);
}

void X11WindowSystem::clearOutline(QWindow& window) {
    if (!shape_) return;
    xcb_shape_mask(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, windowId(window), 0, 0,
                   XCB_PIXMAP_NONE);
    xcb_flush(connection_);
}

std::shared_ptr<void> X11WindowSystem::watchCompositing(std::function<void(bool compositing)> changed) {
    if (!compositorWatch_) return nullptr;
    return compositorWatch_->watch(std::move(changed));
}

QPoint X11WindowSystem::placeOf(QWindow& window) const {
    const auto cookie = xcb_translate_coordinates(connection_, windowId(window), root_, 0, 0);
    auto* reply = xcb_translate_coordinates_reply(connection_, cookie, nullptr);
    if (!reply) return window.geometry().topLeft();
    const QPoint p(reply->dst_x, reply->dst_y);
    std::free(reply);
    // X's pixels; Qt's global coordinates are logical ones.
    return p / window.devicePixelRatio();
}

QPoint QtWindowSystem::placeOf(QWindow& window) const {
    return window.geometry().topLeft();
}

WindowSystem::Capabilities QtWindowSystem::capabilities() const {
    Capabilities c;
    c.trackPointer = QGuiApplication::platformName() != QLatin1String("wayland");
    return c;
}

void QtWindowSystem::prepareFigureWindow(QWindow& window, WindowLevel level) {
    window.setProperty("_q_showWithoutActivating", true);
    if (window.handle()) return;
    // Stacking hints only before the native window exists: changing them later re-creates it.
    Qt::WindowFlags flags = window.flags() | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
    flags &= ~(Qt::WindowStaysOnTopHint | Qt::WindowStaysOnBottomHint);
    flags |= level == WindowLevel::floating ? Qt::WindowStaysOnTopHint : Qt::WindowStaysOnBottomHint;
    window.setFlags(flags);
}

void QtWindowSystem::setLevel(QWindow& window, WindowLevel level) {
    if (!window.handle()) prepareFigureWindow(window, level);
}

void QtWindowSystem::setClickThrough(QWindow&, bool) {}

void QtWindowSystem::orderFront(QWindow& window) {
    window.raise();
}

ScreenPoint QtWindowSystem::pointer() const {
    return ScreenCoordinates::fromQt(QPointF(QCursor::pos()));
}

WindowSystem& WindowSystem::shared() {
    static std::unique_ptr<WindowSystem> system = [] {
        std::unique_ptr<WindowSystem> made;
        // The application tells the user once when no compositor runs (capabilities().compositing).
        if (X11WindowSystem::available()) {
            made = std::make_unique<X11WindowSystem>();
        } else {
            made = std::make_unique<QtWindowSystem>();
        }
        return made;
    }();
    return *system;
}

} // namespace nodlet
