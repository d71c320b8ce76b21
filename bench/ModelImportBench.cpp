// A figure as the 3D services deliver it: a 200,000-triangle GLB with a 2048 x 2048 texture, once as PNG
// and once as JPEG. Prints the best of 9 runs of each phase in milliseconds (the
// machine is shared; the best run is the one least disturbed): the texture decode alone (the part
// that is the codecs' work), the load (tinygltf, conversion and that decode), the merge, and the rig
// (which merges again). The goal: load plus rig within 1.2 x the texture decode, that is, our own code
// adds less than a fifth. Then the same figure with its mesh Draco-compressed (quantised as glTF
// tools do by default), whose load may cost at most 1.5 x the plain one's.
#include "platform/ImageCodec.hpp"
#include "scene/MeshMerger.hpp"
#include "scene/ModelLoader.hpp"
#include "scene/NodletRig.hpp"
#include "support/GltfBuilder.hpp"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace nodlet;

namespace {

constexpr int columns = 400, rows = 250; // 400 × 250 quads: 200,000 triangles
constexpr int side = 2048;
constexpr int runs = 9;

struct Mesh {
    std::vector<float> positions, normals, uv;
    std::vector<std::uint32_t> indices;
};

// A lathe figure: a body, a narrower neck and a head, textured by its angle and height.
Mesh lathe() {
    Mesh m;
    auto& positions = m.positions;
    auto& normals = m.normals;
    auto& uv = m.uv;
    for (int r = 0; r <= rows; ++r) {
        const float t = float(r) / float(rows);
        const float radius = 0.3f + 0.15f * std::cos(t * 9.0f);
        for (int c = 0; c <= columns; ++c) {
            const float a = 6.2831853f * float(c) / float(columns);
            positions.insert(positions.end(), {radius * std::cos(a), t * 2.0f, radius * std::sin(a)});
            normals.insert(normals.end(), {std::cos(a), 0.0f, std::sin(a)});
            uv.insert(uv.end(), {float(c) / float(columns), 1.0f - t});
        }
    }
    auto& indices = m.indices;
    indices.reserve(std::size_t(columns) * rows * 6);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const std::uint32_t i = std::uint32_t(r * (columns + 1) + c), up = i + columns + 1;
            indices.insert(indices.end(), {i, up, i + 1, i + 1, up, up + 1});
        }
    return m;
}

test::GltfBuilder figure(const std::vector<std::uint8_t>& texture, const std::string& mime) {
    const Mesh m = lathe();
    test::GltfBuilder b;
    nlohmann::json p;
    p["attributes"]["POSITION"] = b.addFloats(m.positions, "VEC3");
    p["attributes"]["NORMAL"] = b.addFloats(m.normals, "VEC3");
    p["attributes"]["TEXCOORD_0"] = b.addFloats(m.uv, "VEC2");
    p["indices"] = b.addIndices32(m.indices);
    const int tex = b.addImageTexture(texture, mime);
    b.add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", tex}}}}}});
    p["material"] = 0;
    b.add("meshes", {{"primitives", {p}}});
    b.add("nodes", {{"name", "Figure"}, {"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    return b;
}

// The figure with its mesh in one Draco buffer, quantised as gltf-pipeline does by default (positions
// 11 bits, normals 8, texture coordinates 10; compression level 7).
std::vector<std::uint8_t> dracoFigure(const std::vector<std::uint8_t>& texture, const std::string& mime) {
    const Mesh m = lathe();
    const std::size_t n = m.positions.size() / 3;
    draco::Mesh mesh;
    mesh.set_num_points(std::uint32_t(n));
    const auto add = [&](draco::GeometryAttribute::Type type, const std::vector<float>& values, int k) {
        draco::GeometryAttribute a;
        a.Init(type, nullptr, std::int8_t(k), draco::DT_FLOAT32, false, std::int64_t(4 * k), 0);
        const int id = mesh.AddAttribute(a, true, std::uint32_t(n));
        for (std::size_t i = 0; i < n; ++i)
            mesh.attribute(id)->SetAttributeValue(draco::AttributeValueIndex(std::uint32_t(i)),
                                                  &values[i * std::size_t(k)]);
        return int(mesh.attribute(id)->unique_id());
    };
    const int position = add(draco::GeometryAttribute::POSITION, m.positions, 3);
    const int normal = add(draco::GeometryAttribute::NORMAL, m.normals, 3);
    const int uv = add(draco::GeometryAttribute::TEX_COORD, m.uv, 2);
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3)
        mesh.AddFace({draco::PointIndex(m.indices[t]), draco::PointIndex(m.indices[t + 1]),
                      draco::PointIndex(m.indices[t + 2])});
    draco::Encoder encoder;
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, 11);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, 8);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, 10);
    encoder.SetSpeedOptions(3, 3);
    draco::EncoderBuffer encoded;
    if (!encoder.EncodeMeshToBuffer(mesh, &encoded).ok()) throw std::runtime_error("Draco encoding failed");

    test::GltfBuilder b;
    const int view = b.addView(encoded.data(), encoded.size());
    nlohmann::json p;
    const auto accessor = [&](const char* type, std::size_t count, int componentType) {
        return b.add("accessors", {{"componentType", componentType}, {"count", count}, {"type", type}});
    };
    p["attributes"]["POSITION"] = accessor("VEC3", n, 5126);
    p["attributes"]["NORMAL"] = accessor("VEC3", n, 5126);
    p["attributes"]["TEXCOORD_0"] = accessor("VEC2", n, 5126);
    p["indices"] = accessor("SCALAR", m.indices.size(), 5125);
    p["extensions"]["KHR_draco_mesh_compression"] = {
        {"bufferView", view},
        {"attributes", {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}}};
    const int tex = b.addImageTexture(texture, mime);
    b.add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", tex}}}}}});
    p["material"] = 0;
    b.add("meshes", {{"primitives", {p}}});
    b.add("nodes", {{"name", "Figure"}, {"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    b.json["extensionsUsed"] = b.json["extensionsRequired"] = {"KHR_draco_mesh_compression"};
    return b.glb();
}

// Photographic enough that neither codec has it easy: smooth shading plus fine noise.
Image paint() {
    std::vector<std::uint8_t> px(std::size_t(side) * side * 4);
    std::uint32_t seed = 12345;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28) - 8;
            std::uint8_t* p = &px[(std::size_t(y) * side + std::size_t(x)) * 4];
            p[0] = std::uint8_t(std::clamp(128 + int(100.0f * std::sin(float(x) * 0.01f)) + noise, 0, 255));
            p[1] = std::uint8_t(std::clamp(128 + int(100.0f * std::cos(float(y) * 0.013f)) + noise, 0, 255));
            p[2] = std::uint8_t(std::clamp((x ^ y) & 255, 0, 255));
            p[3] = 255;
        }
    return Image(side, side, std::move(px));
}

double best(const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms.front();
}

double measure(const char* name, const std::string& path, const std::vector<std::uint8_t>& texture) {
    const double decode = best([&] { (void)ImageCodec::decode(texture); });
    std::shared_ptr<Node> root;
    const double load = best([&] { root = ModelLoader::loadNode(path); });
    std::size_t triangles = 0;
    const double merge = best([&] {
        const auto r = MeshMerger::merge(*root);
        triangles = r ? r->geometry->elements[0].indices32().size() / 3 : 0;
    });
    const double rig = best([&] { NodletRig rigged(*root); });
    const double total = load + rig;
    std::printf("%s (%zu triangles, %.1f MB file)\n", name, triangles,
                double(std::filesystem::file_size(path)) / 1e6);
    std::printf("  texture decode alone  %8.1f ms\n", decode);
    std::printf("  load (incl. decode)   %8.1f ms\n", load);
    std::printf("  merge                 %8.1f ms\n", merge);
    std::printf("  rig (incl. its merge) %8.1f ms\n", rig);
    std::printf("  load + rig            %8.1f ms = %.2f x the decode (goal <= 1.20); our own code %.1f ms\n",
                total, total / decode, total - decode);
    return load;
}

} // namespace

// `--keep DIR` leaves the two GLBs in DIR, for bench/compare-f3d.sh to render.
int main(int argc, char** argv) {
    const bool keep = argc == 3 && std::string(argv[1]) == "--keep";
    const auto dir =
        keep ? std::filesystem::path(argv[2])
             : std::filesystem::temp_directory_path() / ("nodlet-model-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Image texture = paint();
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"PNG", ImageCodec::encodePng(texture)},
        {"JPEG", ImageCodec::encodeJpeg(texture, 90)},
    };
    const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& glb) {
        const std::string path = (dir / (name + ".glb")).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));
        return path;
    };
    double plainJpeg = 0.0;
    for (const auto& [name, bytes] : cases) {
        const std::string mime = std::string(name) == "PNG" ? "image/png" : "image/jpeg";
        plainJpeg = measure(name, write(name, figure(bytes, mime).glb()), bytes);
    }
    const auto& jpeg = cases[1].second;
    const double draco = measure("Draco, JPEG", write("Draco", dracoFigure(jpeg, "image/jpeg")), jpeg);
    std::printf("Draco load %.1f ms = %.2f x the plain JPEG figure's %.1f ms (goal <= 1.5)\n", draco,
                draco / plainJpeg, plainJpeg);
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
}
