/*
 * Turns a list of photos into a revealed figure by passing work between two threads: a body blocks
 * on a worker thread, while its captions, record writes and outcome return as closures on the main
 * queue. startGeneration picks a paid body or an own-key body, and both go through run, which
 * calls begin, starts the worker and posts finish. From there succeed loads the result, or fail
 * sorts the exception by type and puts back the phase that begin returned. The run's stop token
 * travels with the posted closures and is tested just before they act. demo uses the same begin
 * and finish, with timers in place of a worker.
 */
#include "shell/GenerationRun.hpp"

#include <utility>

#include "panels/IntakeModel.hpp"
#include "panels/PhotoDrop.hpp"
#include "pipeline/Keychain.hpp"
#include "pipeline/NodletPipeline.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Log.hpp"
#include "platform/SecretStore.hpp"
#include "scene/NodletStage.hpp"
#include "shell/EventSound.hpp"
#include "state/NodletStore.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace nodlet {

namespace {
constexpr double keyCaptionSeconds = 4;
constexpr double helloSeconds = 3;
constexpr double checkoutEndedSeconds = 4;
constexpr double anotherPhotoSeconds = 4;
constexpr double failureSeconds = 6;
constexpr double reopenAfterDeclineSeconds = 0.6;
constexpr float runGlow = 1.0f;

// The first two count from the call of demo, the third from the step before it.
constexpr double demoIntakeSeconds = 1.2;
constexpr double demoRunSeconds = 4.5;
constexpr double demoStageSeconds = 1.6;
// The body with the handle kept alive for as long as the body is.
using RunBody = std::function<std::string(const StageCallback&, std::stop_token)>;
// The wrapper never reads the handle. Capturing it is enough: it is released when the last copy of
// the returned function is destroyed.
RunBody holding(std::shared_ptr<const void> held, RunBody body) {
    return [held = std::move(held), body = std::move(body)](
               const StageCallback& report, std::stop_token stop) { return body(report, stop); };
}

} // namespace

GenerationRun::GenerationRun(RunHost& host, std::shared_ptr<MainQueue> queue)
    : chime([] { EventSound::play("complete"); }), host_(host), queue_(std::move(queue)) {}

// The stop goes out before any member is destroyed, so a blocking body can wind down. workers_ is
// then destroyed first and alive_ right after it, which makes closures still in the queue expire.
GenerationRun::~GenerationRun() {
    stop();
}

void GenerationRun::stop() {
    // Neither request covers everything: a demo's stop source is made without workers_, and the
    // key check's thread is started without being kept in current_.
    current_.request_stop();
    workers_.stopAll();
}

std::function<void()> GenerationRun::guarded(std::stop_token stop, std::function<void()> work) {
    return [alive = std::weak_ptr<bool>(alive_), stop, this, work = std::move(work)] {
        // alive comes first because host_ is reached through this, which may be gone. The test and
        // the work are not locked together, so this relies on the run being destroyed on the
        // thread that drains the queue.
        if (alive.expired() || stop.stop_requested() || host_.closed()) return;
        work();
    };
}

StageCallback GenerationRun::progress(std::stop_token stop) {
    return [this, stop](const PipelineStage& stage) {
        // The caption is copied out on the reporting thread, as the stage is only a reference that
        // may not last until the queue gets to it. The reporter doesn't wait for the caption to
        // appear.
        queue_->post(
            guarded(stop, [this, text = stage.caption()] { host_.showCaption(text, true, std::nullopt); }));
    };
}

// Must not be called on the main thread, which would then wait for a queue that it has to drain
// itself.
void GenerationRun::onMainAndWait(std::stop_token stop, std::function<void()> write) {
    struct Handshake {
        std::mutex mutex;
        // The _any variant is needed because std::condition_variable has no wait that takes a stop
        // token.
        std::condition_variable_any done;
        bool ran = false;
    };
    // Shared, because a stop can end the wait while the closure is still queued; that closure may
    // lock the mutex after this function has returned.
    auto handshake = std::make_shared<Handshake>();
    queue_->post([handshake, work = guarded(stop, std::move(write))] {
        // Returns without writing when the guard refuses. ran is set all the same, so true means
        // "dealt with" and a closed figure doesn't leave the worker waiting.
        work();
        {
            // Under the mutex, so that the change can't fall between the waiter's look at ran and
            // its going to sleep, where the notification would be missed.
            std::lock_guard lock(handshake->mutex);
            handshake->ran = true;
        }
        handshake->done.notify_all();
    });
    // Watching the stop token as well: while the program quits, the main thread joins this thread
    // instead of draining its queue.
    std::unique_lock lock(handshake->mutex);
    // The wait returns the value of ran, so a write that finished just as the stop arrived counts
    // as done and doesn't throw.
    if (!handshake->done.wait(lock, stop, [&] { return handshake->ran; })) throw Cancelled();
}

// For the main thread, as it touches the record. No order clears the stored one; an ephemeral
// figure gets the change in memory only.
void GenerationRun::storePendingOrder(const std::optional<PaidOrder>& order) {
    NodletRecord& record = host_.record();
    record.pendingOrder = order;
    if (!host_.ephemeral()) NodletStore::save(record);
}

void GenerationRun::startGeneration(const std::vector<std::string>& photos) {
    // checkingKey_ covers the gap in which the settings are being read and the phase isn't
    // generating yet; without it a second click would start a second check.
    if (photos.empty() || host_.closed() || host_.phase() == FigurePhase::generating || checkingKey_) return;
    // The intake lets go of its photos when the run begins; dropped ones must last as long as the run.
    const std::shared_ptr<const void> held = PhotoDrop::hold(photos);

    if (auto api = NodletAPI::configured()) {
        IntakeModel& intake = host_.intake();
        std::optional<std::string> promo;
        // Copied here on the main thread, because the body runs on another one and must not touch
        // the intake.
        if (intake.canUsePromo() && intake.promo()) promo = intake.promo()->code;
        // An accepted promo always starts a new order; otherwise the stored one is resumed.
        std::optional<PaidOrder> existing = promo ? std::nullopt : host_.record().pendingOrder;
        run(holding(held, paidBody(std::move(*api), photos, std::move(existing), std::move(promo))));
        return;
    }

    // The keyring may show its unlock prompt, which must not hold up the figures on screen.
    checkingKey_ = true;
    // The loader and the clock are copied, so replacing the members later doesn't affect a check
    // already under way. The handle comes along to keep dropped photos alive before any run
    // exists.
    workers_.start([this, load = loadSettings, photos, clock = clock, held](std::stop_token stop) {
        GenerationSettings settings = load();
        // Worked out before the settings are moved into the closure below.
        const bool hasKey = !settings.resolvedOpenAIKey().empty();
        queue_->post([alive = std::weak_ptr<bool>(alive_), this, stop, settings = std::move(settings), hasKey,
                      photos, clock, held] {
            if (alive.expired()) return;
            // Cleared before the stop and closed checks, which is why guarded isn't used here: it
            // would skip this line after a stop, and each later start would be refused.
            checkingKey_ = false;
            if (stop.stop_requested() || host_.closed()) return;
            // A key the keyring didn't tell may well exist: never "no key", and no run against it.
            if (settings.runKeyUnknown()) {
                keyringUnknown(settings.keyringProblem);
                return;
            }
            if (!hasKey) {
                noKey();
                return;
            }
            // The run gets a stop token of its own; the one of the key check ends with this
            // closure.
            run(holding(held,
                        [settings, photos, clock](const StageCallback& report, std::stop_token runStop) {
                            NodletPipeline pipeline(settings);
                            pipeline.clock = clock;
                            return pipeline.run(photos, report, runStop);
                        }));
        });
    });
}

// No run has begun at this point, so there is no phase, sway or glow to put back.
void GenerationRun::noKey() {
    host_.closeIntake();
    host_.showCaption(addKeyCaption, false, keyCaptionSeconds);
    host_.needsKey();
}

void GenerationRun::keyringUnknown(const std::string& problem) {
    host_.closeIntake();
    host_.showCaption(problem, false, keyCaptionSeconds);
    host_.needsKey();
}

GenerationRun::Body GenerationRun::paidBody(NodletAPI api, std::vector<std::string> photos,
                                            std::optional<PaidOrder> existing,
                                            std::optional<std::string> promo) {
    return [this, api = std::move(api), photos = std::move(photos), existing = std::move(existing),
            promo = std::move(promo), ephemeral = host_.ephemeral(), opener = openCheckout, clock = clock,
            poll = paymentPollNanoseconds](const StageCallback& report, std::stop_token stop) {
        PaidPipeline pipeline(api, opener, poll);
        pipeline.clock = clock;
        // A stored order whose token the keyring hadn't told the GUI thread is asked for here, where
        // waiting is allowed; an order whose token stays unknown is not run (nor paid for again).
        std::optional<PaidOrder> resumed = existing;
        // An empty token means "not known". A lookup that finds nothing leaves it empty.
        if (resumed && resumed->token.empty())
            resumed->token = Keychain::lookup(PaidOrder::tokenAccount(resumed->orderId)).value_or("");
        // Returns only when the main thread has dealt with the write, so the pipeline doesn't move
        // on before the record has the order. After a stop it throws Cancelled through the
        // pipeline instead.
        const auto remember = [&](const std::optional<PaidOrder>& order) {
            // The token goes to the keyring here, off the main thread, where an unlock prompt may wait for
            // the user; the record written on the main thread then finds it in place.
            if (order && !ephemeral) (void)order->store();
            onMainAndWait(stop, [this, order] { storePendingOrder(order); });
        };
        const auto prepared = pipeline.prepareOrder(resumed, promo, remember, report, stop);

        NodletAPI::Status final;
        try {
            // An order in either state needs no upload. One resumed as "generating" goes straight
            // to waiting; with any other status the photos are sent first.
            if (prepared.status.status == "complete" || prepared.status.status == "generating") {
                final = pipeline.waitForResult(prepared.order, report, stop);
            } else {
                report(PipelineStage::studying());
                api.generate(prepared.order, photos, stop);
                final = pipeline.waitForResult(prepared.order, report, stop);
            }
        } catch (const PaidPipeline::Outcome& outcome) {
            // Without a free retry the order is over; with one it stays, so the next run resumes it.
            if (outcome.kind() == PaidPipeline::Outcome::Kind::photoFlagged && !outcome.retryIncluded())
                onMainAndWait(stop, [this] { storePendingOrder(std::nullopt); });
            // Rethrown unchanged, so that fail still sees the kind and whether a retry is
            // included.
            throw;
        }

        report(PipelineStage::finishing());
        std::string folder = pipeline.save(final, prepared.order, stop);
        // Set on the main thread, where succeed reads it, and waited for, so that it is in place
        // before run posts finish.
        onMainAndWait(stop, [this] { paidResultSaved_ = true; });
        return folder;
    };
}

FigurePhase GenerationRun::begin() {
    // Read before it is overwritten: after a failure a blank figure becomes blank again and a
    // personal one personal.
    const FigurePhase restore = host_.phase();
    // Generating before the intake closes, so that closing leaves the glow alone.
    host_.setPhase(FigurePhase::generating);
    host_.setLastError(std::nullopt);
    host_.closeIntake();
    IntakeModel& intake = host_.intake();
    // The body has its own copy of the paths, so emptying the intake doesn't affect the run.
    intake.clearPhotos();
    intake.setNotice(std::nullopt);
    NodletStage& stage = host_.stage();
    stage.setThinking(true);
    stage.setGlowTarget(runGlow);
    host_.excitedWobble();
    host_.keepDrawing();
    host_.showCaption(PipelineStage::studying().caption(), true, std::nullopt);
    return restore;
}

void GenerationRun::run(Body body) {
    // Tested again because the figure may have changed while the key was being checked, and
    // because callers can pass a body directly.
    if (host_.closed() || host_.phase() == FigurePhase::generating) return;
    // A stopped run can leave this set; carried over, it would clear a pending order after a
    // result that order didn't pay for.
    paidResultSaved_ = false;
    const FigurePhase restore = begin();
    current_ = workers_.start([this, body = std::move(body), restore](std::stop_token stop) {
        std::string path;
        std::exception_ptr error;
        try {
            path = body(progress(stop), stop);
        } catch (...) {
            // Keeps the exception's type for fail on the main thread. A Cancelled caused by a stop
            // lands here too, but guarded then drops the finish.
            error = std::current_exception();
        }
        queue_->post(
            guarded(stop, [this, stop, restore, error, path] { finish(stop, restore, error, path); }));
    });
}

void GenerationRun::finish(std::stop_token stop, FigurePhase restore, std::exception_ptr error,
                           const std::string& path) {
    if (error)
        fail(error, restore);
    else
        succeed(stop, restore, path);
}

void GenerationRun::succeed(std::stop_token stop, FigurePhase restore, const std::string& path) {
    NodletStage& stage = host_.stage();
    // The phase stays generating here. loadRevealing makes the figure personal, while a failed
    // load goes to fail, whose settle puts back the earlier phase.
    stage.setThinking(false);
    stage.physics().setRestTarget(glm::vec3(0.0f));
    host_.keepDrawing();
    host_.loadRevealing(path,
                        [this, alive = std::weak_ptr<bool>(alive_), stop, restore](std::exception_ptr error) {
                            if (alive.expired() || stop.stop_requested() || host_.closed()) return;
                            // Read and reset before the error is looked at, so a failed load also
                            // leaves it false, with the order still pending.
                            const bool paidResult = std::exchange(paidResultSaved_, false);
                            if (error) {
                                fail(error, restore);
                                return;
                            }
                            if (paidResult) storePendingOrder(std::nullopt);
                            // Tests can replace chime with an empty function, and calling that
                            // would throw.
                            if (chime) chime();
                            host_.showCaption(helloCaption, false, helloSeconds);
                        });
}

// Undoes the phase, sway and glow that begin set. Caption, notice and last error are left to the
// caller, since they differ by outcome.
void GenerationRun::settle(FigurePhase restore) {
    host_.setPhase(restore);
    NodletStage& stage = host_.stage();
    stage.setThinking(false);
    stage.setGlowTarget(0.0f);
    stage.physics().setRestTarget(glm::vec3(0.0f));
    host_.keepDrawing();
}

// Handlers are tried from top to bottom, so std::exception has to stay below the specific types,
// or it would catch those derived from it.
void GenerationRun::fail(std::exception_ptr error, FigurePhase restore) {
    try {
        std::rethrow_exception(error);
    } catch (const PaidPipeline::Outcome& outcome) {
        using Kind = PaidPipeline::Outcome::Kind;
        if (outcome.kind() == Kind::notPaid) {
            // The user closed the checkout: nothing went wrong, so no log, last error or shake.
            settle(restore);
            host_.showCaption(checkoutEndedCaption, false, checkoutEndedSeconds);
        } else if (outcome.kind() == Kind::photoFlagged) {
            askForAnotherPhoto(outcome.retryIncluded(), restore);
        } else {
            failWith(outcome.what(), restore, failedCaption);
        }
    } catch (const OpenAINodletImage::Failure& failure) {
        // From special to general: a flagged photo asks for another, HTTP 401 blames the key, and
        // a 500, for instance, gets the general caption.
        if (failure.isPhotoFlagged())
            askForAnotherPhoto(false, restore); // the own-key pipeline has no free retry to offer
        else if (failure.kind() == OpenAINodletImage::Failure::Kind::http && failure.status() == 401)
            failWith(failure.what(), restore, keyRefusedCaption);
        else
            failWith(failure.what(), restore, failedCaption);
    } catch (const SecretStore::NotAnswering& e) {
        failWith(e.what(), restore, GenerationSettings::keyringNotAnswering);
    } catch (const SecretStore::Unavailable& e) {
        failWith(e.what(), restore, GenerationSettings::keyringUnreadable);
    } catch (const std::exception& other) {
        failWith(other.what(), restore, failedCaption);
    } catch (...) {
        failWith("Unknown error.", restore, failedCaption);
    }
}

void GenerationRun::askForAnotherPhoto(bool retryIncluded, FigurePhase restore) {
    Log::info("nodlet generation: photo declined by safety check");
    host_.setLastError(std::nullopt);
    // Must come before the intake is reopened, as openIntake refuses while the phase is
    // generating.
    settle(restore);
    std::string notice = declinedPhotoNotice;
    if (retryIncluded) notice += retryIncludedNotice;
    host_.intake().setNotice(std::move(notice));
    host_.showCaption(anotherPhotoCaption, false, anotherPhotoSeconds);
    // The intake comes back with the notice and empty slots (it stays closed if a new run began).
    queue_->postAfter(reopenAfterDeclineSeconds,
                      guarded(current_.get_token(), [this] { host_.openIntake(); }));
}

// The full description goes to the log and the last error; the figure itself shows only the short
// caption.
void GenerationRun::failWith(const std::string& description, FigurePhase restore,
                             const std::string& caption) {
    Log::error("nodlet generation failed: " + description);
    host_.setLastError(description);
    settle(restore);
    host_.shake();
    host_.showCaption(caption, false, failureSeconds);
}

void GenerationRun::demo(const std::string& result) {
    // A fresh source, since the old one may already be stopped and would silence both timers.
    // Keeping it in current_ lets stop() end the demo.
    current_ = std::stop_source();
    const std::stop_token stop = current_.get_token();
    queue_->postAfter(demoIntakeSeconds, guarded(stop, [this] { host_.openIntake(); }));
    queue_->postAfter(demoRunSeconds, guarded(stop, [this, stop, result] {
                          // A real run may have been started from the opened intake in the
                          // meantime; the demo then gives way.
                          if (host_.phase() == FigurePhase::generating) return;
                          const FigurePhase restore = begin();
                          demoStep(stop, restore, result, 0);
                      }));
}

// Calls itself through the queue with the next step. Counted from demo, steps 0 to 3 show their
// captions at about 4.5, 6.1, 7.7 and 9.3 s, and step 4 finishes at about 10.9 s.
void GenerationRun::demoStep(std::stop_token stop, FigurePhase restore, std::string result,
                             std::size_t step) {
    static const std::array<PipelineStage, 4> stages = {PipelineStage::studying(), PipelineStage::painting(),
                                                        PipelineStage::sculpting(),
                                                        PipelineStage::finishing()};
    // Tested before stages is indexed, because the last call arrives with step 4, one past the
    // end.
    if (step == stages.size()) {
        finish(stop, restore, nullptr, result);
        return;
    }
    progress(stop)(stages[step]);
    // Timed steps on the main queue, never a sleep on the main thread.
    queue_->postAfter(demoStageSeconds, guarded(stop, [this, stop, restore, result, step] {
                          demoStep(stop, restore, result, step + 1);
                      }));
}

} // namespace nodlet
