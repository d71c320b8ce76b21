/*
 * Builds descriptions of node changes and plays them against a clock. The factories make a tree
 * whose leaves hold a target and a length, while sequences and groups derive their length from
 * their children when they are built. An ActionRun walks the tree from the root on every
 * evaluation, warps the time at each level and writes scale, angles or opacity into the node. A
 * pre-order index ties each action to its stored state, so the walk must advance it even past
 * actions it skips.
 */
#include "gfx/Action.hpp"

#include "gfx/Node.hpp"

#include <algorithm>
#include <cmath>

namespace nodlet {

namespace Timing {

namespace {

/// y of the cubic Bézier (0,0) (x1,y1) (x2,y2) (1,1) at the parameter where its x is `x`.
float bezier(float x1, float y1, float x2, float y2, float x) {
    // One coordinate of the curve at s. The end points are 0 and 1, so the first Bézier term
    // vanishes and the last is just s cubed.
    const auto coord = [](float a, float b, float s) {
        const float u = 1.0f - s;
        return 3.0f * u * u * s * a + 3.0f * u * s * s * b + s * s * s;
    };
    // x(s) rises monotonically for these curves: bisection is exact enough and never diverges.
    float lo = 0.0f, hi = 1.0f, s = x;
    for (int i = 0; i < 40; ++i) {
        s = 0.5f * (lo + hi);
        if (coord(x1, x2, s) < x)
            lo = s;
        else
            hi = s;
    }
    return coord(y1, y2, 0.5f * (lo + hi));
}

} // namespace

float apply(TimingMode mode, float fraction) {
    // A fraction that is NaN or infinite counts as finished; std::clamp alone would let NaN
    // through.
    const float t = std::clamp(std::isfinite(fraction) ? fraction : 1.0f, 0.0f, 1.0f);
    // The ends are returned as they are, so the bisection's rounding cannot leave a finished
    // action slightly off.
    if (t == 0.0f || t == 1.0f) return t;
    switch (mode) {
    case TimingMode::linear:
        return t;
    case TimingMode::easeIn:
        return bezier(0.42f, 0.0f, 1.0f, 1.0f, t);
    case TimingMode::easeOut:
        return bezier(0.0f, 0.0f, 0.58f, 1.0f, t);
    case TimingMode::easeInEaseOut:
        return bezier(0.42f, 0.0f, 0.58f, 1.0f, t);
    }
    return t;
}

} // namespace Timing

namespace {

// Negative, NaN and infinite lengths become 0, and a leaf of length 0 reaches its end the first
// time it is applied.
double finiteDuration(double seconds) {
    return std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
}

Action leaf(Action::Kind kind, glm::vec3 target, double seconds) {
    Action a;
    a.kind = kind;
    a.target = target;
    a.duration = finiteDuration(seconds);
    return a;
}

} // namespace

Action Action::scaleTo(float scale, double seconds) {
    return leaf(Kind::scaleTo, glm::vec3(scale), seconds);
}

Action Action::rotateTo(glm::vec3 eulerAngles, double seconds, bool shortest) {
    Action a = leaf(Kind::rotateTo, eulerAngles, seconds);
    a.shortestUnitArc = shortest;
    return a;
}

Action Action::fadeOpacityTo(float opacity, double seconds) {
    return leaf(Kind::fadeOpacityTo, glm::vec3(opacity), seconds);
}

Action Action::wait(double seconds) {
    return leaf(Kind::wait, glm::vec3(0.0f), seconds);
}

Action Action::removeFromParent() {
    return leaf(Kind::removeFromParent, glm::vec3(0.0f), 0.0);
}

Action Action::sequence(std::vector<Action> list) {
    Action a;
    a.kind = Kind::sequence;
    for (const auto& child : list)
        a.duration += child.duration;
    a.actions = std::move(list);
    return a;
}

Action Action::group(std::vector<Action> list) {
    Action a;
    a.kind = Kind::group;
    for (const auto& child : list)
        a.duration = std::max(a.duration, child.duration);
    a.actions = std::move(list);
    return a;
}

// Only the outermost action gets the mode; the children of a sequence or group keep their own.
Action Action::timed(TimingMode mode) const {
    Action a = *this;
    a.timingMode = mode;
    return a;
}

namespace {

// Counts the action itself and its whole subtree. This sizes the state list and tells the walk how
// many slots a skipped child occupies.
std::size_t countActions(const Action& a) {
    std::size_t n = 1;
    for (const auto& child : a.actions)
        n += countActions(child);
    return n;
}

constexpr float pi = 3.14159265358979f;
/// Frame times are sums of floating-point steps: an end reached within this counts as reached.
constexpr double slack = 1e-9;

// From 3.0 to -3.0 the plain difference is -6.0, but the short way is about +0.283. A difference
// that is not finite gives no turn.
float shortestDelta(float from, float to) {
    float d = std::remainder(to - from, 2.0f * pi); // in [-pi, pi]
    if (!std::isfinite(d)) d = 0.0f;
    return d;
}

} // namespace

// The states are counted from action_, not from the moved-from parameter, so action_ must stay
// declared before states_.
ActionRun::ActionRun(Action action, std::string key, std::function<void()> done)
    : completion(std::move(done)), action_(std::move(action)), key_(std::move(key)),
      states_(countActions(action_)) {}

bool ActionRun::evaluate(Node& node, double now, bool& removeNode) {
    // The first call sets the start and so evaluates at time 0; a clock that steps back before it
    // is held at 0.
    if (!start_) start_ = now;
    const double t = std::max(0.0, now - *start_);
    std::size_t index = 0;
    apply(action_, index, t, node, removeNode);
    return t >= action_.duration - slack;
}

void ActionRun::apply(const Action& a, std::size_t& index, double t, Node& node, bool& removeNode) {
    // Sequences and groups take a slot too, though they never use it, which keeps the numbering
    // equal to countActions.
    const std::size_t self = index++;
    const double d = a.duration;
    // The result is in seconds again: a 2 s easeIn at 1 s has progress of about 0.315, so its
    // children see 0.63 s. Time past the end is clamped to d.
    const double warped = d > 0.0 ? double(Timing::apply(a.timingMode, float(t / d))) * d : t;
    switch (a.kind) {
    case Action::Kind::sequence: {
        double start = 0.0;
        for (const auto& child : a.actions) {
            // Children that have ended are applied again with their full length, so a long frame
            // cannot skip their final values and the next child starts from them. With two
            // children of 0.5 s at 0.7 s, the first gets 0.5 and the second 0.2.
            if (warped >= start - slack)
                apply(child, index, std::min(warped - start, child.duration), node, removeNode);
            else
                index += countActions(child);
            start += child.duration;
        }
        return;
    }
    case Action::Kind::group:
        for (const auto& child : a.actions)
            apply(child, index, std::min(warped, child.duration), node, removeNode);
        return;
    default:
        break;
    }

    LeafState& s = states_[self];
    // The starting value is read once, when the walk first reaches the leaf, and not when the run
    // was created.
    if (!s.started) {
        s.started = true;
        if (a.kind == Action::Kind::scaleTo) s.from = node.scale;
        if (a.kind == Action::Kind::rotateTo) s.from = node.eulerAngles;
        if (a.kind == Action::Kind::fadeOpacityTo) s.from = glm::vec3(node.opacity);
    }
    // Testing for zero length first also keeps the division below from dividing by zero.
    const bool end = d <= 0.0 || warped >= d - slack;
    const float p = end ? 1.0f : float(warped / d);
    switch (a.kind) {
    case Action::Kind::scaleTo:
        node.scale = end ? a.target : s.from + (a.target - s.from) * p;
        break;
    case Action::Kind::rotateTo: {
        glm::vec3 delta = a.target - s.from;
        if (a.shortestUnitArc)
            delta = {shortestDelta(s.from.x, a.target.x), shortestDelta(s.from.y, a.target.y),
                     shortestDelta(s.from.z, a.target.z)};
        // A short turn from 3.0 to -3.0 climbs to about 3.283 and is then stored as -3.0, the same
        // orientation.
        node.eulerAngles = end ? a.target : s.from + delta * p;
        break;
    }
    case Action::Kind::fadeOpacityTo:
        node.opacity = end ? a.target.x : s.from.x + (a.target.x - s.from.x) * p;
        break;
    case Action::Kind::removeFromParent:
        // The leaf is visited again while the rest of its tree runs; done, set below, lets it ask
        // for removal only once.
        if (!s.done) removeNode = true;
        break;
    default:
        break;
    }
    if (end) s.done = true;
}

} // namespace nodlet
