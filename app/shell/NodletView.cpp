#include "shell/NodletView.hpp"

#include "desktop/ImageFiles.hpp"
#include "gfx/HitTest.hpp"
#include "gfx/Projection.hpp"

#include <algorithm>
#include <cmath>
#include <glm/vec4.hpp>
#include <limits>

namespace nodlet {

namespace {

/// A press turns into a drag once the pointer has been this far from where it went down, in points.
constexpr double dragThreshold = 3.0;
/// Model yaw per point of horizontal pointer travel during a spin, radians.
constexpr float spinRate = 0.012f;

/// A uniform draw from the closed range [lo, hi] (std's distribution leaves out the upper end).
float uniformClosed(std::mt19937& random, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, std::nextafter(hi, std::numeric_limits<float>::infinity()));
    return std::min(d(random), hi);
}

float randomSign(std::mt19937& random) {
    return std::bernoulli_distribution(0.5)(random) ? 1.0f : -1.0f;
}

} // namespace

struct NodletView::Press {
    enum class Drag { spin, none, head, body };
    Drag drag = Drag::none;
    float startYaw = 0.0f; ///< the model yaw at a spin press, radians
    ScreenPoint downScreen;
    ScreenPoint downLocal;
    bool moved = false;
};

NodletView::NodletView(std::shared_ptr<NodletStage> stage, std::uint32_t seed)
    : stage_(std::move(stage)), press_(std::make_shared<Press>()), random_(seed) {
    // The stage posts its settled report to the main queue; by the time it runs a press may have begun
    // or a glow been set, so the whole rest condition is asked again here before the view stops.
    std::weak_ptr<bool> alive = alive_;
    stage_->onSettled = [this, alive] {
        if (alive.expired() || isInteracting_) return;
        if (stage_->isAtRest()) setPlaying(false);
    };
}

void NodletView::setSize(double width, double height) {
    width_ = width;
    height_ = height;
}

std::optional<NodletView::Part> NodletView::part(ScreenPoint local) const {
    const auto& rig = stage_->rig();
    if (!rig) return std::nullopt;
    const auto hit = HitTest::closest(*stage_->cameraNode(), glm::vec2(float(local.x), float(local.y)),
                                      glm::vec2(float(width_), float(height_)), rig->root());
    if (!hit) return std::nullopt;
    // A flat figure is a textured card: its transparent pixels are not the figure, and a press there
    // passes through (nothing behind it is tried).
    if (const auto& mask = rig->alphaMask(); mask && !mask->isOpaque(glm::dvec2(hit->textureCoordinates)))
        return std::nullopt;
    // The hit's local space is the model's own (mesh node or glow proxy), where the neck is given.
    return hit->localCoordinates.y > rig->neckY() - rig->band() ? Part::head : Part::body;
}

void NodletView::setPlaying(bool playing) {
    if (playing_ == playing) return;
    playing_ = playing;
    if (onPlayingChanged) onPlayingChanged(playing);
}

void NodletView::mouseDown(const ViewPointerEvent& event) {
    Press& p = *press_;
    p = Press{};
    p.downScreen = event.screen;
    p.downLocal = event.local;
    const auto hit = part(event.local);
    if (!hit) return;
    isInteracting_ = true;
    ensurePlaying();
    if (*hit == Part::body && event.spinModifier) {
        p.drag = Press::Drag::spin;
        p.startYaw = stage_->modelYaw();
    } else if (*hit == Part::body) {
        p.drag = Press::Drag::body;
        if (auto host = host_.lock()) host->beginWindowDrag();
    } else {
        p.drag = Press::Drag::head;
        if (event.clickCount == 2) excitedWobble();
    }
}

void NodletView::mouseDragged(const ViewPointerEvent& event) {
    Press& p = *press_;
    const ScreenVector d{event.screen.x - p.downScreen.x, event.screen.y - p.downScreen.y};
    if (d.length() > dragThreshold) p.moved = true;
    switch (p.drag) {
    case Press::Drag::spin:
        stage_->setModelYaw(p.startYaw + spinRate * float(d.dx));
        ensurePlaying();
        break;
    case Press::Drag::none:
        break;
    case Press::Drag::head: {
        if (!p.moved) break;
        // The whole offset since the press, so the head follows the pointer back when it returns. y is
        // up: pulling up tips the head back (negative pitch).
        const float dx = float(d.dx), dy = float(d.dy);
        const float restYaw = stage_->physics().currentRestTarget().y;
        stage_->physics().grab({-0.006f * dy, restYaw + 0.0015f * dx, -0.006f * dx});
        ensurePlaying();
        break;
    }
    case Press::Drag::body:
        if (auto host = host_.lock()) host->dragWindow(d);
        ensurePlaying();
        break;
    }
}

void NodletView::mouseUp(const ViewPointerEvent&) {
    Press& p = *press_;
    const auto drag = p.drag;
    const bool moved = p.moved;
    switch (drag) {
    case Press::Drag::spin:
        if (auto host = host_.lock()) host->didSpin(stage_->modelYaw());
        break;
    case Press::Drag::none:
        break;
    case Press::Drag::head:
        stage_->physics().release();
        if (!moved) {
            bonk(p.downLocal);
            if (auto host = host_.lock()) host->tapped();
        }
        break;
    case Press::Drag::body:
        if (auto host = host_.lock()) host->endWindowDrag(moved);
        if (!moved) {
            hop();
            if (auto host = host_.lock()) host->tapped();
        }
        break;
    }
    p.drag = Press::Drag::none;
    isInteracting_ = false;
    ensurePlaying();
}

void NodletView::bonk(ScreenPoint at) {
    const auto& rig = stage_->rig();
    if (!rig) return;
    // Halfway between the neck and the top of the head, in the root's space, where the model stands in
    // its own units from its feet at 0 up to its height (the root scales that to 1).
    const float modelHeight = rig->maxBounds().y - rig->minBounds().y;
    const glm::vec4 centreInRoot(0.0f, (rig->neckFraction() + 1.0f) / 2.0f * modelHeight, 0.0f, 1.0f);
    const glm::vec4 world = rig->root()->worldTransform() * centreInRoot;
    const auto projection = Projection::of(*stage_->cameraNode(), glm::vec2(float(width_), float(height_)));
    const glm::vec3 projected = projection.projectPoint(glm::vec3(world));

    const double s = std::max(0.2 * height_, 1.0);
    const float nx = float(std::clamp((at.x - projected.x) / s, -1.0, 1.0));
    const float ny = float(std::clamp((at.y - projected.y) / s, -1.0, 1.0));
    const float u = uniformClosed(random_, -0.8f, 0.8f);
    // A click high on the head tips it back harder; one at the side rolls it more and tips it less.
    stage_->physics().addImpulse({-4.125f * (0.6f + 0.4f * ny) * (1.0f - std::abs(nx)), u, 5.5f * nx},
                                 -0.35f);
    ensurePlaying();
}

void NodletView::excitedWobble() {
    const float roll = 7.0f * randomSign(random_);
    stage_->physics().addImpulse({2.5f, 0.0f, roll}, 0.8f);
    ensurePlaying();
}

void NodletView::shake() {
    stage_->physics().addImpulse({0.0f, 9.0f, 0.0f}, 0.0f);
    ensurePlaying();
}

void NodletView::hop() {
    const float pitch = uniformClosed(random_, -1.5f, 1.5f);
    const float roll = 2.2f * randomSign(random_);
    stage_->physics().addImpulse({pitch, 0.0f, roll}, 0.6f);
    ensurePlaying();
}

std::optional<MenuSpec> NodletView::rightMouseDown() {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    return host->contextMenu();
}

void NodletView::scrollWheel(double delta, bool precise) {
    auto host = host_.lock();
    if (!host) return;
    host->resize(1.0 + delta * (precise ? 0.004 : 0.04));
}

void NodletView::magnify(double magnification) {
    auto host = host_.lock();
    if (!host) return;
    host->resize(1.0 + magnification);
}

bool NodletView::draggingEntered(const std::vector<std::string>& paths) {
    if (ImageFiles::images(paths).empty()) return false;
    stage_->setGlowTarget(0.6f);
    ensurePlaying();
    return true;
}

void NodletView::draggingExited() {
    // Back to what the figure's state calls for (its intake or a run may be lighting it), not to dark.
    auto host = host_.lock();
    stage_->setGlowTarget(host ? host->restingGlow() : 0.0f);
    ensurePlaying();
}

bool NodletView::performDrop(const std::vector<std::string>& paths) {
    const auto images = ImageFiles::images(paths);
    draggingExited();
    if (images.empty()) return false;
    excitedWobble();
    if (auto host = host_.lock()) host->openIntake(images);
    return true;
}

} // namespace nodlet
