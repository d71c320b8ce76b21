#pragma once
// Flattens a node tree into one triangle geometry in the root's space, one element and one material per
// source element, plus the merged vertex positions that the rig measures.
#include "gfx/Node.hpp"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <vector>

namespace nodlet::MeshMerger {

struct Result {
    std::shared_ptr<Geometry> geometry;
    std::vector<glm::vec3> positions;
};

/// Nothing when the tree holds no visible geometry that yields a triangle. Never throws.
std::optional<Result> merge(Node& root);

// Exposed for tests.
std::vector<float> read(const GeometrySource& source, int components, float pad);
glm::mat4 parametricFix(const Geometry& geometry, const std::vector<float>& raw);
std::vector<std::uint32_t> triangleIndices(const GeometryElement& element);

} // namespace nodlet::MeshMerger
