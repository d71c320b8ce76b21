/*
 * Turns a point-of-view node and a view size into view and projection matrices, then maps points
 * between world space and view coordinates. Projection::of builds the matrices; projectPoint runs
 * them forwards with the perspective divide, unprojectPoint runs them backwards, and rayThrough
 * unprojects one view point at two depths.
 */
#include "gfx/Projection.hpp"

#include <algorithm>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace nodlet {

glm::mat4 Projection::perspective(const Camera& camera, float aspect) {
    // The clamps keep the matrix finite: the angle stays above zero, and far stays beyond near
    // even when the camera gives them equal or swapped.
    const float fov = std::clamp(camera.fieldOfView, 0.01f, 179.0f);
    const float zNear = std::max(camera.zNear, 1e-6f);
    const float zFar = std::max(camera.zFar, zNear * 1.0001f);
    return glm::perspective(glm::radians(fov), std::max(aspect, 1e-6f), zNear, zFar);
}

Projection Projection::of(const Node& pointOfView, glm::vec2 viewSize) {
    Projection p;
    p.viewSize = glm::max(viewSize, glm::vec2(1.0f));
    p.view = glm::inverse(pointOfView.worldTransform());
    const Camera camera = pointOfView.camera ? *pointOfView.camera : Camera{};
    p.projection = perspective(camera, p.viewSize.x / p.viewSize.y);
    return p;
}

glm::vec3 Projection::projectPoint(glm::vec3 world) const {
    const glm::vec4 clip = projection * view * glm::vec4(world, 1.0f);
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    // In an 800 × 600 view, ndc (0, 0) lands on (400, 300).
    return {(ndc.x + 1.0f) * 0.5f * viewSize.x, (ndc.y + 1.0f) * 0.5f * viewSize.y, (ndc.z + 1.0f) * 0.5f};
}

glm::vec3 Projection::unprojectPoint(glm::vec3 viewPoint) const {
    const glm::vec4 ndc(viewPoint.x / viewSize.x * 2.0f - 1.0f, viewPoint.y / viewSize.y * 2.0f - 1.0f,
                        viewPoint.z * 2.0f - 1.0f, 1.0f);
    const glm::vec4 world = glm::inverse(projection * view) * ndc;
    return glm::vec3(world) / world.w;
}

Ray Projection::rayThrough(glm::vec2 viewPoint) const {
    // From the near plane, like the drawing: what the near plane clips away cannot be hit.
    Ray r;
    const glm::vec3 far = unprojectPoint({viewPoint, 1.0f});
    const glm::vec3 near = unprojectPoint({viewPoint, 0.0f});
    r.origin = near;
    r.direction = glm::normalize(far - near);
    return r;
}

} // namespace nodlet
