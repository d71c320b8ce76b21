#pragma once
// Changes of a node over time, composed the way the scene framework the figure code was designed around
// composes them: scale-to, rotate-to, fade-opacity-to, wait and remove-from-parent, in sequences and
// groups, each with one of the platform's four timing curves. Actions are plain descriptions; a node
// runs them (Node::runAction) and the scene evaluates them on its clock every frame (Scene::advance).
// To-actions read their starting value when they start, so a replacement continues from wherever the
// node is.
#include <functional>
#include <glm/vec3.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

/// The platform's timing curves: linear, and the cubic Béziers (0.42, 0, 1, 1), (0, 0, 0.58, 1) and
/// (0.42, 0, 0.58, 1).
enum class TimingMode { linear, easeIn, easeOut, easeInEaseOut };

namespace Timing {
/// The curve's progress at `fraction` of the time (clamped to 0…1); 0 at 0 and 1 at 1.
float apply(TimingMode mode, float fraction);
} // namespace Timing

struct Action {
    enum class Kind { scaleTo, rotateTo, fadeOpacityTo, wait, removeFromParent, sequence, group };
    Kind kind = Kind::wait;
    /// Seconds; a sequence lasts the sum of its actions, a group its longest.
    double duration = 0.0;
    /// Warps the action's own time; on a sequence or group it warps the whole, as the platform does.
    TimingMode timingMode = TimingMode::linear;
    /// Uniform scale (x), Euler angles in radians (pitch, yaw, roll), or opacity (x).
    glm::vec3 target{0.0f};
    /// rotateTo: each angle turns the short way round (by at most pi) to an angle equal to the target
    /// modulo 2 pi, and ends on the target itself.
    bool shortestUnitArc = false;
    std::vector<Action> actions; // sequence and group

    static Action scaleTo(float scale, double seconds);
    static Action rotateTo(glm::vec3 eulerAngles, double seconds, bool shortestUnitArc);
    static Action fadeOpacityTo(float opacity, double seconds);
    static Action wait(double seconds);
    /// Takes the node out of its parent (at the end of the frame it runs in).
    static Action removeFromParent();
    static Action sequence(std::vector<Action> actions);
    static Action group(std::vector<Action> actions);
    /// A copy with another timing mode.
    Action timed(TimingMode mode) const;
};

class Node;

/// One action running on a node: the scene's bookkeeping, made by Node::runAction.
class ActionRun {
  public:
    ActionRun(Action action, std::string key, std::function<void()> completion);
    const std::string& key() const { return key_; }
    /// Evaluates the action at scene time `now` (seconds); the first call starts it. Returns true once
    /// it has ended (its final values applied). Sets `removeNode` when a remove-from-parent ran: the
    /// caller takes the node out after the frame.
    bool evaluate(Node& node, double now, bool& removeNode);
    /// Called by the scene after the frame in which the action ended; never when it was removed.
    std::function<void()> completion;

  private:
    struct LeafState {
        bool started = false;
        bool done = false;
        glm::vec3 from{0.0f};
    };
    void apply(const Action& a, std::size_t& index, double t, Node& node, bool& removeNode);
    Action action_;
    std::string key_;
    std::optional<double> start_;
    std::vector<LeafState> states_; // one per action of the tree, pre-order
};

} // namespace nodlet
