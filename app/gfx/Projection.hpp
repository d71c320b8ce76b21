#pragma once
// The camera maths shared by the renderer and the hit test, so that a point the user sees under the
// pointer is the point the hit test finds. View coordinates are in the caller's units (points or
// pixels, the same as the view size) with the origin at the bottom left and y up.
#include "gfx/Node.hpp"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace nodlet {

struct Ray {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f}; // unit length
};

struct Projection {
    glm::mat4 view{1.0f};       // world → eye (inverse of the point of view's world transform)
    glm::mat4 projection{1.0f}; // eye → OpenGL clip space
    glm::vec2 viewSize{1.0f};

    /// The projection of `pointOfView`'s camera (a default Camera when it carries none) for a view of
    /// `viewSize`; a size below 1 in either direction counts as 1.
    static Projection of(const Node& pointOfView, glm::vec2 viewSize);
    /// Perspective of a camera for a view of aspect width / height (vertical field of view).
    static glm::mat4 perspective(const Camera& camera, float aspect);

    /// A world point in view coordinates; z is the depth, 0 at the near plane and 1 at the far plane.
    glm::vec3 projectPoint(glm::vec3 world) const;
    /// The inverse of projectPoint.
    glm::vec3 unprojectPoint(glm::vec3 viewPoint) const;
    /// The world ray from the eye through a point of the view.
    Ray rayThrough(glm::vec2 viewPoint) const;
};

} // namespace nodlet
