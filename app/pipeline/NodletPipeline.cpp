/*
 * Carries one set of photos through image request, cut-out and optional 3D request, writing each
 * result to the model folder as soon as it exists. The branch at the end hangs on meshGenerator: a
 * null pointer ends the run with the folder, anything else sends the cut-out on and ends with a
 * checked GLB file. The caller can tell the two outcomes apart only by the returned path.
 */
#include "pipeline/NodletPipeline.hpp"

#include "pipeline/BackgroundRemover.hpp"
#include "pipeline/FalMeshGenerator.hpp"
#include "pipeline/MeshyMeshGenerator.hpp"
#include "pipeline/ModelFolders.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Files.hpp"
#include "platform/Installation.hpp"
#include "scene/ModelLoader.hpp"

#include <cstring>
#include <filesystem>

namespace nodlet {

namespace {

namespace fs = std::filesystem;

// The photo's own extension as written, without the dot; "" when it has none.
std::string extensionAsWritten(const std::string& photo) {
    // The standard library counts the dot as part of the extension, so "cat.JPG" yields ".JPG" and
    // then "JPG". A name such as ".jpg" counts as having no extension.
    const std::string extension = fs::path(photo).extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

// A service that reports success with a truncated or foreign file must not leave a figure that
// fails to load later: the model is opened once here, and a bad one is removed again.
void writeCheckedModel(const std::string& path, const std::vector<std::uint8_t>& model) {
    // Twelve bytes is the length of a GLB header. The size test comes first so that memcmp never
    // reads beyond a shorter reply.
    if (model.size() < 12 || std::memcmp(model.data(), "glTF", 4) != 0)
        throw MeshGenFailure::failed("the service\u2019s model is not a GLB file.");
    // The loader takes a path, so the model has to be on disk before it can be tried.
    Files::writeAtomically(path, model);
    try {
        (void)ModelLoader::loadNode(path);
    } catch (const Error& error) {
        // With an error code, remove does not throw, so a failed removal cannot replace the
        // failure reported below.
        std::error_code ignored;
        fs::remove(path, ignored);
        throw MeshGenFailure::failed(std::string("the service\u2019s model can\u2019t be opened: ") +
                                     error.what());
    }
}

} // namespace

NodletPipeline::MissingKey::MissingKey() : Error("Add your OpenAI API key in Settings first.") {}

std::unique_ptr<MeshGenerator> NodletPipeline::meshGenerator() const {
    switch (settings.provider) {
    case MeshProvider::fal: {
        if (settings.falKey.empty()) return nullptr;
        const Installation installation = Installation::current();
        return std::make_unique<FalMeshGenerator>(settings.falKey, settings.falModel,
                                                  installation.falQueueBase, installation.falDisplayName,
                                                  *clock);
    }
    case MeshProvider::meshy: {
        if (settings.meshyKey.empty()) return nullptr;
        std::string base = Installation::current().meshyBase;
        // All trailing slashes go, so a base ending in "//" and one ending in none give the same
        // task address.
        while (base.ends_with('/'))
            base.pop_back();
        return std::make_unique<MeshyMeshGenerator>(settings.meshyKey, base + MeshyMeshGenerator::taskPath,
                                                    *clock);
    }
    case MeshProvider::openai:
        break;
    }
    return nullptr;
}

std::string NodletPipeline::run(const std::vector<std::string>& photos, const StageCallback& progress,
                                std::stop_token stop) const {
    const std::string key = settings.resolvedOpenAIKey();
    if (key.empty()) throw MissingKey();

    const std::string folder = ModelFolders::create();
    const std::string sources = folder + "/sources";
    progress(Stage::studying());

    for (std::size_t i = 0; i < photos.size(); ++i) {
        // The number follows the photo's position, so a skipped copy leaves a gap: if the second
        // of three fails, photo1 and photo3 remain.
        const std::string copy =
            sources + "/photo" + std::to_string(i + 1) + "." + extensionAsWritten(photos[i]);
        std::error_code skipped; // a photo that cannot be copied is still read where it lies
        fs::copy_file(photos[i], copy, fs::copy_options::none, skipped);
    }
    progress(Stage::painting());

    OpenAINodletImage image(key, settings.openAIModel, Installation::current().imageServiceBase);
    // The constructor has already set a default lookup. Assigning an empty function over it would
    // make the first lookup throw std::bad_function_call.
    if (resource) image.resource = resource;
    const std::vector<std::uint8_t> toy = image.makeNodlethead(photos, stop);
    // Stored before the cut-out, so a failure there still leaves the service's picture in the
    // folder.
    Files::writeAtomically(sources + "/toy.png", toy);

    const std::unique_ptr<MeshGenerator> generator = meshGenerator();
    if (!generator) {
        progress(Stage::sculpting());
        Files::writeAtomically(folder + "/front.png", BackgroundRemover::cutout(toy, cutoutMargin));
        progress(Stage::finishing());
        return folder;
    }

    const std::vector<std::uint8_t> front = BackgroundRemover::cutout(toy, cutoutMargin);
    Files::writeAtomically(folder + "/front.png", front);
    progress(Stage::sculpting(0.0));
    // The lambda holds progress by reference, so it must not be called after run has returned.
    const std::vector<std::uint8_t> model = generator->generateGLB(
        front, [&progress](std::optional<double> fraction) { progress(Stage::sculpting(fraction)); }, stop);
    progress(Stage::finishing());
    const std::string modelFile = folder + "/nodlet.glb";
    writeCheckedModel(modelFile, model);
    return modelFile;
}

} // namespace nodlet
