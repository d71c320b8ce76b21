#pragma once
// The progress stages of a generation run, shared by the local pipeline and the paid order flow, each
// with the fixed caption that the figure shows and the command line prints.
#include <functional>
#include <optional>
#include <string>

namespace nodlet {

class PipelineStage {
  public:
    /// In the order a run can pass through them.
    enum class Kind { payment, studying, painting, sculpting, finishing };

    /// "Waiting for payment…": the paid flow while the payment is open.
    static PipelineStage payment() { return PipelineStage(Kind::payment); }
    /// "Studying your photos…"
    static PipelineStage studying() { return PipelineStage(Kind::studying); }
    /// "Painting your face…"
    static PipelineStage painting() { return PipelineStage(Kind::painting); }
    /// "Sculpting in 3D…", followed by " 42%" when the fraction (nominally 0 to 1) is known.
    static PipelineStage sculpting(std::optional<double> fraction = std::nullopt) {
        return PipelineStage(Kind::sculpting, fraction);
    }
    /// "Adding the spring…"
    static PipelineStage finishing() { return PipelineStage(Kind::finishing); }

    Kind kind() const { return kind_; }
    /// The sculpting fraction; none for every other stage and for sculpting without one.
    std::optional<double> fraction() const { return fraction_; }

    /// The caption. Every caption ends in "…" (U+2026); a sculpting fraction follows it after one space
    /// as a whole percentage, rounded as C's "%.0f" rounds (0.004 gives 0%, 0.42 gives 42%).
    std::string caption() const;

    bool operator==(const PipelineStage&) const = default;

  private:
    explicit PipelineStage(Kind kind, std::optional<double> fraction = std::nullopt)
        : kind_(kind), fraction_(fraction) {}
    Kind kind_;
    std::optional<double> fraction_;
};

/// Receives every stage of a run, synchronously on the run's own thread.
using StageCallback = std::function<void(const PipelineStage&)>;

} // namespace nodlet
