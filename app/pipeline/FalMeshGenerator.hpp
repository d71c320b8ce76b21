#pragma once
// The fal image-to-3D queue: the cut-out is submitted to a model's queue, the queued request is polled
// every 3 s until it completes (at most 900 s after the submission), and the model named in its result
// is downloaded.
#include "pipeline/MeshGenerator.hpp"
#include "platform/Clock.hpp"

#include <chrono>
#include <string>

namespace nodlet {

class FalMeshGenerator final : public MeshGenerator {
  public:
    static constexpr std::chrono::seconds pollInterval{3};
    static constexpr std::chrono::seconds timeLimit{900};

    /// apiKey is sent as "Key <apiKey>", only to the origin of queueBase; modelID (the model path, such
    /// as "fal-ai/trellis") is appended to queueBase, the queue's address ending in "/". displayName
    /// labels the service's HTTP failures. The clock times the pauses and the deadline.
    FalMeshGenerator(std::string apiKey, std::string modelID, std::string queueBase, std::string displayName,
                     Clock& clock = Clock::real());

    std::string serviceName() const override { return "fal"; }
    /// Progress: 0 while the request waits in the queue, none while it runs, 1 just before the download.
    /// Also throws MeshGenFailure::failed("unexpected submit response …") when the submission's reply
    /// lacks either address or names one outside the queue's origin, so that the key never leaves it.
    std::vector<std::uint8_t> generateGLB(const std::vector<std::uint8_t>& png, const Progress& progress,
                                          std::stop_token stop = {}) const override;

  private:
    std::string apiKey_;
    std::string modelID_;
    std::string queueBase_;
    std::string displayName_;
    Clock* clock_;
};

} // namespace nodlet
