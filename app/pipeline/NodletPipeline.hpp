#pragma once
// The local generation pipeline with the user's own service keys: a new model folder with copies of the
// photos, the stylised figure image from the image service, its cut-out, and then either a model from
// the chosen 3D service or the folder as it is, for the local relief builder.
#include "pipeline/GenerationSettings.hpp"
#include "pipeline/MeshGenerator.hpp"
#include "pipeline/PipelineStage.hpp"
#include "platform/Clock.hpp"
#include "platform/Error.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace nodlet {

class NodletPipeline {
  public:
    using Stage = PipelineStage;

    /// Neither the user nor the installation has an image-service key: "Add your OpenAI API key in
    /// Settings first."
    class MissingKey : public Error {
      public:
        MissingKey();
    };

    /// Every caller of the cut-out passes this margin (a fraction of the figure's longer side).
    static constexpr double cutoutMargin = 0.06;

    explicit NodletPipeline(GenerationSettings settings) : settings(std::move(settings)) {}

    GenerationSettings settings;
    /// Times the 3D services' pauses and deadlines; the real clock unless replaced (tests).
    Clock* clock = &Clock::real();
    /// The image client's lookup of the recipe and the style reference; the installation's when empty.
    std::function<std::string(const std::string&)> resource;

    /// The 3D service for these settings, with the installation's addresses: none for the openai engine
    /// and for a chosen engine whose key is empty (not one character; keys are not trimmed).
    std::unique_ptr<MeshGenerator> meshGenerator() const;

    /// Runs the whole pipeline and returns the path of the model file nodlet.glb when a 3D service made
    /// the model, otherwise the model folder's. Reports, in order: studying, painting, then sculpting
    /// (without a fraction when no 3D service is used; else 0 and the service's fractions), finishing.
    /// The model folder is new: nodlet-<UTC moment> in the user's models folder, with a suffix when
    /// that name is taken. It holds sources/photo<n>.<ext> (photos that cannot be copied are skipped),
    /// sources/toy.png, front.png and, from a 3D service, nodlet.glb, which must open as a GLB model
    /// before the run counts as done. A failed run leaves what it has made so far.
    /// Throws MissingKey before anything is made, then the first failure of a step unchanged:
    /// Files::FileError, the image client's failures, BackgroundRemover::Failure, the 3D service's, or
    /// Cancelled; a model that does not open is MeshGenFailure::failed.
    std::string run(const std::vector<std::string>& photos, const StageCallback& progress,
                    std::stop_token stop = {}) const;
};

} // namespace nodlet
