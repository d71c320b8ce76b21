#include "scene/NodletStage.hpp"

#include "gfx/ParticleSystem.hpp"
#include "gfx/Primitives.hpp"
#include "gfx/Projection.hpp"
#include "scene/EdgeGlow.hpp"
#include "scene/StudioImages.hpp"

#include <algorithm>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <random>

namespace nodlet {

namespace {

constexpr float flatMaxTilt = 0.3490658f, flatMaxYaw = 0.20943952f; // 20 and 12 degrees
// Radians, about 31.5 and 48.7 degrees: a solid model may turn its head much further than a flat
// one.
constexpr float modelMaxTilt = 0.55f, modelMaxYaw = 0.85f;
// The easing covers a fraction of the remaining distance per frame and would hardly ever land on
// its target. Within this distance the glow is set to the target itself, which the exact
// comparisons with 0 in isAtRest and updateAtTime rely on.
constexpr float glowSnap = 0.002f;
// Caps what is drawn, not the eased value: reveal's target of 1.9 shows as 1.6, so the glow holds
// its full strength for a while before and after its peak.
constexpr float glowCap = 1.6f;

std::shared_ptr<Node> directionalLight(float intensity, glm::vec3 euler, glm::vec3 colour) {
    auto node = Node::make();
    node->light = std::make_shared<Light>();
    node->light->type = LightType::directional;
    node->light->intensity = intensity;
    node->light->color = colour;
    node->eulerAngles = euler;
    return node;
}

} // namespace

// The stage must be owned by a shared_ptr, as its posted work uses shared_from_this and
// weak_from_this; the private constructor leaves this as the way to build one. A null queue falls
// back to the shared one.
std::shared_ptr<NodletStage> NodletStage::make(std::shared_ptr<MainQueue> queue) {
    return std::shared_ptr<NodletStage>(new NodletStage(queue ? std::move(queue) : MainQueue::shared()));
}

NodletStage::NodletStage(std::shared_ptr<MainQueue> queue)
    : queue_(queue), scene_(std::make_shared<Scene>()), cameraNode_(Node::make()), turntable_(Node::make()),
      holder_(Node::make()), contactShadow_(Node::make()) {
    // The proxy's flat silhouette colour is for the edge glow's own pass only; a plain drawing (before
    // the technique is attached, or when it could not be built) must never show it.
    scene_->techniqueOnlyCategoryMask = glowProxyCategory;
    scene_->background = {0.0f, 0.0f, 0.0f, 0.0f};
    scene_->rootNode->addChild(turntable_);
    turntable_->addChild(holder_);

    scene_->lightingEnvironment = std::make_shared<Texture>(StudioImages::environment());
    scene_->lightingEnvironmentIntensity = 1.1f;
    const glm::vec3 white{1.0f, 1.0f, 1.0f};
    scene_->rootNode->addChild(directionalLight(1100.0f, {-0.75f, -0.6f, 0.0f}, white));
    scene_->rootNode->addChild(directionalLight(350.0f, {-0.2f, 0.9f, 0.0f}, {0.85f, 0.9f, 1.0f}));
    scene_->rootNode->addChild(directionalLight(700.0f, {-0.5f, 3.1415925f, 0.0f}, white));

    cameraNode_->camera = std::make_shared<Camera>();
    cameraNode_->camera->fieldOfView = 20.0f;
    cameraNode_->camera->zNear = 0.05f;
    cameraNode_->camera->zFar = 50.0f;
    scene_->rootNode->addChild(cameraNode_);

    auto plane = Primitives::plane(1.0f, 1.0f);
    auto material = std::make_shared<Material>();
    material->lightingModel = LightingModel::constant;
    material->diffuse.texture = std::make_shared<Texture>(StudioImages::contactShadow());
    material->diffuse.wrapS = material->diffuse.wrapT = WrapMode::clamp;
    material->diffuse.mip = FilterMode::linear;
    // The quad is mostly a soft transparent image; writing its depth could cut away parts of the
    // figure behind it.
    material->writesToDepthBuffer = false;
    material->blendMode = BlendMode::alpha;
    plane->materials = {material};
    contactShadow_->geometry = plane;
    contactShadow_->position = {0.0f, -0.008f, 0.0f};
    contactShadow_->renderingOrder = -10;
    scene_->rootNode->addChild(contactShadow_);
}

// rig_ is replaced before anything else is set, because isFlat, the shadow size and frameCamera
// all read the new rig from it. A null rig leaves the stage as it was.
void NodletStage::install(std::shared_ptr<NodletRig> rig, double aspect) {
    if (!rig) return;
    if (rig_) rig_->root()->removeFromParent();
    rig_ = std::move(rig);
    holder_->addChild(rig_->root());

    rig_->root()->enumerateHierarchy([](Node& n) {
        n.categoryBitMask = rigCategory;
        return true;
    });
    // Must follow the walk above, which stamps rigCategory on the nodes it visits and could
    // otherwise leave the proxy's flat colour in the ordinary drawing.
    rig_->glowProxy()->categoryBitMask = glowProxyCategory;

    float maxTilt = modelMaxTilt, maxYaw = modelMaxYaw;
    if (isFlat()) {
        // A yaw outside the flat range goes back to the front instead of to the nearest limit: 0.5
        // becomes 0, while 0.1 is kept.
        if (std::fabs(modelYaw()) > flatYawLimit) turntable_->eulerAngles.y = 0.0f;
        maxTilt = flatMaxTilt;
        maxYaw = flatMaxYaw;
    }
    physics_.setLimits(maxTilt, maxYaw);
    physics_.setPose({0.0f, 0.0f, 0.0f}, 0.0f);

    // The larger half extent counts, so the shadow still fits when the figure is turned. A half
    // width of 0.25 gives a plane 0.8 wide and 0.136 high.
    const float w = 3.2f * std::max(rig_->normalizedHalfWidth(), rig_->normalizedHalfDepth());
    contactShadow_->scale = {w, 0.17f * w, 1.0f};
    frameCamera(aspect);
}

// Takes the largest of three distances: 1, the one that fits the height and the one that fits the
// width plus a margin of 0.16. With the 20 degree field of view t is about 0.176, so a solid model
// needs 0.7 / t = 3.97 for its height; at aspect 0.78 and a half extent of 0.3 the width needs
// only 0.46 / (0.78 t) = 3.34, and 3.97 wins. The aspect must be above 0.
void NodletStage::frameCamera(double aspect) {
    if (!rig_ || !cameraNode_->camera) return;
    const float t = std::tan(cameraNode_->camera->fieldOfView * 0.5f * 0.017453292f);
    const float r = std::max(rig_->normalizedHalfWidth(), rig_->normalizedHalfDepth()) + 0.16f;
    const bool flat = isFlat();
    const float halfHeight = flat ? 0.6f : 0.7f;
    const float cameraHeight = flat ? 0.55f : 0.66f;
    const float d = std::max({1.0f, halfHeight / t, r / (float(aspect) * t)});

    cameraNode_->position = {0.0f, cameraHeight, d};
    const glm::vec3 target{0.0f, 0.5f, 0.0f};
    cameraNode_->setOrientation(
        glm::quatLookAt(glm::normalize(target - cameraNode_->position), {0.0f, 1.0f, 0.0f}));

    // The shadow plane always faces the camera, and sits lower the deeper the figure and the closer
    // the camera, so that its front edge stays under the feet.
    contactShadow_->eulerAngles = cameraNode_->eulerAngles;
    // The line from the camera through the figure's front edge at floor level (z = s) meets z = 0
    // at -height * s / (d - s). For s = 0.2, d = 3.97 and height 0.66 that is -0.035, so the plane
    // sits at -0.043.
    const float s = flat ? 0.0f : rig_->normalizedHalfDepth();
    contactShadow_->position.y = -0.008f - cameraNode_->position.y * s / (d - s);
}

void NodletStage::post(std::function<void()> work) const {
    if (auto queue = queue_.lock()) queue->post(std::move(work));
}

float NodletStage::modelYaw() const {
    return turntable_->eulerAngles.y;
}

void NodletStage::setModelYaw(float yaw) {
    // Wraps before the clamp, so nearly a full turn counts as a small angle: 6.3 becomes 0.017 and
    // stays within the flat limit, while 4.0 becomes -2.28 and is clamped to -flatYawLimit.
    float y = std::isfinite(yaw) ? std::atan2(std::sin(yaw), std::cos(yaw)) : 0.0f;
    if (isFlat()) y = std::clamp(y, -flatYawLimit, flatYawLimit);
    turntable_->eulerAngles.y = y;
}

void NodletStage::setGlowTarget(float target) {
    // exchange stores the new target and returns the old one in a single step. A target of 0 posts
    // nothing here: the frame drops the technique once the glow has faded out.
    const float old = glowTarget_.exchange(target);
    if (target > 0.0f && target != old) {
        post([self = shared_from_this()] { self->attachGlow(); });
    }
}

void NodletStage::attachGlow() {
    auto host = glowHost_.lock();
    if (!host) return;
    // The locked renderer lives until the end of this statement, so the raw pointer stays valid
    // during the build.
    if (!glowTechnique_) glowTechnique_ = EdgeGlow::makeTechnique(glowDevice_.lock().get());
    if (glowTechnique_ && !host->technique()) host->setTechnique(glowTechnique_);
}

bool NodletStage::isAtRest() const {
    return physics_.isSettled() && !thinking_.load() && glowTarget_.load() == 0.0f && glow_.load() == 0.0f &&
           !isAnimating();
}

void NodletStage::reveal(std::shared_ptr<NodletRig> rig, double aspect, std::function<void()> completion) {
    if (!rig) return;
    holder_->removeAction(liftKey); // a lift in progress stops where it is

    const Action shrink =
        Action::group({Action::scaleTo(0.02f, 0.24), Action::rotateTo({0.0f, 0.0f, -0.1f}, 0.24, true)})
            .timed(TimingMode::easeIn);
    setGlowTarget(1.9f);
    // The frame calls this; the install and the pop wait for the main thread's next turn.
    holder_->runAction(shrink, {}, [weak = weak_from_this(), rig, aspect, completion] {
        // Held weakly because the callback waits in the stage's own holder; a strong link would
        // let the stage keep itself alive.
        auto stage = weak.lock();
        if (!stage) return;
        stage->post([weak, rig, aspect, completion] {
            auto self = weak.lock();
            if (!self) return;
            // Comes before the lines below: isFlat has to judge the new rig, and install zeroes
            // the head pose, so the kick must come later.
            self->install(rig, aspect);
            if (self->isFlat()) self->turntable_->eulerAngles.y = 0.0f;
            self->holder_->eulerAngles = {0.0f, 0.0f, 0.12f};
            self->holder_->scale = glm::vec3(0.02f);
            // The three scale steps add up to 0.49 s, the length of the roll back to upright, so
            // both end together.
            const Action pop = Action::group(
                {Action::sequence({Action::scaleTo(1.14f, 0.24).timed(TimingMode::easeOut),
                                   Action::scaleTo(0.95f, 0.13).timed(TimingMode::easeInEaseOut),
                                   Action::scaleTo(1.0f, 0.12).timed(TimingMode::easeInEaseOut)}),
                 Action::rotateTo({0.0f, 0.0f, 0.0f}, 0.49, true).timed(TimingMode::easeOut)});
            self->holder_->runAction(pop);
            self->sparkleBurst();
            self->physics_.addImpulse({2.5f, 0.0f, 6.0f}, 0.9f);
            if (auto queue = self->queue_.lock())
                queue->postAfter(0.7, [self] { self->setGlowTarget(0.0f); });
            if (completion) completion();
        });
    });
}

void NodletStage::setLifted(bool lifted) {
    holder_->runAction(
        Action::scaleTo(lifted ? 1.045f : 1.0f, lifted ? 0.22 : 0.3).timed(TimingMode::easeOut), liftKey);
    contactShadow_->runAction(Action::fadeOpacityTo(lifted ? 0.7f : 1.0f, 0.25), liftKey);
}

// Emits about 90 particles (900 per second for 0.1 s). Even one that lives 1.1 + 0.5 s is gone by
// 1.7 s, before the emitter is removed at sparkleLifetime.
void NodletStage::sparkleBurst() {
    auto system = std::make_shared<ParticleSystem>();
    system->birthRate = 900.0f;
    system->emissionDuration = 0.1f;
    system->particleLifeSpan = 1.1f;
    system->particleLifeSpanVariation = 0.5f;
    system->particleVelocity = 1.0f;
    system->particleVelocityVariation = 0.6f;
    system->spreadingAngle = 180.0f;
    system->emitterRadius = 0.22f;
    system->particleSize = 0.011f;
    system->particleSizeVariation = 0.008f;
    system->particleImage = std::make_shared<Texture>(StudioImages::sparkle());
    system->particleColor = {1.0f, 0.55f, 0.75f, 1.0f};
    system->particleColorVariation = {1.0f, 0.4f, 0.2f, 0.0f};
    system->blendMode = BlendMode::add;
    system->acceleration = {0.0f, -0.7f, 0.0f};
    system->dampingFactor = 1.8f;
    system->opacityKeyframes = {{0.0f, 0.0f}, {0.1f, 1.0f}, {0.6f, 1.0f}, {1.0f, 0.0f}};
    system->seed = std::random_device{}();

    // On the scene root, not the holder: the burst neither scales nor turns with the figure.
    auto emitter = Node::make("sparkles");
    emitter->position = {0.0f, 0.62f, 0.05f};
    emitter->particleSystems.push_back(system);
    scene_->rootNode->addChild(emitter);
    emitter->runAction(Action::sequence({Action::wait(sparkleLifetime), Action::removeFromParent()}));
}

NodletStage::Picture NodletStage::picture(glm::vec2 viewport, double time) const {
    Picture p;
    p.glow = glow_.load();
    p.time = time;
    if (!rig_) return p;
    p.outlined = !rig_->glowProxy()->hidden;
    const glm::vec3 lo = rig_->minBounds(), hi = rig_->maxBounds(), pivot = rig_->pivot();
    const glm::vec3 mid = (lo + hi) * 0.5f;
    const float headMid = (rig_->neckY() + hi.y) * 0.5f;
    // Where the head reaches furthest (its top, front, back and sides: a turn moves these most) and the
    // figure's feet and shoulders, which move with the turntable, the holder and their actions.
    const glm::vec3 head[] = {{pivot.x, hi.y, pivot.z},
                              {pivot.x, headMid, hi.z},
                              {pivot.x, headMid, lo.z},
                              {lo.x, headMid, pivot.z},
                              {hi.x, headMid, pivot.z}};
    const glm::vec3 body[] = {
        {lo.x, lo.y, mid.z}, {hi.x, lo.y, mid.z}, {lo.x, rig_->neckY(), hi.z}, {hi.x, rig_->neckY(), hi.z}};
    const Projection projection = Projection::of(*cameraNode_, viewport);
    const glm::mat4 model = rig_->meshNode()->worldTransform();
    const glm::mat4 bent = model * rig_->headMatrix();
    for (const glm::vec3& h : head)
        p.points.emplace_back(projection.projectPoint(glm::vec3(bent * glm::vec4(h, 1.0f))));
    for (const glm::vec3& b : body)
        p.points.emplace_back(projection.projectPoint(glm::vec3(model * glm::vec4(b, 1.0f))));
    // Everything the head matrix moves lies in the box above the bottom of the neck's band, bent or
    // not (the band blends between the two).
    glm::vec2 least(std::numeric_limits<float>::max()), most(std::numeric_limits<float>::lowest());
    const float bottom = rig_->neckY() - rig_->band();
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec4 c((corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : bottom,
                          (corner & 4) ? hi.z : lo.z, 1.0f);
        for (const glm::mat4& m : {model, bent}) {
            const glm::vec2 v(projection.projectPoint(glm::vec3(m * c)));
            least = glm::min(least, v);
            most = glm::max(most, v);
        }
    }
    p.head = {least, most};
    return p;
}

std::optional<std::array<int, 4>> NodletStage::headRegion(const Picture& drawn, const Picture& now,
                                                          glm::ivec2 viewport) {
    if (drawn.points.size() != now.points.size() || now.points.size() < 4 || drawn.glow != 0.0f ||
        now.glow != 0.0f)
        return std::nullopt;
    // The body's points stand exactly where they stood: nothing but the head moved.
    for (std::size_t i = now.points.size() - 4; i < now.points.size(); ++i)
        if (now.points[i] != drawn.points[i]) return std::nullopt;
    // Two pixels more on every side for the multisampled edges and rounding.
    const glm::vec2 least = glm::min(drawn.head[0], now.head[0]) - 2.0f;
    const glm::vec2 most = glm::max(drawn.head[1], now.head[1]) + 2.0f;
    const int x0 = std::max(0, int(std::floor(least.x))), y0 = std::max(0, int(std::floor(least.y)));
    const int x1 = std::min(viewport.x, int(std::ceil(most.x))),
              y1 = std::min(viewport.y, int(std::ceil(most.y)));
    if (!(x1 > x0 && y1 > y0)) return std::array<int, 4>{0, 0, 0, 0};
    return std::array<int, 4>{x0, y0, x1 - x0, y1 - y0};
}

namespace {

/// At most how fast a glow colour changes with the clock, per second and unit of glow strength: the
/// outline's hue turns 0.18 a second over a palette whose channels change by up to 4 per unit of hue
/// and pulses by 0.15 at 2.6 radians a second; the rim on the figure (0.3 of the strength) turns 0.88
/// palette segments a second at up to 0.75 a segment times 1.4, and shimmers by 0.12 at 4 a second.
constexpr double outlineRate = 1.12;
constexpr double rimRate = 0.35;

bool clockStep(const NodletStage::Picture& drawn, const NodletStage::Picture& now, float cap, double rate) {
    const double g = double(std::max(std::min(drawn.glow, cap), std::min(now.glow, cap)));
    if (g == 0.0) return false;
    return !(std::fabs(now.time - drawn.time) * rate * g <= double(NodletStage::visibleColourStep));
}

} // namespace

bool NodletStage::shapeDiffersVisibly(const Picture& drawn, const Picture& now) {
    if (drawn.outlined != now.outlined || drawn.points.size() != now.points.size()) return true;
    for (std::size_t i = 0; i < now.points.size(); ++i) {
        const glm::vec2 d = now.points[i] - drawn.points[i];
        if (!(std::fabs(d.x) <= visibleMotion && std::fabs(d.y) <= visibleMotion)) return true;
    }
    return false;
}

bool NodletStage::figureDiffersVisibly(const Picture& drawn, const Picture& now) {
    if (shapeDiffersVisibly(drawn, now)) return true;
    // The glow's colours are linear in its strength: the outline's at most as bright as it, the rim
    // inside the outline 1.35 times.
    const float g0 = std::min(drawn.glow, glowCap), g1 = std::min(now.glow, glowCap);
    if (!(std::fabs(g1 - g0) * 1.35f <= visibleColourStep)) return true;
    return clockStep(drawn, now, glowCap, rimRate);
}

bool NodletStage::differsVisibly(const Picture& drawn, const Picture& now) {
    return figureDiffersVisibly(drawn, now) || clockStep(drawn, now, glowCap, outlineRate);
}

void NodletStage::updateAtTime(double time) {
    const double dt = lastTime_ ? time - *lastTime_ : 1.0 / 60.0;
    lastTime_ = time;

    const bool isThinking = thinking_.load();
    if (isThinking) {
        // The time is kept in double until here, so the sway stays smooth however long the view runs.
        const float s = float(time);
        physics_.setRestTarget(
            {0.07f * std::sin(2.1f * s), 0.16f * std::sin(0.9f * s), 0.11f * std::sin(1.4f * s)});
    }

    const NodletPhysics::Pose pose = physics_.advance(dt);
    if (rig_) rig_->apply(pose);

    const float target = glowTarget_.load();
    float glow = glow_.load();
    const float rate = target > glow ? 3.0f : 2.0f;
    float eased = glow + (target - glow) * std::min(float(dt) * rate, 1.0f);
    if (std::fabs(eased - target) < glowSnap) eased = target;
    glow = eased;
    glow_.store(glow);

    if (rig_) {
        rig_->setGlow(0.3f * std::min(glow, glowCap), std::min(glow, glowCap));
        scene_->techniqueUniforms[EdgeGlow::strengthUniform] = std::min(glow, glowCap);
        rig_->glowProxy()->hidden = glow < glowSnap && target == 0.0f;
    }

    if (glowTechnique_ && target == 0.0f && glow == 0.0f) {
        post([self = shared_from_this()] {
            if (self->glowTarget_.load() != 0.0f || self->glow_.load() != 0.0f) return;
            if (auto host = self->glowHost_.lock()) host->setTechnique(nullptr);
        });
    }

    // Actions and particles move on the scene's clock, after the head and before the settled test.
    scene_->advance(time);

    if (!isThinking && target == 0.0f && glow == 0.0f && physics_.isSettled() && !isAnimating()) {
        lastTime_.reset();
        post([weak = weak_from_this()] {
            auto self = weak.lock();
            // A glow or a sway may have started since the frame posted this; then drawing goes on.
            if (!self || !self->isAtRest()) return;
            if (self->onSettled) self->onSettled();
        });
    }
}

} // namespace nodlet
