#pragma once
// The spring model of one figure's head: pitch, yaw and roll (radians) and a vertical bounce (a fraction
// of the model's height), each pulled toward a target by a damped spring and stopped at a limit, the
// bounce also pulled down while the head is tipped. Stepped in fixed steps of 1/240 s.
//
// Two threads use one instance: the render loop (advance, setRestTarget, isSettled) and the GUI thread
// (everything else). Every operation takes the physics' own lock for its whole body; callers never hold
// it across two operations. Arithmetic is 32-bit except the frame time and its accumulator.
//
// Non-finite arguments are never taken in: a non-finite time step counts as 0 and an operation given a
// non-finite target, pose, limit or impulse does nothing, so one bad value cannot stall the head for good.
#include <glm/vec3.hpp>
#include <mutex>
#include <optional>

namespace nodlet {

class NodletPhysics {
  public:
    struct Tuning {
        float stiffness = 55.0f;      // pitch and roll spring toward the rest target
        float damping = 1.5f;         // pitch and roll damping toward the rest target
        float grabStiffness = 260.0f; // pitch and roll spring while grabbed
        float grabDamping = 26.0f;    // pitch and roll damping while grabbed
        float yawStiffness = 28.0f;   // yaw spring, grabbed or not
        float yawDamping = 7.0f;      // yaw damping, grabbed or not
        float bounceStiffness = 260.0f;
        float bounceDamping = 6.0f;
        float maxTilt = 0.55f;   // radians; pitch and roll stay within ±maxTilt
        float maxYaw = 0.85f;    // radians
        float maxBounce = 0.05f; // fraction of the model height
    };

    /// One frame's head pose: angle = (pitch, yaw, roll) in radians, bounce a fraction of the model
    /// height, positive up.
    struct Pose {
        glm::vec3 angle{0.0f};
        float bounce = 0.0f;
    };

    /// Every field, read at once under the lock (diagnostics and tests).
    struct State {
        Tuning tuning;
        glm::vec3 angle{0.0f};
        glm::vec3 velocity{0.0f}; // radians per second
        float bounce = 0.0f;
        float bounceVelocity = 0.0f; // per second
        glm::vec3 restTarget{0.0f};
        std::optional<glm::vec3> grabTarget;
        double accumulator = 0.0; // seconds not yet consumed by steps
    };

    /// Length of one integration step, seconds.
    static constexpr double fixedStep = 1.0 / 240.0;
    /// The same step as the 32-bit value the integration uses.
    static constexpr float stepSeconds = 0.004166667f;

    NodletPhysics() = default;
    NodletPhysics(const NodletPhysics&) = delete;
    NodletPhysics& operator=(const NodletPhysics&) = delete;

    /// Stores both limits (radians), clamps angle, rest and grab targets to them and stops the angular
    /// velocity; the bounce and its velocity are kept. Ignored when either limit is not finite.
    void setLimits(float maxTilt, float maxYaw);
    /// Puts the head at rest at `angles` (clamped to the limits; also the new rest target) with `bounce`
    /// (clamped to ±maxBounce) and zero velocities; the grab target and accumulator are kept. Ignored
    /// when any value is not finite.
    void setPose(glm::vec3 angles, float bounce);
    /// Simulates dt seconds (clamped to [0, 0.05]; non-finite counts as 0) in fixed steps, carrying the
    /// remainder below one step to the next call, and returns the pose after the steps.
    Pose advance(double dt);
    /// The head is free and at rest at its rest target.
    bool isSettled() const;
    /// The target the free head springs back to, clamped to the limits. Ignored when not finite.
    void setRestTarget(glm::vec3 target);
    glm::vec3 currentRestTarget() const;
    /// Pulls the head toward `target` (clamped) with the stiff grab spring. Ignored when not finite.
    void grab(glm::vec3 target);
    void release();
    /// Adds dv to the angular velocity (radians per second) and `bounce` to the bounce velocity, unclamped.
    /// Dropped whole when a value is not finite or the sum would not be.
    void addImpulse(glm::vec3 dv, float bounce);

    Tuning tuning() const;
    State state() const;

    /// The limit rule of one step: a value past ±limit is put on the limit, and its velocity, when it
    /// still points outward, is reversed at 35 % of its size. Exposed for tests.
    static void bounceBack(float& value, float& velocity, float limit);

  private:
    void integrate(float dt);
    glm::vec3 clampToLimits(glm::vec3 v) const;

    Tuning tuning_;
    glm::vec3 angle_{0.0f};
    glm::vec3 velocity_{0.0f};
    float bounce_ = 0.0f;
    float bounceVelocity_ = 0.0f;
    glm::vec3 restTarget_{0.0f};
    std::optional<glm::vec3> grabTarget_;
    double accumulator_ = 0.0;
    mutable std::mutex lock_;
};

} // namespace nodlet
