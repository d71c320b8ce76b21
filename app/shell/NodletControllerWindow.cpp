// The figure's window behaviour: the shared tick (look-at-cursor, hover lift, click-through), window
// levels, the body drag with head inertia, the fling with its wall bounces, resizing and position reset.
// All in screen points with y up; times in seconds of the environment's monotonic clock.
#include "shell/NodletController.hpp"

#include "state/Prefs.hpp"

#include <algorithm>
#include <cmath>

namespace nodlet {

namespace {

// A lift needs more than this much continuous hover, a drop more than this much absence (seconds).
constexpr double liftAfter = 0.22;
constexpr double dropAfter = 0.6;
// Seconds between fling steps, and each step's nominal length (the glide must not depend on how late
// a timer fires).
constexpr double flingInterval = 0.016666666666666666;
constexpr double flingStepsPerSecond = 60;
// 0.06 to the power 1/60: after one second of steps 6 % of the speed remains.
constexpr double flingFriction = 0.9541921825457205;
constexpr double wallBounce = 0.55;
// Drag samples closer than this are too noisy for a velocity (seconds).
constexpr double minDragInterval = 0.002;
// A pointer that rested this long before the release threw nothing (seconds).
constexpr double restBeforeRelease = 0.08;
constexpr double flingMinSpeed = 300; // points per second to start a glide
constexpr double flingStopSpeed = 20; // points per second to end it

float clampTo(float v, float limit) {
    return std::min(std::max(v, -limit), limit);
}

} // namespace

void NodletController::show() {
    if (closed_) return;
    shown_ = true;
    window_->orderFront();
    std::weak_ptr<NodletController> weak = weak_from_this();
    pollTimer_ = environment_->ticks().subscribe([weak](ScreenPoint p, double now) {
        if (auto self = weak.lock()) self->tick(p, now);
    });
}

void NodletController::tick(ScreenPoint p, double now) {
    if (closed_) return;
    // The hit test and the look run only when the pointer moved, so a resting pointer costs nothing.
    if (p.x != lastMouse_.x || p.y != lastMouse_.y) {
        lastMouse_ = p;
        updateLook(p);
        if (view_->isInteracting()) {
            overFigure_ = true;
        } else if (frame_.contains(p)) {
            overFigure_ = view_->part({p.x - frame_.x, p.y - frame_.y}).has_value();
        } else {
            overFigure_ = false;
        }
    }
    if (overFigure_) {
        awaySince_.reset();
        if (!hoverSince_) hoverSince_ = now;
    } else {
        hoverSince_.reset();
        if (!awaySince_) awaySince_ = now;
    }

    const bool interacting = view_->isInteracting();
    if (layer_ != DesktopLayer::behindIcons) {
        setClickThrough(!overFigure_ && !interacting);
        return;
    }
    if (overFigure_ && !lifted_ && hoverSince_ && now - *hoverSince_ > liftAfter) {
        liftIfNeeded(true);
    } else if (!lifted_) {
        return;
    }
    if (!interacting && !intakeOpen_ && !flingTimer_ && awaySince_ && now - *awaySince_ > dropAfter) {
        liftIfNeeded(false);
        return;
    }
    setClickThrough(!overFigure_ && !interacting);
}

void NodletController::setClickThrough(bool clickThrough) {
    if (window_->clickThrough() != clickThrough) window_->setClickThrough(clickThrough);
}

void NodletController::liftIfNeeded(bool lift) {
    if (layer_ != DesktopLayer::behindIcons || lift == lifted_) return;
    lifted_ = lift;
    applyLayer();
    stage_->setLifted(lift);
    view_->ensurePlaying();
    if (closed_ || phase_ != Phase::blank) return;
    // The hint comes and goes with the lift; a caption that reports something (a notice, an error, a
    // missing key) keeps its full time whatever the lift does.
    const QString hint = QString::fromUtf8(hoverCaption);
    if (lift && !intakeOpen_ && !caption_->showsOtherThan(hint)) caption_->show(hint, false, 4.0);
    if (!lift) caption_->hideIfShowing(hint);
}

void NodletController::applyLayer() {
    if (closed_) return;
    WindowLevel level = WindowLevel::aboveIcons;
    if (!lifted_) {
        switch (layer_) {
        case DesktopLayer::behindIcons:
            level = WindowLevel::belowIcons;
            break;
        case DesktopLayer::aboveIcons:
            level = WindowLevel::aboveIcons;
            break;
        case DesktopLayer::floating:
            level = WindowLevel::floating;
            break;
        }
    }
    window_->setLevel(level);
    setClickThrough(layer_ == DesktopLayer::behindIcons && !lifted_);
    // Before show() the window stays off screen: construction applies the layer to a window that has
    // nothing to show yet.
    if (shown_) window_->orderFront();
}

void NodletController::setLayer(DesktopLayer layer) {
    layer_ = layer;
    if (!lifted_) return;
    // The figure must not stay grown (and its caption up) after the lift it showed is gone.
    lifted_ = false;
    stage_->setLifted(false);
    view_->ensurePlaying();
    if (phase_ == Phase::blank) caption_->hideIfShowing(QString::fromUtf8(hoverCaption));
}

void NodletController::applyPlacement(DesktopLayer layer, bool lookAtCursor) {
    setLayer(layer);
    applyLayer();
    setLookAtCursor(lookAtCursor);
}

void NodletController::setLookAtCursor(bool on) {
    lookAtCursor_ = on;
    Prefs::setLookAtCursor(on);
    if (on) return; // the next pointer movement sets a target
    stage_->physics().setRestTarget(glm::vec3(0.0f));
    view_->ensurePlaying();
}

void NodletController::updateLook(ScreenPoint p) {
    const std::shared_ptr<NodletRig>& rig = stage_->rig();
    if (!lookAtCursor_ || !rig || view_->isInteracting() || stage_->thinking()) return;
    // The reference point: the window's vertical centre line at 72 % of its height, about the eyes.
    const float dx = float(p.x - frame_.midX());
    const float dy = float(p.y - (frame_.minY() + 0.72 * frame_.height));
    float yaw = std::atan(dx / 450.0f) * 0.6f;
    const float turn = stage_->modelYaw();
    yaw = std::atan2(std::sin(yaw - turn), std::cos(yaw - turn));
    // Flat figures show their edges when they turn far: reliefs a little, cards hardly at all.
    if (rig->alphaMask()) yaw *= rig->normalizedHalfDepth() > 0.05f ? 0.6f : 0.25f;
    const float pitch = std::atan(dy / 600.0f) * -0.35f;
    const glm::vec3 target(pitch, yaw, 0.0f);
    const glm::vec3 d = target - stage_->physics().currentRestTarget();
    // Small changes are not worth waking the renderer for.
    if (std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) <= 0.002f) return;
    stage_->physics().setRestTarget(target);
    view_->ensurePlaying();
}

void NodletController::beginWindowDrag() {
    stopFling();
    dragStartOrigin_ = frame_.origin();
    lastDragSample_.reset();
    windowVelocity_ = {};
}

void NodletController::dragWindow(ScreenVector offset) {
    const ScreenPoint o{dragStartOrigin_.x + offset.dx, dragStartOrigin_.y + offset.dy};
    const double now = environment_->now();
    if (lastDragSample_) {
        const double dt = now - lastDragSample_->time;
        if (dt > minDragInterval) {
            const ScreenVector v{(o.x - lastDragSample_->origin.x) / dt,
                                 (o.y - lastDragSample_->origin.y) / dt};
            const ScreenVector smoothed{0.6 * v.dx + 0.4 * windowVelocity_.dx,
                                        0.6 * v.dy + 0.4 * windowVelocity_.dy};
            feedInertia({smoothed.dx - windowVelocity_.dx, smoothed.dy - windowVelocity_.dy});
            windowVelocity_ = smoothed;
        }
    }
    lastDragSample_ = DragSample{o, now};
    setFrame({o.x, o.y, frame_.width, frame_.height});
}

void NodletController::feedInertia(ScreenVector dv) {
    // The head lags behind the window: a window speeding up tips the head back and sinks it.
    const float bounce = clampTo(-0.0005f * float(dv.dy), 0.9f);
    const float roll = clampTo(0.0024f * float(dv.dx), 5.0f);
    const float pitch = clampTo(0.0009f * float(dv.dy), 2.0f);
    if (std::abs(roll) + std::abs(pitch) + std::abs(bounce) <= 0.01f) return;
    stage_->physics().addImpulse({pitch, 0.0f, roll}, bounce);
    view_->ensurePlaying();
}

void NodletController::endWindowDrag(bool moved) {
    if (lastDragSample_ && environment_->now() - lastDragSample_->time > restBeforeRelease) {
        // The pointer stopped before letting go: the head feels the stop, and nothing is thrown.
        feedInertia({-windowVelocity_.dx, -windowVelocity_.dy});
        windowVelocity_ = {};
    }
    if (moved && windowVelocity_.length() > flingMinSpeed) {
        startFling();
        return;
    }
    storeOrigin();
}

void NodletController::stopFling() {
    flingTimer_.reset();
}

void NodletController::movedElsewhere(ScreenPoint topLeft) {
    if (closed_) return;
    const ScreenPoint origin{topLeft.x, topLeft.y - frame_.height};
    if (origin.x == frame_.x && origin.y == frame_.y) return;
    frame_.x = origin.x;
    frame_.y = origin.y;
    // A drag keeps following the pointer (the window manager may hold it at an edge meanwhile) and stores
    // where the window is once it ends, with the report that follows its last move.
    if (view_->isInteracting()) return;
    if (flingTimer_) {
        // The window manager stopped the throw: it ends where the window stands.
        windowVelocity_ = {};
        stopFling();
    }
    storeOrigin();
}

void NodletController::startFling() {
    flingTimer_.reset();
    if (closed_) return;
    std::weak_ptr<NodletController> weak = weak_from_this();
    flingTimer_ = environment_->every(flingInterval, [weak] {
        if (auto self = weak.lock()) self->flingStep();
    });
}

void NodletController::flingStep() {
    if (closed_) return;
    const ScreenRect f = frame_;
    const ScreenRect v = windowScreen().visibleFrame;
    const ScreenVector u0 = windowVelocity_;
    ScreenVector u{u0.dx * flingFriction, u0.dy * flingFriction};
    double x = f.minX() + u.dx / flingStepsPerSecond;
    double y = f.minY() + u.dy / flingStepsPerSecond;
    // The figure may hang over the sides by a bit more than a fifth of its width and over the top by a
    // little, never below the bottom of the visible frame.
    const double side = 0.22 * f.width;
    const double top = 0.08 * f.height;
    if (x < v.minX() - side) {
        x = v.minX() - side;
        u.dx = wallBounce * std::abs(u.dx);
    }
    if (x + f.width > v.maxX() + side) {
        x = v.maxX() + side - f.width;
        u.dx = -wallBounce * std::abs(u.dx);
    }
    if (y < v.minY()) {
        y = v.minY();
        u.dy = wallBounce * std::abs(u.dy);
    }
    if (y + f.height > v.maxY() + top) {
        y = v.maxY() + top - f.height;
        u.dy = -wallBounce * std::abs(u.dy);
    }
    setFrame({x, y, f.width, f.height});
    // Friction and the walls both shake the head.
    feedInertia({u.dx - u0.dx, u.dy - u0.dy});
    windowVelocity_ = u;
    if (u.length() < flingStopSpeed) {
        windowVelocity_ = {};
        storeOrigin();
        flingTimer_.reset(); // last: this may end the timer that is calling us
    }
}

void NodletController::resize(double factor) {
    setHeight(frame_.height * factor);
}

void NodletController::setHeight(double height) {
    if (!std::isfinite(height)) return;
    const double h = std::min(std::max(height, minHeight), maxHeight);
    const double w = aspect * h;
    const ScreenRect f = frame_;
    setFrame({f.midX() - w / 2, f.minY(), w, h});
    record_.height = h;
    record_.x = frame_.x;
    record_.y = frame_.y;
    saveRecord();
}

ScreenPoint NodletController::defaultOrigin(double width, double, const ScreenInfo& mainScreen) {
    const ScreenRect& v = mainScreen.visibleFrame;
    return {v.maxX() - width - 60, v.minY() + 30};
}

void NodletController::resetPosition() {
    stopFling();
    const ScreenPoint o = defaultOrigin(frame_.width, frame_.height, environment_->mainScreen());
    setFrame({o.x, o.y, frame_.width, frame_.height});
    storeOrigin();
    view_->hop();
}

void NodletController::screenOriginMoved(double dy) {
    if (dy == 0 || !std::isfinite(dy)) return;
    dragStartOrigin_.y += dy;
    if (lastDragSample_) lastDragSample_->origin.y += dy;
    setFrame({frame_.x, frame_.y + dy, frame_.width, frame_.height});
    storeOrigin();
}

void NodletController::storeOrigin() {
    record_.x = frame_.x;
    record_.y = frame_.y;
    saveRecord();
}

void NodletController::setFrame(const ScreenRect& frame) {
    const bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    if (resized) view_->setSize(frame.width, frame.height);
    window_->setFrame(frame);
}

ScreenInfo NodletController::windowScreen() const {
    return environment_->screenOf(frame_);
}

} // namespace nodlet
