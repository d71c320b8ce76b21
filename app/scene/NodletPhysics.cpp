/*
 * Runs a damped spring simulation whose setters change targets, limits and velocities, while
 * advance turns elapsed time into whole integration steps. Each step picks the grab or rest
 * target, updates velocities, then positions, and finally applies the limits. Public operations
 * lock the shared state, and the private helpers rely on that lock being held already.
 */
#include "scene/NodletPhysics.hpp"

#include <algorithm>
#include <cmath>

namespace nodlet {

namespace {

bool finite(glm::vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// min/max rather than std::clamp: a limit of the wrong sign must not be undefined behaviour.
float clampTo(float v, float limit) {
    return std::min(std::max(v, -limit), limit);
}

float length(glm::vec3 v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

} // namespace

// Takes no lock itself: callers already hold lock_, and a std::mutex must not be locked twice by
// one thread.
glm::vec3 NodletPhysics::clampToLimits(glm::vec3 v) const {
    return {clampTo(v.x, tuning_.maxTilt), clampTo(v.y, tuning_.maxYaw), clampTo(v.z, tuning_.maxTilt)};
}

void NodletPhysics::bounceBack(float& value, float& velocity, float limit) {
    if (value > limit) {
        value = limit;
        // Only outward motion is reversed, so a value already returning keeps its speed. With
        // limit 0.55, value 0.6 and velocity 2 become 0.55 and -0.7.
        if (velocity > 0.0f) velocity = velocity * -0.35f;
    }
    if (value < -limit) {
        value = -limit;
        if (velocity < 0.0f) velocity = velocity * -0.35f;
    }
}

void NodletPhysics::setLimits(float maxTilt, float maxYaw) {
    std::lock_guard guard(lock_);
    if (!std::isfinite(maxTilt) || !std::isfinite(maxYaw)) return;
    // The new limits must be stored first, because clampToLimits reads them from tuning_.
    tuning_.maxTilt = maxTilt;
    tuning_.maxYaw = maxYaw;
    angle_ = clampToLimits(angle_);
    restTarget_ = clampToLimits(restTarget_);
    if (grabTarget_) grabTarget_ = clampToLimits(*grabTarget_);
    velocity_ = glm::vec3(0.0f);
}

void NodletPhysics::setPose(glm::vec3 angles, float bounce) {
    std::lock_guard guard(lock_);
    if (!finite(angles) || !std::isfinite(bounce)) return;
    angle_ = clampToLimits(angles);
    // Copies the clamped angle, so the free spring starts with no error to pull on.
    restTarget_ = angle_;
    bounce_ = clampTo(bounce, tuning_.maxBounce);
    velocity_ = glm::vec3(0.0f);
    bounceVelocity_ = 0.0f;
}

NodletPhysics::Pose NodletPhysics::advance(double dt) {
    std::lock_guard guard(lock_);
    if (!std::isfinite(dt)) dt = 0.0;
    // The cap drops time after a long stall, so one call runs about twelve steps at most. A frame
    // of 0.016 s from an empty accumulator runs three steps and carries about 0.0035 s over.
    accumulator_ += std::min(std::max(dt, 0.0), 0.05);
    while (accumulator_ >= fixedStep) {
        integrate(stepSeconds);
        accumulator_ -= fixedStep;
    }
    return Pose{angle_, bounce_};
}

// Must be called with lock_ held. A grab swaps the pitch and roll constants, while yaw changes
// only its target.
void NodletPhysics::integrate(float dt) {
    const Tuning& t = tuning_;
    const bool grabbed = grabTarget_.has_value();
    const float k = grabbed ? t.grabStiffness : t.stiffness;
    const float c = grabbed ? t.grabDamping : t.damping;
    const glm::vec3 target = grabbed ? *grabTarget_ : restTarget_;

    const glm::vec3 e = angle_ - target;
    const glm::vec3 v = velocity_;
    const float ax = -k * e.x - c * v.x;
    const float az = -k * e.z - c * v.z;
    const float ay = -t.yawStiffness * e.y - t.yawDamping * v.y;
    // Tipping the head in pitch or roll pulls it down onto the neck.
    const float ab = -t.bounceStiffness * bounce_ - t.bounceDamping * bounceVelocity_ -
                     2.0f * (angle_.x * angle_.x + angle_.z * angle_.z);

    // Velocities come first and the positions below use the new values (semi-implicit Euler);
    // stepping positions with the old velocities would feed energy into a lightly damped spring.
    velocity_.x += ax * dt;
    velocity_.y += ay * dt;
    velocity_.z += az * dt;
    bounceVelocity_ += ab * dt;
    angle_.x += velocity_.x * dt;
    angle_.y += velocity_.y * dt;
    angle_.z += velocity_.z * dt;
    bounce_ += bounceVelocity_ * dt;

    bounceBack(angle_.x, velocity_.x, t.maxTilt);
    bounceBack(angle_.z, velocity_.z, t.maxTilt);
    bounceBack(angle_.y, velocity_.y, t.maxYaw);
    bounceBack(bounce_, bounceVelocity_, t.maxBounce);
}

bool NodletPhysics::isSettled() const {
    std::lock_guard guard(lock_);
    // A tipped head sinks onto its neck and rests there, below zero: measured against zero, a head
    // looking far up or down would never count as settled and its view would draw forever.
    const float restBounce = clampTo(-2.0f * (restTarget_.x * restTarget_.x + restTarget_.z * restTarget_.z) /
                                         tuning_.bounceStiffness,
                                     tuning_.maxBounce);
    // At a rest pitch of 0.5 the bounce settles near -2 · 0.25 / 260 = -0.0019 with the default
    // stiffness, well outside the 0.0005 tolerance around zero.
    return !grabTarget_ && length(angle_ - restTarget_) < 0.0015f && length(velocity_) < 0.004f &&
           std::abs(bounce_ - restBounce) < 0.0005f && std::abs(bounceVelocity_) < 0.002f;
}

void NodletPhysics::setRestTarget(glm::vec3 target) {
    std::lock_guard guard(lock_);
    if (!finite(target)) return;
    // During a grab this has no pull on the head; it takes effect after release.
    restTarget_ = clampToLimits(target);
}

glm::vec3 NodletPhysics::currentRestTarget() const {
    std::lock_guard guard(lock_);
    return restTarget_;
}

void NodletPhysics::grab(glm::vec3 target) {
    std::lock_guard guard(lock_);
    if (!finite(target)) return;
    grabTarget_ = clampToLimits(target);
}

void NodletPhysics::release() {
    std::lock_guard guard(lock_);
    // Angle and velocity stay as they are, so the head swings back from where it was let go.
    grabTarget_.reset();
}

void NodletPhysics::addImpulse(glm::vec3 dv, float bounce) {
    std::lock_guard guard(lock_);
    // Checking the sums catches non-finite arguments and also two finite values that overflow
    // together. Nothing is stored until both sums pass.
    const glm::vec3 v = velocity_ + dv;
    const float b = bounceVelocity_ + bounce;
    if (!finite(v) || !std::isfinite(b)) return;
    velocity_ = v;
    bounceVelocity_ = b;
}

NodletPhysics::Tuning NodletPhysics::tuning() const {
    std::lock_guard guard(lock_);
    return tuning_;
}

NodletPhysics::State NodletPhysics::state() const {
    std::lock_guard guard(lock_);
    // Values are matched by position, so their order must follow the declaration of State. Calling
    // tuning() here would lock the mutex a second time.
    return State{tuning_,         angle_,      velocity_,   bounce_,
                 bounceVelocity_, restTarget_, grabTarget_, accumulator_};
}

} // namespace nodlet
