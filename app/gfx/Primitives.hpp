#pragma once
// Tessellated primitives in the scene framework's conventions: centred on the origin, standing along y,
// one triangle element, vertex, normal and texture-coordinate sources (u around the axis from +z toward
// +x, v from the top down), counter-clockwise front faces. Each carries one default material.
#include "gfx/Geometry.hpp"

#include <memory>

namespace nodlet::Primitives {

/// A UV sphere: `segments` around the axis and segments / 2 bands from pole to pole (at least 3 and 2).
std::shared_ptr<Geometry> sphere(float radius, int segments);
/// A capsule `height` long from cap tip to cap tip (never shorter than the two caps): a cylindrical
/// middle of `heightSegments` bands between two hemispheres of `capSegments` bands each.
std::shared_ptr<Geometry> capsule(float capRadius, float height, int radialSegments, int heightSegments,
                                  int capSegments = 12);
/// A closed cylinder: a side of `heightSegments` bands (a ring of vertices at every band edge) and two
/// flat caps.
std::shared_ptr<Geometry> cylinder(float radius, float height, int radialSegments, int heightSegments);

/// A flat rectangle in the x-y plane facing +z, texture coordinate (0, 0) at its top left.
std::shared_ptr<Geometry> plane(float width, float height);

} // namespace nodlet::Primitives
