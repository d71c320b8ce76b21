#pragma once
// A figure for the run and billing tests: it records what a run does to it (captions with the queue's
// time, intake openings and closings, wobbles and shakes, loads) on a manual main queue, with a real
// stage and a real intake model. A load waits for the test to complete it unless `buildRigs` is on, in
// which case it builds the rig for real (as the controller does) and completes with the outcome.
#include "panels/IntakeModel.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "scene/NodletStage.hpp"
#include "scene/RigBuilder.hpp"
#include "shell/GenerationRun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace nodlet::test {

/// The manual queue with a clock of its own that tests read, and a count of everything posted to it.
class TestQueue : public MainQueue {
  public:
    void post(std::function<void()> work) override {
        ++posted_;
        queue_.post(std::move(work));
    }
    void postAfter(double seconds, std::function<void()> work) override {
        ++posted_;
        queue_.postAfter(seconds, std::move(work));
    }
    void advance(double seconds) {
        now_ += seconds;
        queue_.advance(seconds);
        queue_.drain();
    }
    std::size_t drain() { return queue_.drain(); }
    double now() const { return now_; }
    std::size_t posted() const { return posted_.load(); }
    std::size_t delayed() const { return queue_.delayed(); }

    /// Drains until the condition holds (the work of other threads comes in meanwhile); false when it
    /// still does not after a generous bound.
    bool pumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            queue_.drain();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

  private:
    ManualMainQueue queue_;
    double now_ = 0;
    std::atomic<std::size_t> posted_{0};
};

struct ShownCaption {
    std::string text;
    bool shimmer = false;
    std::optional<double> seconds;
    double at = 0; ///< the queue's time when shown
    bool operator==(const ShownCaption&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ShownCaption& c) {
    out << '"' << c.text << '"' << (c.shimmer ? " shimmering" : "") << " at " << c.at;
    if (c.seconds) out << " for " << *c.seconds;
    return out;
}

class RecordingHost : public RunHost {
  public:
    explicit RecordingHost(std::shared_ptr<TestQueue> queue) : queue(std::move(queue)) {}

    std::shared_ptr<TestQueue> queue;
    FigurePhase currentPhase = FigurePhase::blank;
    std::optional<std::string> lastError;
    NodletRecord figure;
    bool isEphemeral = false;
    bool isClosed = false;
    IntakeModel model;
    std::shared_ptr<NodletStage> figureStage = NodletStage::make(queue);

    std::vector<ShownCaption> captions;
    std::vector<double> intakeOpenings, intakeClosings;
    int wobbles = 0, shakes = 0, keyRequests = 0;
    struct Load {
        std::string path;
        std::function<void(std::exception_ptr)> completion;
        double at = 0; ///< the queue's time when asked
    };
    std::vector<Load> loads;
    /// Loads build the rig on a worker and complete on the queue, like the controller's.
    bool buildRigs = false;
    std::shared_ptr<NodletRig> revealed;

    FigurePhase phase() const override { return currentPhase; }
    void setPhase(FigurePhase phase) override { currentPhase = phase; }
    void setLastError(std::optional<std::string> description) override { lastError = std::move(description); }
    NodletRecord& record() override { return figure; }
    bool ephemeral() const override { return isEphemeral; }
    bool closed() const override { return isClosed; }
    IntakeModel& intake() override { return model; }
    void openIntake() override {
        if (currentPhase != FigurePhase::generating) intakeOpenings.push_back(queue->now());
    }
    void closeIntake() override { intakeClosings.push_back(queue->now()); }
    void showCaption(const std::string& text, bool shimmer, std::optional<double> seconds) override {
        captions.push_back({text, shimmer, seconds, queue->now()});
    }
    NodletStage& stage() override { return *figureStage; }
    void excitedWobble() override { ++wobbles; }
    void shake() override { ++shakes; }
    void keepDrawing() override {}
    void loadRevealing(const std::string& path, std::function<void(std::exception_ptr)> completion) override {
        loads.push_back({path, completion, queue->now()});
        if (!buildRigs) return;
        std::thread([this, path, completion, q = queue] {
            std::shared_ptr<NodletRig> rig;
            std::exception_ptr error;
            try {
                rig = RigBuilder::makeRig(path, std::nullopt);
            } catch (...) {
                error = std::current_exception();
            }
            q->post([this, rig, error, completion, path] {
                if (!error) {
                    revealed = rig;
                    currentPhase = FigurePhase::personal;
                    figure.modelPath = path;
                }
                completion(error);
            });
        }).detach();
    }
    void needsKey() override { ++keyRequests; }

    /// Completes the last load as the controller would: personal, the path stored.
    void completeLoad(std::exception_ptr error = nullptr) {
        ASSERT_FALSE(loads.empty());
        if (!error) {
            currentPhase = FigurePhase::personal;
            figure.modelPath = loads.back().path;
        }
        loads.back().completion(error);
    }
    std::vector<std::string> captionTexts() const {
        std::vector<std::string> out;
        for (const auto& c : captions)
            out.push_back(c.text);
        return out;
    }
};

/// Collects the log lines written while it lives.
class LogLines {
  public:
    LogLines() {
        Log::setSink([this](Log::Level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { Log::setSink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace nodlet::test
