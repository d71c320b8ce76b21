/*
 * Picks a figure builder from what the source path looks like and wraps the resulting node in a
 * rig. The flat builders also hand over their alpha mask and neck fraction; the sample figure and
 * loaded models give the rig only a node and the caller's override.
 */
#include "scene/RigBuilder.hpp"

#include "platform/Files.hpp"
#include "scene/CardModel.hpp"
#include "scene/Cutout.hpp"
#include "scene/ModelLoader.hpp"
#include "scene/ReliefModel.hpp"
#include "scene/SampleNodlethead.hpp"

namespace nodlet::RigBuilder {

std::shared_ptr<NodletRig> makeRig(const std::optional<std::string>& source,
                                   std::optional<float> neckOverride) {
    return makeRig(source, neckOverride, AssetLocator::defaultRoots());
}

std::shared_ptr<NodletRig> makeRig(const std::optional<std::string>& source,
                                   std::optional<float> neckOverride, const AssetLocator::Roots& roots) {
    const std::optional<std::string> path = source ? source : AssetLocator::blankModel(roots);
    if (!path) {
        auto root = SampleNodlethead::make();
        return std::make_shared<NodletRig>(*root, neckOverride);
    }
    // Tested before the extension, so a folder named "figure.png" that holds a front.png still
    // becomes a relief.
    if (Files::exists(*path + "/front.png")) {
        ReliefModel::Built relief = ReliefModel::make(*path);
        return std::make_shared<NodletRig>(*relief.node, neckOverride, std::move(relief.mask),
                                           relief.neckFraction);
    }
    const std::string extension = Files::extension(*path);
    if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "heic") {
        Cutout cutout = Cutout::load(*path, 24);
        auto node = Node::make();
        // The card takes its proportions and picture from the cut-out before the mask is moved out
        // of it below.
        node->geometry = CardModel::grid(float(cutout.width) / float(cutout.height), cutout.image);
        return std::make_shared<NodletRig>(*node, neckOverride, std::move(cutout.mask), cutout.neckFraction);
    }
    auto root = ModelLoader::loadNode(*path);
    return std::make_shared<NodletRig>(*root, neckOverride);
}

} // namespace nodlet::RigBuilder
