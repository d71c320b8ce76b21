#pragma once
// The Meshy image-to-3D service: a task is created from the cut-out, polled every 4 s until it ends (at
// most 900 s after its creation), and the GLB model of a finished task is downloaded.
#include "pipeline/MeshGenerator.hpp"
#include "platform/Clock.hpp"

#include <chrono>
#include <string>

namespace nodlet {

class MeshyMeshGenerator final : public MeshGenerator {
  public:
    static constexpr std::chrono::seconds pollInterval{4};
    static constexpr std::chrono::seconds timeLimit{900};

    /// The path of the image-to-3D task endpoint below the service's address.
    static constexpr const char* taskPath = "/openapi/v1/image-to-3d";

    /// apiKey is sent as "Bearer <apiKey>", only to the origin of base; base is the task endpoint (the
    /// service's address followed by taskPath). The clock times the pauses and the deadline.
    MeshyMeshGenerator(std::string apiKey, std::string base, Clock& clock = Clock::real());

    std::string serviceName() const override { return "Meshy"; }
    /// Progress: the task's percentage / 100 on every poll that carries a number, before its status
    /// counts. Also throws MeshGenFailure::failed("unexpected create response …") when the creation's
    /// reply has no task id.
    std::vector<std::uint8_t> generateGLB(const std::vector<std::uint8_t>& png, const Progress& progress,
                                          std::stop_token stop = {}) const override;

  private:
    std::string apiKey_;
    std::string base_;
    Clock* clock_;
};

} // namespace nodlet
