/*
 * Maps the engine cases to their stored texts and back; the reverse lookup uses rawValue itself,
 * so the two directions can't disagree.
 */
#include "pipeline/MeshProvider.hpp"

namespace nodlet::MeshProviders {

std::string_view rawValue(MeshProvider provider) {
    switch (provider) {
    case MeshProvider::fal:
        return "fal";
    case MeshProvider::meshy:
        return "meshy";
    case MeshProvider::openai:
        break;
    }
    return "openai";
}

std::optional<MeshProvider> fromRawValue(std::string_view text) {
    // A case left out of all would have a raw value but never be found here.
    for (const MeshProvider p : all)
        if (rawValue(p) == text) return p;
    return std::nullopt;
}

} // namespace nodlet::MeshProviders
