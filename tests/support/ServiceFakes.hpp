#pragma once
// Loopback stand-ins for the generation services, for tests and benchmarks of the pipeline: the image
// service's edit endpoint, a fal queue and a Meshy task endpoint on a FakeServer, the installation file
// that points the program at them, and a small model file for the 3D services to hand back.
#include "support/FakeServer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodlet::test {

/// A GLB with one textured square in one scene: small, and read by the model loader.
std::vector<std::uint8_t> squareGlb();

/// The image service's edit endpoint answers every request with the PNG (the service's JSON form).
void serveImageEdits(FakeServer& server, const std::vector<std::uint8_t>& png);

/// A fal queue for the model path (queue address: server.baseUrl() + "/"): the submission names
/// "/requests/1/status" and "/requests/1"; status polls get `statuses` in order (the last repeats), each
/// a JSON body; the result names "/files/model.glb" under "model_mesh", which serves the model.
void serveFal(FakeServer& server, const std::string& modelID, const std::vector<std::string>& statuses,
              const std::vector<std::uint8_t>& model);

/// A Meshy task endpoint (base: server.baseUrl() + "/openapi/v1/image-to-3d"): the creation answers task
/// "task-1"; polls get `polls` in order (the last repeats); "/files/model.glb" serves the model. The text
/// "$BASE" in a poll body is replaced by server.baseUrl().
void serveMeshy(FakeServer& server, const std::vector<std::string>& polls,
                const std::vector<std::uint8_t>& model);

/// A finished Meshy task whose GLB lies on the server.
std::string meshySucceeded(int progress = 100);

/// An installation file whose image service, fal queue and Meshy addresses are the servers' (fal and
/// Meshy may be the same server); returns its path, for NODLET_INSTALLATION.
std::string writeInstallation(const std::string& path, const std::string& imageBase,
                              const std::string& falQueue, const std::string& meshyBase);

/// Points NODLET_INSTALLATION at a file while it lives, and back to what it was afterwards.
class InstallationOverride {
  public:
    explicit InstallationOverride(const std::string& path);
    ~InstallationOverride();
    InstallationOverride(const InstallationOverride&) = delete;
    InstallationOverride& operator=(const InstallationOverride&) = delete;

  private:
    std::optional<std::string> saved_;
};

} // namespace nodlet::test
