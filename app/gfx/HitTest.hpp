#pragma once
// CPU hit testing against the meshes as stored (shader bends are not applied), through the same camera
// maths as the renderer. Each geometry's triangles are put in a bounding-volume hierarchy on the first
// hit test and kept (shared by geometries drawing the same sources and elements).
#include "gfx/Node.hpp"
#include "gfx/Projection.hpp"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>

namespace nodlet {

struct HitTestResult {
    std::shared_ptr<Node> node;
    glm::vec3 localCoordinates{0.0f}; // in the hit node's own space
    glm::vec3 worldCoordinates{0.0f};
    glm::vec3 localNormal{0.0f};        // the triangle's face normal, node space, unit length
    glm::vec2 textureCoordinates{0.0f}; // set 0, interpolated; (0, 0) when the mesh has none
    int geometryIndex = 0;              // element (and material) index
    int faceIndex = 0;                  // triangle within the element
    float distance = 0.0f;              // along the ray, world units
};

namespace HitTest {

/// The closest triangle under `viewPoint` (view coordinates, origin bottom left, y up, the units of
/// `viewSize`) among `root` and its descendants, seen from `pointOfView`. Hidden nodes (and everything
/// below them) are skipped, and so are back faces of materials that are not double-sided. None when
/// nothing is hit.
std::optional<HitTestResult> closest(const Node& pointOfView, glm::vec2 viewPoint, glm::vec2 viewSize,
                                     const std::shared_ptr<Node>& root);
/// The same for a world ray.
std::optional<HitTestResult> closest(const Ray& ray, const std::shared_ptr<Node>& root);

} // namespace HitTest

} // namespace nodlet
