// The run lifecycle of a figure with bodies that stand in for the pipelines: what each failure shows,
// the start without a key, refused starts, the reveal and greeting, stopped runs and closed figures, and
// the demo's timeline, all on a manual main queue.
#include "shell/GenerationRun.hpp"
#include "pipeline/NodletPipeline.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "pipeline/PaidPipeline.hpp"
#include "platform/Cancellation.hpp"
#include "scene/NodletRig.hpp"
#include "shell/tests/RecordingHost.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <latch>

using namespace nodlet;
using test::ShownCaption;
using Kind = PaidPipeline::Outcome::Kind;

namespace {

// The failure, success and demo tests expect this as the first caption of a run, so new wording in
// the run has to be matched here.
const std::string studying = "Studying your photos…";
const std::string declinedNotice = GenerationRun::declinedPhotoNotice;

// Members are destroyed in reverse order, so the run goes first, while the host and the queue it
// was built on still exist. Keep it declared last.
struct Run : ::testing::Test {
    test::ScratchHome home;
    std::shared_ptr<test::TestQueue> queue;
    std::unique_ptr<test::RecordingHost> host;
    int chimes = 0;
    std::unique_ptr<GenerationRun> runs;

    Run() { fresh(); }
    /// A new figure on a new queue whose clock starts at 0.
    void fresh() {
        // The old run was built on the old host, so it has to end before the next lines replace
        // that host.
        runs.reset();
        queue = std::make_shared<test::TestQueue>();
        host = std::make_unique<test::RecordingHost>(queue);
        chimes = 0;
        runs = std::make_unique<GenerationRun>(*host, queue);
        // The hook counts instead of playing a sound, which lets a test tell how often the reveal
        // chimed and at which step.
        runs->chime = [this] { ++chimes; };
    }
    /// Runs a body to its end on the run's thread and handles what it posted.
    void runToEnd(GenerationRun::Body body) {
        // The wait relies on the generating phase being set by the time run() returns; otherwise
        // its condition would hold at once.
        runs->run(std::move(body));
        // A run's body can end in two ways. A failure takes the phase out of generating, while a
        // success leaves the phase alone and asks the host for a load, so either one ends the
        // wait.
        ASSERT_TRUE(queue->pumpUntil(
            [&] { return host->currentPhase != FigurePhase::generating || !host->loads.empty(); }));
    }
    // Makes a body that fails on the run's own thread, with the exception the caller picks. The
    // function is copied into the body, so the body doesn't depend on the caller's variable.
    static GenerationRun::Body throwing(std::function<void()> raise) {
        // The return type is spelled out because the empty braces below can't be deduced as a
        // string. That return is reached only if raise() comes back without throwing.
        return [raise](const StageCallback&, std::stop_token) -> std::string {
            raise();
            return {};
        };
    }
};

} // namespace

// Each case starts with leftovers of an earlier failure in place, so the test sees both what the
// new failure shows and what it clears.
TEST_F(Run, EachFailureShowsItsCaptionNoticeAndLastError) {
    const std::string failedLine = "nodlet generation failed: ";
    const std::string declinedLine = "nodlet generation: photo declined by safety check";
    const std::string other = "The 3D service could not make the model.";
    struct Case {
        const char* name;
        std::function<void()> raise; ///< none: the body succeeds and the load fails
        std::string caption;
        // How long the caption is asked to stay, in seconds.
        double seconds;
        // None means that the log must stay empty, not that the line is left unchecked.
        std::optional<std::string> logLine;
        // None means that the earlier error set up below must be gone.
        std::optional<std::string> lastError;
        int shakes;
        // None means that the earlier notice must be gone. This field also decides whether the
        // intake is expected to open again.
        std::optional<std::string> notice;
    };
    // Built once so that its what() can supply the expected log line and error; the case itself
    // throws a separate one of the same kind.
    const PaidPipeline::Outcome refunded(Kind::refunded);
    // The rows form two groups. An unpaid checkout or a declined photo gets 4 s, no shake and no
    // stored error; the rest get 6 s, one shake, and the same message in both the log and
    // lastError. A 401, for example, shows the key caption for 6 s, while a 400 with the
    // moderation code is treated as a declined photo. A flagged photo with true adds the sentence
    // about the next try to its notice.
    const Case cases[] = {
        {"checkout ended unpaid", [] { throw PaidPipeline::Outcome(Kind::notPaid); },
         GenerationRun::checkoutEndedCaption, 4, std::nullopt, std::nullopt, 0, std::nullopt},
        {"declined photo, next try included", [] { throw PaidPipeline::Outcome(Kind::photoFlagged, true); },
         GenerationRun::anotherPhotoCaption, 4, declinedLine, std::nullopt, 0,
         declinedNotice + " Your next try is included."},
        {"declined photo, no free retry", [] { throw PaidPipeline::Outcome(Kind::photoFlagged, false); },
         GenerationRun::anotherPhotoCaption, 4, declinedLine, std::nullopt, 0, declinedNotice},
        {"image service safety check",
         [] { throw OpenAINodletImage::Failure::http(400, R"({"error":{"code":"moderation_blocked"}})"); },
         GenerationRun::anotherPhotoCaption, 4, declinedLine, std::nullopt, 0, declinedNotice},
        {"image service refused the key", [] { throw OpenAINodletImage::Failure::http(401, "{}"); },
         GenerationRun::keyRefusedCaption, 6, failedLine + OpenAINodletImage::Failure::http(401, "{}").what(),
         OpenAINodletImage::Failure::http(401, "{}").what(), 1, std::nullopt},
        {"another paid outcome", [] { throw PaidPipeline::Outcome(Kind::refunded); },
         GenerationRun::failedCaption, 6, failedLine + refunded.what(), refunded.what(), 1, std::nullopt},
        {"any other error", [&] { throw Error(other); }, GenerationRun::failedCaption, 6, failedLine + other,
         other, 1, std::nullopt},
        {"the new model fails to load", nullptr, GenerationRun::failedCaption, 6, failedLine + "bad model",
         "bad model", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case sets the counters and lists back, so exact counts such as one wobble
        // hold for this case alone.
        fresh();
        // A phase other than blank shows that a failed run goes back to the phase it started from.
        host->currentPhase = FigurePhase::personal;
        host->lastError = "an earlier failure";
        host->model.setNotice("an earlier notice");
        host->model.setPhoto(0, "/photos/a.jpg");
        test::LogLines log;

        if (c.raise) {
            runToEnd(throwing(c.raise));
        } else {
            // Here the body succeeds, so the failure comes from the host's load instead. It has to
            // end in the same caption, log line and shake as a body that throws.
            runToEnd([](const StageCallback&, std::stop_token) { return std::string("/models/broken.glb"); });
            ASSERT_EQ(host->loads.size(), 1u);
            host->completeLoad(std::make_exception_ptr(Error("bad model")));
        }

        EXPECT_EQ(host->currentPhase, FigurePhase::personal);
        EXPECT_FALSE(host->figureStage->thinking());
        EXPECT_EQ(host->figureStage->glowTarget(), 0.0f);
        // The head's rest target is back at zero, so no pose of the run is left behind.
        EXPECT_EQ(host->figureStage->physics().currentRestTarget(), glm::vec3(0.0f));
        ASSERT_FALSE(host->captions.empty());
        // The studying caption shimmers and has no duration, so it stays until another replaces
        // it. The last value is the time on the queue's clock, still 0 because nothing has
        // advanced it.
        EXPECT_EQ(host->captions.front(), (ShownCaption{studying, true, std::nullopt, 0}));
        EXPECT_EQ(host->captions.back(), (ShownCaption{c.caption, false, c.seconds, 0}));
        EXPECT_EQ(host->lastError, c.lastError);
        EXPECT_EQ(host->shakes, c.shakes);
        // The wobble belongs to the start of a run, so it is counted once even though the run
        // fails.
        EXPECT_EQ(host->wobbles, 1);
        EXPECT_EQ(host->model.notice(), c.notice);
        EXPECT_EQ(host->model.filled(), std::vector<std::string>{});
        EXPECT_EQ(host->intakeClosings, std::vector<double>{0});
        const auto lines = log.lines();
        if (c.logLine)
            EXPECT_EQ(lines, std::vector<std::string>{*c.logLine});
        else
            EXPECT_TRUE(lines.empty());

        // Only a declined photo brings the intake back, 0.6 s later.
        queue->advance(0.59);
        EXPECT_TRUE(host->intakeOpenings.empty());
        // 0.59 s is just short of the delay and 0.61 s just past it, so the check doesn't hang on
        // rounding at exactly 0.6.
        queue->advance(0.02);
        EXPECT_EQ(host->intakeOpenings.size(), c.notice ? 1u : 0u);
    }
}

TEST_F(Run, ASuccessfulRunRevealsTheModelAndGreets) {
    runToEnd([](const StageCallback& progress, std::stop_token) {
        progress(PipelineStage::painting());
        // The fraction 0.42 becomes the "42%" in the caption expected below.
        progress(PipelineStage::sculpting(0.42));
        return std::string("/models/nodlet-1/nodlet.glb");
    });
    ASSERT_EQ(host->loads.size(), 1u);
    EXPECT_EQ(host->loads[0].path, "/models/nodlet-1/nodlet.glb");
    EXPECT_FALSE(host->figureStage->thinking());
    EXPECT_EQ(host->figureStage->glowTarget(), 1.0f); // the reveal takes the glow from here
    // The end of the body isn't the end of the run: the phase stays generating, and nothing
    // chimes, until the host reports the model as loaded.
    EXPECT_EQ(host->currentPhase, FigurePhase::generating);
    EXPECT_EQ(chimes, 0);

    host->completeLoad();
    EXPECT_EQ(chimes, 1);
    EXPECT_EQ(host->captionTexts(), (std::vector<std::string>{studying, "Painting your face…",
                                                              "Sculpting in 3D… 42%", "Hello, you."}));
    EXPECT_EQ(host->captions.back(), (ShownCaption{"Hello, you.", false, 3, 0}));
    EXPECT_EQ(host->currentPhase, FigurePhase::personal);
    EXPECT_EQ(host->lastError, std::nullopt);
}

TEST_F(Run, WithoutAnyKeyTheSettingsAreAskedForAndNothingElseChanges) {
    runs->loadSettings = [] { return GenerationSettings{}; };
    host->model.setPhoto(0, "/photos/a.jpg");
    // Slot 1 stays empty on purpose: filled() skips the gap and gives the two paths in slot order.
    host->model.setPhoto(2, "/photos/c.jpg");
    runs->startGeneration(host->model.filled());
    ASSERT_TRUE(queue->pumpUntil([&] { return host->keyRequests > 0; }));

    EXPECT_EQ(host->keyRequests, 1);
    EXPECT_EQ(host->intakeClosings.size(), 1u);
    EXPECT_EQ(host->captions, (std::vector<ShownCaption>{{"Add your OpenAI key to begin", false, 4, 0}}));
    EXPECT_EQ(host->currentPhase, FigurePhase::blank);
    EXPECT_EQ(host->model.filled(), (std::vector<std::string>{"/photos/a.jpg", "/photos/c.jpg"}));
    // No wobble means that no run was started.
    EXPECT_EQ(host->wobbles, 0);
}

TEST_F(Run, AKeyTheKeyringDidNotTellStartsNoRunAndSaysWhy) {
    // The keyring timed out: the user's key may exist, so it is neither "no key" nor a run with the
    // built-in key.
    runs->loadSettings = [] {
        GenerationSettings settings;
        settings.unreadKeys = {"openai", "fal", "meshy"};
        settings.keyringProblem = GenerationSettings::keyringNotAnswering;
        return settings;
    };
    host->model.setPhoto(0, "/photos/a.jpg");
    runs->startGeneration(host->model.filled());
    ASSERT_TRUE(queue->pumpUntil([&] { return host->keyRequests > 0; }));

    // The caption is the keyring's own problem text, not the request to add a key that the test
    // above expects.
    EXPECT_EQ(host->captions,
              (std::vector<ShownCaption>{{GenerationSettings::keyringNotAnswering, false, 4, 0}}));
    EXPECT_EQ(host->currentPhase, FigurePhase::blank);
    EXPECT_EQ(host->wobbles, 0);
    EXPECT_EQ(host->model.filled(), (std::vector<std::string>{"/photos/a.jpg"}));
}

TEST_F(Run, StartsThatChangeNothing) {
    // An empty list.
    runs->startGeneration({});
    // Without this, work that the refused start had posted would still be waiting and the checks
    // below would miss it.
    queue->drain();
    EXPECT_TRUE(host->captions.empty());
    EXPECT_TRUE(host->intakeClosings.empty());
    EXPECT_EQ(host->currentPhase, FigurePhase::blank);

    // A second run while one is in flight: its body never starts, and nothing else changes.
    std::latch release(1);
    // The latch holds this body on its thread, so the run is certain to be in flight during both
    // later requests.
    runs->run([&](const StageCallback&, std::stop_token) {
        release.wait();
        return std::string("/models/first");
    });
    const auto shown = host->captions.size();
    bool secondStarted = false;
    runs->run([&](const StageCallback&, std::stop_token) {
        secondStarted = true;
        return std::string("/models/second");
    });
    runs->startGeneration({"/photos/a.jpg"});
    EXPECT_EQ(host->captions.size(), shown);
    EXPECT_EQ(host->wobbles, 1);
    release.count_down();
    ASSERT_TRUE(queue->pumpUntil([&] { return !host->loads.empty(); }));
    EXPECT_FALSE(secondStarted);
    EXPECT_EQ(host->loads.size(), 1u);
    // The path tells which body the load came from.
    EXPECT_EQ(host->loads[0].path, "/models/first");
}

TEST_F(Run, AStoppedRunEndsPromptlyAndShowsNothingMore) {
    // The body waits like a payment poll: a long cancellable sleep on the real clock.
    std::atomic<bool> cancelled = false;
    // The flag is atomic because the body's thread writes it and the test's thread reads it.
    runs->run([&](const StageCallback&, std::stop_token stop) -> std::string {
        try {
            Clock::real().sleepFor(std::chrono::minutes(15), stop);
        } catch (const Cancelled&) {
            cancelled = true;
            // Thrown on so that the run sees a cancelled body and not one that returned a path.
            throw;
        }
        return "/models/late";
    });
    const auto shown = host->captions.size();
    runs.reset(); // the figure goes away, as when the program quits
    // Nothing waits between the reset and this check, so destroying the run has to request the
    // stop and also wait until the body has left its catch block.
    EXPECT_TRUE(cancelled);
    queue->drain();
    EXPECT_EQ(host->captions.size(), shown);
    EXPECT_TRUE(host->loads.empty());
    EXPECT_EQ(host->lastError, std::nullopt);
}

TEST_F(Run, AFigureClosedDuringItsRunGetsNoRevealAndNoCaption) {
    struct Case {
        const char* name;
        GenerationRun::Body body;
        std::size_t posts; ///< what the body's thread posts: its stage reports and its end
    };
    const Case cases[] = {
        {"success",
         [](const StageCallback& p, std::stop_token) {
             p(PipelineStage::painting());
             return std::string("/models/x");
         },
         2},
        {"failure", throwing([] { throw Error("boom"); }), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::latch closed(1);
        // The body is held until the figure is marked closed, so its reports and its end are all
        // posted afterwards.
        runs->run([&](const StageCallback& progress, std::stop_token stop) {
            closed.wait();
            return c.body(progress, stop);
        });
        const auto shown = host->captions.size();
        const auto posted = queue->posted();
        host->isClosed = true;
        closed.count_down();
        // Counting posts shows when the body's thread is done, as a closed figure gives no visible
        // sign. The success case posts one stage report and one end, which makes 2; the failure
        // posts its end alone.
        ASSERT_TRUE(queue->pumpUntil([&] { return queue->posted() == posted + c.posts; }));
        queue->drain();
        EXPECT_EQ(host->captions.size(), shown);
        EXPECT_TRUE(host->loads.empty());
        EXPECT_EQ(host->lastError, std::nullopt);
        EXPECT_EQ(host->shakes, 0);
        // A closed figure isn't put back into its earlier phase either.
        EXPECT_EQ(host->currentPhase, FigurePhase::generating);
    }
}

TEST_F(Run, TheDemoPlaysItsTimeline) {
    runs->demo("/models/demo.glb");
    // 120 steps of 0.1 s make 12 s, which is past the load expected at 10.9 s.
    for (int tenth = 1; tenth <= 120; ++tenth)
        queue->advance(0.1);

    EXPECT_EQ(host->intakeOpenings.size(), 1u);
    EXPECT_NEAR(host->intakeOpenings.at(0), 1.2, 1e-6);
    EXPECT_EQ(host->intakeClosings.size(), 1u);
    EXPECT_NEAR(host->intakeClosings.at(0), 4.5, 1e-6);
    // From 4.5 s on the stages follow 1.6 s apart: 6.1, 7.7 and 9.3, then the load at 10.9. The
    // studying caption is expected twice at 4.5 s.
    const std::vector<std::pair<std::string, double>> expected = {{studying, 4.5},
                                                                  {studying, 4.5},
                                                                  {"Painting your face…", 6.1},
                                                                  {"Sculpting in 3D…", 7.7},
                                                                  {"Adding the spring…", 9.3}};
    ASSERT_EQ(host->captions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host->captions[i].text, expected[i].first);
        EXPECT_TRUE(host->captions[i].shimmer);
        EXPECT_NEAR(host->captions[i].at, expected[i].second, 1e-6);
    }
    ASSERT_EQ(host->loads.size(), 1u);
    EXPECT_EQ(host->loads[0].path, "/models/demo.glb");
    EXPECT_NEAR(host->loads[0].at, 10.9, 1e-6);
    host->completeLoad();
    EXPECT_EQ(host->captions.back().text, "Hello, you.");
    EXPECT_EQ(chimes, 1);
}
