/*
 * Runs one Meshy task from creation to downloaded model, blocking the calling thread throughout.
 * One Endpoint built from base_ makes the creating POST and the polling GETs, while the model
 * itself is fetched without the key. The polling loop has no normal exit: it ends by returning the
 * model or by throwing.
 */
#include "pipeline/MeshyMeshGenerator.hpp"

namespace nodlet {

// The clock is kept as a pointer, so it must outlive the generator.
MeshyMeshGenerator::MeshyMeshGenerator(std::string apiKey, std::string base, Clock& clock)
    : apiKey_(std::move(apiKey)), base_(std::move(base)), clock_(&clock) {}

std::vector<std::uint8_t> MeshyMeshGenerator::generateGLB(const std::vector<std::uint8_t>& png,
                                                          const Progress& progress,
                                                          std::stop_token stop) const {
    const MeshServices::Endpoint meshy("Meshy", "Bearer " + apiKey_, base_);
    const nlohmann::json created = meshy.json("POST", base_,
                                              nlohmann::json{{"image_url", MeshServices::pngDataUrl(png)},
                                                             {"should_texture", true},
                                                             {"enable_pbr", true},
                                                             {"should_remesh", true}},
                                              stop);
    const auto id = created.find("result");
    if (id == created.end() || !id->is_string())
        throw MeshGenFailure::failed("unexpected create response " + MeshServices::replyText(created));
    const std::string taskURL = base_ + "/" + id->get<std::string>();

    const auto deadline = clock_->now() + timeLimit;
    for (;;) {
        // The check comes before the pause, so the last poll can fall on or after the deadline. If
        // requests took no time, polls would run at 4, 8, … 900 s, 225 in all, and the next check
        // would throw.
        if (clock_->now() >= deadline) throw MeshGenFailure::timeout();
        clock_->sleepFor(pollInterval, stop);
        const nlohmann::json task = meshy.json("GET", taskURL, std::nullopt, stop);
        // A progress of 45 is reported as 0.45; without a number the callback isn't called for
        // this poll.
        if (const auto p = task.find("progress"); p != task.end() && p->is_number())
            progress(p->get<double>() / 100.0);
        const auto status = task.find("status");
        // A reply without a readable status counts as still running, as does any status not named
        // below; the deadline bounds both.
        if (status == task.end() || !status->is_string()) continue;
        const auto& value = status->get_ref<const std::string&>();
        if (value == "SUCCEEDED") {
            const auto urls = task.find("model_urls");
            // A finished task won't change, so a missing address fails at once with the whole
            // reply in the text.
            if (urls == task.end() || !urls->is_object())
                throw MeshGenFailure::noModelURL(MeshServices::replyText(task));
            const auto glb = urls->find("glb");
            if (glb == urls->end() || !glb->is_string())
                throw MeshGenFailure::noModelURL(MeshServices::replyText(task));
            return MeshServices::download(glb->get<std::string>(), stop);
        }
        if (value == "FAILED" || value == "CANCELED" || value == "EXPIRED") {
            // Stays "unknown" unless task_error is an object with a string message, so an odd
            // error reply still ends as a task failure.
            std::string message = "unknown";
            if (const auto error = task.find("task_error"); error != task.end() && error->is_object()) {
                if (const auto text = error->find("message"); text != error->end() && text->is_string())
                    message = text->get<std::string>();
            }
            throw MeshGenFailure::failed(message);
        }
    }
}

} // namespace nodlet
