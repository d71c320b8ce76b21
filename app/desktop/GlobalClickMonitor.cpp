#include "desktop/GlobalClickMonitor.hpp"

#include "desktop/ScreenCoordinates.hpp"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace nodlet {

namespace {

xcb_connection_t* x11Connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return screen ? screen->root : XCB_NONE;
}

} // namespace

// The one XInput 2 selection of raw button and motion events on the root window, shared by every running
// monitor (a second selection by the same client would replace the first, and a stop would end both).
class RawButtonSource : public QAbstractNativeEventFilter {
  public:
    static RawButtonSource* instance() {
        // Made at the first call and then kept, null included, so that call must come after the
        // QGuiApplication exists.
        static std::unique_ptr<RawButtonSource> source = [] {
            std::unique_ptr<RawButtonSource> s;
            xcb_connection_t* c = x11Connection();
            if (!c) return s;
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
            if (!ext || !ext->present) return s;
            s.reset(new RawButtonSource(c, ext->major_opcode));
            return s;
        }();
        return source.get();
    }

    void add(GlobalClickMonitor* m) {
        if (std::find(monitors_.begin(), monitors_.end(), m) != monitors_.end()) return;
        monitors_.push_back(m);
        if (monitors_.size() == 1) select();
    }

    void remove(GlobalClickMonitor* m) {
        const auto it = std::find(monitors_.begin(), monitors_.end(), m);
        if (it == monitors_.end()) return;
        monitors_.erase(it);
        if (monitors_.empty()) select();
    }

    void add(PointerMotionMonitor* m) {
        if (std::find(motion_.begin(), motion_.end(), m) != motion_.end()) return;
        motion_.push_back(m);
        if (motion_.size() == 1) select();
    }

    void remove(PointerMotionMonitor* m) {
        const auto it = std::find(motion_.begin(), motion_.end(), m);
        if (it == motion_.end()) return;
        motion_.erase(it);
        if (motion_.empty()) select();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if ((monitors_.empty() && motion_.empty()) || type != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension != opcode_) return false;
        if (ge->event_type == XCB_INPUT_RAW_MOTION) {
            const std::vector<PointerMotionMonitor*> targets = motion_;
            for (PointerMotionMonitor* m : targets)
                if (std::find(motion_.begin(), motion_.end(), m) != motion_.end()) m->deliver();
            return false;
        }
        if (monitors_.empty()) return false;
        if (ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS && ge->event_type != XCB_INPUT_RAW_BUTTON_RELEASE)
            return false;
        const auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
        const bool pressed = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
        GlobalClickMonitor::Button button = GlobalClickMonitor::Button::other;
        if (raw->detail == 1) button = GlobalClickMonitor::Button::left;
        if (raw->detail == 3) button = GlobalClickMonitor::Button::right;
        // Where the pointer is now, as the panel's rule asks; our own windows handle their own clicks.
        if (overOwnWindow()) return false;
        const ScreenPoint at = ScreenCoordinates::fromQt(QPointF(QCursor::pos()));
        const std::vector<GlobalClickMonitor*> targets = monitors_;
        for (GlobalClickMonitor* m : targets)
            if (std::find(monitors_.begin(), monitors_.end(), m) != monitors_.end())
                m->deliver(button, pressed, at);
        return false; // Qt may want the event as well
    }

  private:
    RawButtonSource(xcb_connection_t* c, std::uint8_t opcode)
        : connection_(c), opcode_(opcode), root_(rootWindow(c)) {
        qGuiApp->installNativeEventFilter(this);
    }

    /// Selects what the running monitors want, nothing when none runs.
    void select() {
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t bits;
        } mask{};
        mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
        mask.head.mask_len = 1;
        if (!monitors_.empty())
            mask.bits |=
                XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
        if (!motion_.empty()) mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
        xcb_input_xi_select_events(connection_, root_, 1, &mask.head);
        xcb_flush(connection_);
    }

    // The top-level window under the pointer (after input shapes) against the top-level ancestors of our
    // visible windows: a window manager's frame stands between the root and a managed window.
    bool overOwnWindow() const {
        xcb_query_pointer_reply_t* pointer =
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
        // Without a reply the click counts as outside and is still reported.
        if (!pointer) return false;
        const xcb_window_t under = pointer->child;
        std::free(pointer);
        if (under == XCB_NONE) return false;
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            // winId() would create a native window for one that has none yet, so the handle is
            // checked first.
            if (!w->isVisible() || !w->handle()) continue;
            if (topAncestor(xcb_window_t(w->winId())) == under) return true;
        }
        return false;
    }

    // Climbs until the parent is the root. For a window inside a frame, the first query yields the
    // frame and the second yields the root, so the frame is returned. A failed query, or no root
    // within 16 queries, gives XCB_NONE, which can't match the window under the pointer.
    xcb_window_t topAncestor(xcb_window_t w) const {
        for (int depth = 0; depth < 16 && w != XCB_NONE; ++depth) {
            xcb_query_tree_reply_t* tree =
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr);
            if (!tree) return XCB_NONE;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root_ || parent == XCB_NONE) return w;
            w = parent;
        }
        return XCB_NONE;
    }

    xcb_connection_t* connection_;
    std::uint8_t opcode_;
    xcb_window_t root_;
    std::vector<GlobalClickMonitor*> monitors_;
    std::vector<PointerMotionMonitor*> motion_;
};

GlobalClickMonitor::GlobalClickMonitor(QObject* parent) : QObject(parent) {}

GlobalClickMonitor::~GlobalClickMonitor() {
    // The source holds plain pointers, so a monitor must leave its list before it is gone.
    stop();
}

bool GlobalClickMonitor::available() {
    return RawButtonSource::instance() != nullptr;
}

void GlobalClickMonitor::start() {
    if (running_) return;
    RawButtonSource* source = RawButtonSource::instance();
    if (!source) return;
    running_ = true;
    source->add(this);
}

void GlobalClickMonitor::stop() {
    if (!running_) return;
    running_ = false;
    if (RawButtonSource* source = RawButtonSource::instance()) source->remove(this);
}

void GlobalClickMonitor::deliver(Button button, bool pressed, ScreenPoint at) {
    if (running_ && onButton) onButton(button, pressed, at);
}

PointerMotionMonitor::PointerMotionMonitor(QObject* parent) : QObject(parent) {}

PointerMotionMonitor::~PointerMotionMonitor() {
    stop();
}

bool PointerMotionMonitor::available() {
    return RawButtonSource::instance() != nullptr;
}

void PointerMotionMonitor::start() {
    if (running_) return;
    RawButtonSource* source = RawButtonSource::instance();
    if (!source) return;
    running_ = true;
    source->add(this);
}

void PointerMotionMonitor::stop() {
    if (!running_) return;
    running_ = false;
    if (RawButtonSource* source = RawButtonSource::instance()) source->remove(this);
}

void PointerMotionMonitor::deliver() {
    if (running_ && onMotion) onMotion();
}

} // namespace nodlet
