/*
 * Turns a PNG into GLB bytes by running one job on a remote queue: submit, poll, read the result,
 * download. The submit reply supplies the two addresses that the later steps use, so both are
 * checked before the first poll. Job state lives in locals of generateGLB; the members hold only
 * what the constructor was given, and the clock is kept as a pointer, so it must outlive the
 * generator.
 */
#include "pipeline/FalMeshGenerator.hpp"

namespace nodlet {

FalMeshGenerator::FalMeshGenerator(std::string apiKey, std::string modelID, std::string queueBase,
                                   std::string displayName, Clock& clock)
    : apiKey_(std::move(apiKey)), modelID_(std::move(modelID)), queueBase_(std::move(queueBase)),
      displayName_(std::move(displayName)), clock_(&clock) {}

std::vector<std::uint8_t> FalMeshGenerator::generateGLB(const std::vector<std::uint8_t>& png,
                                                        const Progress& progress,
                                                        std::stop_token stop) const {
    const MeshServices::Endpoint fal(displayName_, "Key " + apiKey_, queueBase_);
    const std::string image = MeshServices::pngDataUrl(png);
    // The same data URL goes under both names, so a model that reads either member finds the
    // picture.
    const nlohmann::json submitted =
        fal.json("POST", queueBase_ + modelID_,
                 nlohmann::json{{"image_url", image}, {"input_image_url", image}}, stop);

    const auto address = [&](const char* key) -> std::string {
        const auto it = submitted.find(key);
        // The key goes to these addresses on every poll: they must lie on the queue's own origin.
        if (it == submitted.end() || !it->is_string() || !fal.owns(it->get<std::string>()))
            throw MeshGenFailure::failed("unexpected submit response " + MeshServices::replyText(submitted));
        return it->get<std::string>();
    };
    const std::string statusURL = address("status_url");
    const std::string responseURL = address("response_url");

    const auto deadline = clock_->now() + timeLimit;
    for (;;) {
        // The limit is tested before the pause: a check at 899 s passes, the poll follows at about
        // 902 s, and a COMPLETED seen then still counts. The result request and the download are
        // outside this limit.
        if (clock_->now() >= deadline) throw MeshGenFailure::timeout();
        clock_->sleepFor(pollInterval, stop);
        const nlohmann::json reply = fal.json("GET", statusURL, std::nullopt, stop);
        const auto status = reply.find("status");
        // A reply without a string status counts as not finished yet: polling goes on, without a
        // progress report, until the deadline.
        if (status == reply.end() || !status->is_string()) continue;
        const auto& value = status->get_ref<const std::string&>();
        if (value == "COMPLETED") break;
        if (value == "IN_PROGRESS") {
            progress(std::nullopt);
        } else if (value == "IN_QUEUE") {
            progress(0.0);
        } else {
            // Any other status ends the run at once, with the status itself as the failure text.
            throw MeshGenFailure::failed(value);
        }
    }

    const nlohmann::json result = fal.json("GET", responseURL, std::nullopt, stop);
    const auto model = MeshServices::findGLBURL(result);
    if (!model) throw MeshGenFailure::noModelURL(MeshServices::replyText(result));
    progress(1.0);
    return MeshServices::download(*model, stop);
}

} // namespace nodlet
