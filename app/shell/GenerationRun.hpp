#pragma once
// A figure's generation runs: from the create button's photos to the revealed new figure, with the own-key
// pipeline or a paid order on the order server, every stage as a caption, and every failure turned into
// its caption, the intake's notice or the figure's last error. Also the simulated run of --demo.
//
// The pipelines block, so a run's work goes to a thread of its own with a stop token; everything it
// changes on the figure (captions, the record and its pending order, the phase) is posted to the main
// queue, and each of those writes first checks that the run has not been stopped and the figure not
// closed. Stopping (the figure closed, the program quitting) ends the work soon, even inside a long
// payment poll, and leaves the pending order stored, so the next run resumes it.
#include "pipeline/GenerationSettings.hpp"
#include "pipeline/PaidPipeline.hpp"
#include "pipeline/PipelineStage.hpp"
#include "platform/Clock.hpp"
#include "platform/MainQueue.hpp"
#include "shell/WorkerThreads.hpp"
#include "state/NodletRecord.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nodlet {

class IntakeModel;
class NodletStage;

/// What a figure shows: the blank figure, its own model, or a run in flight.
enum class FigurePhase { blank, personal, generating };

/// What a run needs of its figure (the figure controller). Called on the main thread only.
class RunHost {
  public:
    virtual ~RunHost() = default;

    virtual FigurePhase phase() const = 0;
    virtual void setPhase(FigurePhase phase) = 0;
    /// The description of the last failed run, shown by the context menu; none clears it.
    virtual void setLastError(std::optional<std::string> description) = 0;
    /// The figure's stored state; the run changes only its pending order.
    virtual NodletRecord& record() = 0;
    /// An ephemeral figure (the demo's) is never written to the store.
    virtual bool ephemeral() const = 0;
    /// The figure has been closed: nothing more may be written or shown for it.
    virtual bool closed() const = 0;

    virtual IntakeModel& intake() = 0;
    /// Opens the intake with no new photos (it refuses while generating).
    virtual void openIntake() = 0;
    virtual void closeIntake() = 0;
    /// The figure's caption; a duration in seconds hides it again, none keeps it until replaced.
    virtual void showCaption(const std::string& text, bool shimmer, std::optional<double> seconds) = 0;
    virtual NodletStage& stage() = 0;
    virtual void excitedWobble() = 0;
    virtual void shake() = 0;
    /// Sets the view drawing after a change of the head or the glow.
    virtual void keepDrawing() = 0;
    /// Builds the model source in the background and shows it with the reveal (which makes the figure
    /// personal and stores the path in the record); the completion runs on the main thread, with the
    /// build's error or with none once the reveal has played.
    virtual void loadRevealing(const std::string& path,
                               std::function<void(std::exception_ptr)> completion) = 0;
    /// Asks for the settings window on its AI tab (no image-service key).
    virtual void needsKey() = 0;
};

class GenerationRun {
  public:
    /// Blocking work that makes a model source (a model file or a model folder) and returns its path,
    /// reporting stages through the callback; it runs on the run's own thread and ends soon after the
    /// stop is requested (throwing Cancelled).
    using Body = std::function<std::string(const StageCallback& progress, std::stop_token stop)>;

    /// Texts of the run's captions and notice.
    static constexpr const char* addKeyCaption = "Add your OpenAI key to begin";
    static constexpr const char* helloCaption = "Hello, you.";
    static constexpr const char* checkoutEndedCaption = "Checkout ended. You can try again.";
    static constexpr const char* anotherPhotoCaption = "Let’s try another photo";
    static constexpr const char* keyRefusedCaption = "OpenAI didn’t accept your key. Check Settings.";
    static constexpr const char* failedCaption = "Couldn’t make it. Click to try again.";
    static constexpr const char* declinedPhotoNotice =
        "Sorry, we couldn’t use that photo. The safety check can be a little overcautious, even with "
        "perfectly normal photos, so it’s nothing you did. Could you try a different one? A clear, "
        "well-lit photo of just your face works best.";
    static constexpr const char* retryIncludedNotice = " Your next try is included.";

    /// The host outlives the run (the controller owns both).
    explicit GenerationRun(RunHost& host, std::shared_ptr<MainQueue> queue = MainQueue::shared());
    /// Stops a run in flight and waits for its thread; nothing it posted runs afterwards.
    ~GenerationRun();
    GenerationRun(const GenerationRun&) = delete;
    GenerationRun& operator=(const GenerationRun&) = delete;

    /// The create button: with an order server configured, a paid order (a new one when an accepted
    /// promo may be used, else the figure's pending order resumed); without one, the own-key pipeline,
    /// or, when no image-service key exists, the intake closed, a caption and the settings asked for; a key
    /// the keyring didn't tell (slow, hung, failing) does the same with the keyring's caption, never
    /// starting a run.
    /// The settings are read off the main thread (the keyring may prompt). An empty list, a figure
    /// already generating and a start whose key check is still running change nothing.
    void startGeneration(const std::vector<std::string>& photos);

    /// The run's lifecycle around any body: refused while generating; otherwise the figure generates
    /// (intake closed and emptied, head swaying and glowing, "Studying your photos…"), the body runs on
    /// the run's thread, and its result is revealed or its failure mapped.
    void run(Body body);

    /// The simulated run of --demo, in timed steps on the main queue: the intake opens after 1.2 s, the
    /// run starts after 4.5 s, four stages follow 1.6 s apart, and then `result` is revealed. Needs no
    /// service, key or network.
    void demo(const std::string& result);

    /// Stops a run in flight: its thread ends soon, and nothing more is written or shown for it.
    void stop();

    // What the run uses of the world; tests replace them.
    /// Shows the checkout page of a paid order (called on the run's thread).
    PaidPipeline::Opener openCheckout = PaidPipeline::openInBrowser;
    /// Times the pipelines' pauses and deadlines.
    Clock* clock = &Clock::real();
    /// Pause between two payment polls.
    std::uint64_t paymentPollNanoseconds = PaidPipeline::defaultPaymentPollNanoseconds;
    /// Reads the generation settings (called on a worker thread).
    std::function<GenerationSettings()> loadSettings = [] { return GenerationSettings::load(); };
    /// The greeting sound after a reveal (the sound theme's "complete").
    std::function<void()> chime;

  private:
    /// The figure starts generating; returns the phase a failure puts back.
    FigurePhase begin();
    void finish(std::stop_token stop, FigurePhase restore, std::exception_ptr error, const std::string& path);
    void succeed(std::stop_token stop, FigurePhase restore, const std::string& path);
    void fail(std::exception_ptr error, FigurePhase restore);
    void askForAnotherPhoto(bool retryIncluded, FigurePhase restore);
    void failWith(const std::string& description, FigurePhase restore, const std::string& caption);
    void settle(FigurePhase restore);
    void noKey();
    /// The keyring didn't tell the run's key: the user is told why, and the settings are asked for.
    void keyringUnknown(const std::string& problem);
    void demoStep(std::stop_token stop, FigurePhase restore, std::string result, std::size_t step);
    Body paidBody(NodletAPI api, std::vector<std::string> photos, std::optional<PaidOrder> existing,
                  std::optional<std::string> promo);
    /// A stage report from any thread, as a caption posted to the main queue.
    StageCallback progress(std::stop_token stop);
    /// Posts the write to the main queue and waits there until it has run; throws Cancelled when the
    /// stop comes first. The write is skipped when the run was stopped or the figure closed.
    void onMainAndWait(std::stop_token stop, std::function<void()> write);
    /// Work for the main queue that runs only while this run object lives and its run is not stopped.
    std::function<void()> guarded(std::stop_token stop, std::function<void()> work);
    void storePendingOrder(const std::optional<PaidOrder>& order);

    RunHost& host_;
    std::shared_ptr<MainQueue> queue_;
    std::stop_source current_;
    bool checkingKey_ = false;
    /// A paid result has been saved into the folder this run loads: its order is cleared only once the
    /// figure shows it, so a folder that fails to load is fetched again by the next run, not paid again.
    bool paidResultSaved_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    WorkerThreads workers_; // last: joined before anything above is destroyed
};

} // namespace nodlet
