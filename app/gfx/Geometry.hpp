#pragma once
// Mesh data as typed vertex sources and index elements. Sources and elements keep the raw layout a model
// file gave them (component kind, width, stride, offset), because the merge decodes them itself; the
// renderer draws merged geometry: 32-bit float sources and 32-bit triangle lists.
#include "gfx/Material.hpp"

#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nodlet {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

enum class Semantic { vertex, normal, texcoord, color };

struct GeometrySource {
    Semantic semantic = Semantic::vertex;
    int vectorCount = 0;
    int componentsPerVector = 0;
    int bytesPerComponent = 4;
    bool floatComponents = true;
    int dataOffset = 0;
    int dataStride = 0; // bytes from one vector to the next
    SharedBytes data;

    /// Packed 32-bit floats, `components` a vector.
    static GeometrySource floats(Semantic semantic, const std::vector<float>& values, int components);
    /// The source's vectors as floats when it is packed 32-bit float data; empty otherwise.
    std::vector<float> packedFloats() const;
};

enum class PrimitiveType { triangles, triangleStrip, line, point, polygon };

struct GeometryElement {
    PrimitiveType primitiveType = PrimitiveType::triangles;
    int primitiveCount = 0;
    int bytesPerIndex = 4;
    SharedBytes data;
    /// (location, length) in primitives; absent stands for the platform's "not found" location.
    std::optional<std::pair<long, long>> primitiveRange;

    static GeometryElement triangles(const std::vector<std::uint32_t>& indices);
    /// Every index of a 32-bit element; empty for other widths.
    std::vector<std::uint32_t> indices32() const;
};

/// Shader text the renderer splices into every program that draws a geometry (GLSL 330 chunks).
/// `geometry` runs per vertex in model units before the node transform, reading and writing
/// `_geometry.position` (vec4) and `_geometry.normal` (vec3); `fragment` runs after lighting, reading
/// `_surface.normal`, `_surface.view`, `_surface.position` (view space) and `u_time`, and writing
/// `_output.color` (premultiplied vec4). Uniforms named in `uniforms` are declared by the renderer.
struct ShaderModifiers {
    std::string geometry;
    std::string fragment;
};

using UniformValue = std::variant<float, glm::mat4>;

/// A coarser copy of a geometry's elements (the same count, in the same order, over the same sources)
/// whose surface lies within `error` of the full one, model units. The renderer draws the coarsest
/// level whose error shows as less than a fraction of a pixel; everything else (the hit test, bounds)
/// reads the full elements.
struct DetailLevel {
    float error = 0.0f;
    std::vector<GeometryElement> elements;
};

struct Geometry {
    std::vector<GeometrySource> sources;
    std::vector<GeometryElement> elements;
    /// Coarser copies of `elements`, finest first (see DetailLevel); a sibling has none.
    std::vector<DetailLevel> detailLevels;
    std::vector<std::shared_ptr<Material>> materials;
    ShaderModifiers shaderModifiers;
    std::map<std::string, UniformValue> uniforms;
    /// The box a model file stated for this mesh, when it stated one; else the box of the vertex source.
    std::optional<std::pair<glm::vec3, glm::vec3>> statedBoundingBox;
    /// Owned by the renderer (GPU buffers); siblings made by sibling() share the source data, so the
    /// renderer keys its uploads by the data pointers, not by this field alone.
    mutable std::shared_ptr<void> rendererData;

    /// First source of a semantic, or null.
    const GeometrySource* source(Semantic semantic) const;
    /// The bounding box as the scene framework reports it: the stated box, else min/max of the decoded
    /// vertex source (zero box when there is none).
    std::pair<glm::vec3, glm::vec3> boundingBox() const;
    /// A geometry drawing the same sources and elements with copies of the materials and no shader
    /// modifiers or uniforms of its own.
    std::shared_ptr<Geometry> sibling() const;

    void setUniform(const std::string& name, UniformValue value) { uniforms[name] = value; }
};

} // namespace nodlet
