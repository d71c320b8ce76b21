#pragma once
// Checks a model file's text before a reader library sees it. tinygltf and assimp recurse over JSON
// and XML nesting and over Collada's node graph, so a deep or looping file overflows the stack or never
// ends, and they size their arrays by counts the file states; each check here refuses such a file with
// a clear ModelLoader::ReadError, far above what any real model needs.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nodlet::ModelScreening {

/// Nesting of JSON arrays and objects, XML elements, and Collada node instancing.
constexpr int maxNesting = 1000;
/// Triangles of a whole model: several times a detailed generated figure.
constexpr std::uint64_t maxTriangles = 2'000'000;
/// Vertices (positions) of a whole model.
constexpr std::uint64_t maxVertices = 4'000'000;
/// Materials, material switches (OBJ usemtl) and mesh parts of a whole model.
constexpr std::uint64_t maxParts = 4096;
/// Nodes of the tree once Collada's node instances are expanded.
constexpr std::uint64_t maxExpandedNodes = 100'000;

/// JSON text (a .gltf file or a GLB's JSON chunk): nesting only.
void json(std::string_view text);
/// Collada: element nesting, node instancing (no cycle, a bounded expanded tree), controllers whose
/// source leads back to themselves, and the element counts assimp reserves memory for.
void collada(std::string_view text);
/// OBJ: triangles, vertices and material switches, counted before assimp allocates any of them.
void obj(std::string_view text);

/// The error text for a model over one of the budgets.
[[noreturn]] void tooMany(const char* what, std::uint64_t count, std::uint64_t limit);

} // namespace nodlet::ModelScreening
