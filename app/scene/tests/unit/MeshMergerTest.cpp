/*
 * Checks how a tree of nodes becomes a single geometry, from the lowest step up. First come
 * decoding of vertex data of different widths into floats, expansion of index data into triangle
 * lists, and the matrix that maps decoded positions onto a stated box. The merge tests then build
 * small node trees and check what these steps yield together: transformed positions, shifted
 * indices, filled-in attributes and one material per element. Many inputs state counts, ranges or
 * offsets that their data cannot satisfy, because such input must lead to padding or dropped
 * triangles and not to reads outside the data.
 */
#include "scene/MeshMerger.hpp"

#include <cmath>
#include <cstring>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <limits>

using namespace nodlet;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// Copies the values into a shared byte buffer, which then owns them. An empty list gives an
// existing buffer of size 0; the copy is skipped because an empty vector may have a null data
// pointer, which memcpy does not allow even for 0 bytes.
template <typename T> SharedBytes bytesOf(const std::vector<T>& values) {
    auto b = std::make_shared<Bytes>(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(b->data(), values.data(), b->size());
    return b;
}

// Builds a source whose description is independent of its data. The vector count is taken as given
// and not derived from the values, so a case can claim more vectors than there are bytes.
template <typename T>
GeometrySource rawSource(Semantic semantic, const std::vector<T>& values, int components, bool isFloat,
                         int vectorCount, int stride = 0, int offset = 0) {
    GeometrySource s;
    s.semantic = semantic;
    s.componentsPerVector = components;
    s.bytesPerComponent = int(sizeof(T));
    s.floatComponents = isFloat;
    s.vectorCount = vectorCount;
    // Stride and offset are in bytes. A stride of 0 stands for tightly packed vectors, so 3 floats
    // give 12.
    s.dataStride = stride ? stride : components * int(sizeof(T));
    s.dataOffset = offset;
    s.data = bytesOf(values);
    return s;
}

// The primitive count is likewise stated and not worked out from the indices, so it can be larger
// or smaller than the data allows.
template <typename T> GeometryElement element(PrimitiveType type, int count, const std::vector<T>& indices) {
    GeometryElement e;
    e.primitiveType = type;
    e.primitiveCount = count;
    e.bytesPerIndex = int(sizeof(T));
    e.data = bytesOf(indices);
    return e;
}

// A geometry of `n` vertices along x (0, 1, 2, ...) at y = z = 0, one triangle list over them.
std::shared_ptr<Geometry> strip(int n, std::vector<std::uint32_t> indices) {
    auto g = std::make_shared<Geometry>();
    std::vector<float> p;
    // The y value alternates between 0 and 1 with the index, so vertex 1 is at (1, 1, 0) and three
    // neighbouring vertices span a real triangle. Expected positions further down depend on this.
    for (int i = 0; i < n; ++i)
        p.insert(p.end(), {float(i), float(i % 2), 0.0f});
    g->sources.push_back(GeometrySource::floats(Semantic::vertex, p, 3));
    g->elements.push_back(GeometryElement::triangles(indices));
    return g;
}

std::shared_ptr<Node> nodeWith(std::shared_ptr<Geometry> g, std::string name = {}) {
    auto n = Node::make(std::move(name));
    n->geometry = std::move(g);
    return n;
}

// Compares bits, so 0.0 and -0.0 differ, which == would not notice. NaN is handled first because
// its bits can vary and it is never equal to itself; here two NaNs count as the same.
bool sameFloat(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectFloats(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    // The sizes must agree before the loop indexes both lists. A failure here leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(sameFloat(got[i], want[i]))
            << what << " [" << i << "] got " << got[i] << " want " << want[i];
}

std::vector<float> sourceFloats(const Geometry& g, Semantic s) {
    const GeometrySource* src = g.source(s);
    // A missing source gives an empty list, so a size check in the test fails where a null pointer
    // would have crashed it.
    return src ? src->packedFloats() : std::vector<float>{};
}

std::vector<std::uint32_t> allIndices(const Geometry& g) {
    std::vector<std::uint32_t> out;
    for (const auto& e : g.elements) {
        const auto i = e.indices32();
        out.insert(out.end(), i.begin(), i.end());
    }
    return out;
}

} // namespace

// ---- read ---------------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    GeometrySource source;
    int components;
    float pad;
    std::vector<float> want;
};

TEST(MeshMergerRead, DecodesEveryComponentKindAndPadsWhatIsMissing) {
    // The values sit at the edges of the half format. 0x0001 is the smallest subnormal, 2^-24,
    // 0x03ff the largest, and 0x7bff the largest finite value, 65504. For 0x3555 the exponent bits
    // give 2^-2 and the fraction 341 / 1024, so the result is 0.25 * 1.33301 = 0.33325.
    const std::vector<std::uint16_t> halves = {0x0000, 0x8000, 0x0001, 0x03ff, 0x3c00, 0xc000,
                                               0x7bff, 0x7c00, 0xfc00, 0x7e00, 0x3555};
    auto threeByteFloats =
        rawSource(Semantic::vertex, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, 1, true, 2, 3);
    // The stride of 3 keeps both vectors inside the 6 bytes. The padding expected for this source
    // is thus due to the width of 3, not to a lack of data.
    threeByteFloats.bytesPerComponent = 3;
    // Padding is decided for each component and not for the vector as a whole. With 16 bytes and a
    // stride of 12 the second vector still yields its first float, 4, and only the other two are
    // filled. With an offset of -4 the first component lies before the data and is padded, while
    // the second starts at byte 0 and reads 1.
    const std::vector<ReadCase> cases = {
        {"half: zeros, subnormals, normals, max, infinities, NaN",
         rawSource(Semantic::vertex, halves, 1, true, int(halves.size())),
         1,
         0.0f,
         {0.0f, -0.0f, std::ldexp(1.0f, -24), std::ldexp(1023.0f, -24), 1.0f, -2.0f, 65504.0f, inf, -inf,
          qnan, 0.333251953125f}},
        {"float as stored",
         rawSource(Semantic::vertex, std::vector<float>{1.5f, -0.0f, 3e38f}, 3, true, 1),
         3,
         0.0f,
         {1.5f, -0.0f, 3e38f}},
        {"double rounded to float",
         rawSource(Semantic::vertex, std::vector<double>{0.1, -2.5, 1e300}, 3, true, 1),
         3,
         0.0f,
         {0.1f, -2.5f, inf}},
        {"u8 over 255",
         rawSource(Semantic::color, std::vector<std::uint8_t>{0, 51, 255, 128}, 4, false, 1),
         4,
         0.0f,
         {0.0f, 51.0f / 255.0f, 1.0f, 128.0f / 255.0f}},
        {"u16 over 65535",
         rawSource(Semantic::texcoord, std::vector<std::uint16_t>{0, 65535, 32768}, 3, false, 1),
         3,
         0.0f,
         {0.0f, 1.0f, 32768.0f / 65535.0f}},
        {"u32 unscaled",
         rawSource(Semantic::vertex, std::vector<std::uint32_t>{7, 4000000000u}, 2, false, 1),
         2,
         0.0f,
         {7.0f, 4000000000.0f}},
        {"fewer components than asked pad with pad",
         rawSource(Semantic::color, std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.0f}, 3, true, 2),
         4,
         1.0f,
         {0.2f, 0.4f, 0.6f, 1.0f, 0.8f, 1.0f, 0.0f, 1.0f}},
        {"more components than asked are cut",
         rawSource(Semantic::texcoord, std::vector<float>{1, 2, 3, 4, 5, 6}, 3, true, 2),
         2,
         0.0f,
         {1, 2, 4, 5}},
        {"interleaved stride picks every other pair",
         rawSource(Semantic::texcoord, std::vector<float>{1, 2, 9, 9, 3, 4, 9, 9}, 2, true, 2, 16),
         2,
         0.0f,
         {1, 2, 3, 4}},
        {"stride running past the data pads the last vector",
         rawSource(Semantic::vertex, std::vector<float>{1, 2, 3, 4}, 3, true, 2, 12),
         3,
         0.0f,
         {1, 2, 3, 4, 0, 0}},
        {"offset running past the data pads",
         rawSource(Semantic::vertex, std::vector<float>{1, 2}, 2, true, 1, 8, 4),
         2,
         -1.0f,
         {2, -1.0f}},
        {"vectors beyond the data are all pad",
         rawSource(Semantic::vertex, std::vector<float>{5}, 1, true, 3),
         1,
         7.0f,
         {5, 7, 7}},
        {"negative offset pads",
         rawSource(Semantic::vertex, std::vector<float>{1, 2}, 2, true, 1, 8, -4),
         2,
         0.0f,
         {0.0f, 1.0f}},
        {"a width the table lacks is pad, never read", threeByteFloats, 1, 9.0f, {9.0f, 9.0f}},
    };
    for (const auto& c : cases)
        expectFloats(MeshMerger::read(c.source, c.components, c.pad), c.want, c.name);
    // Signed zero survives the half conversion.
    EXPECT_TRUE(std::signbit(MeshMerger::read(cases[0].source, 1, 0.0f)[1]));
}

TEST(MeshMergerRead, NoDataIsAllPad) {
    GeometrySource s;
    s.vectorCount = 2;
    s.componentsPerVector = 3;
    // The stated count still sets the length of the result: 2 vectors of 2 components make 4
    // values.
    expectFloats(MeshMerger::read(s, 2, 0.5f), {0.5f, 0.5f, 0.5f, 0.5f}, "no data");
}

// ---- triangleIndices ------------------------------------------------------------------------------------

struct IndexCase {
    const char* name;
    GeometryElement element;
    std::vector<std::uint32_t> want;
};

TEST(MeshMergerTriangleIndices, EveryPrimitiveKind) {
    auto ranged = element<std::uint32_t>(PrimitiveType::triangles, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // The range is a start and a length in primitives, not in indices. Start 1 and length 2 skip
    // three indices and keep the next six.
    ranged.primitiveRange = std::make_pair(1L, 2L);
    auto rangePastEnd = element<std::uint32_t>(PrimitiveType::triangles, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    // There are nine indices, but the count of 2 admits only the first six. The range applies to
    // that shortened list, so one triangle is left and not two.
    rangePastEnd.primitiveRange = std::make_pair(1L, 1000L);
    auto emptyRange = element<std::uint32_t>(PrimitiveType::triangles, 2, {0, 1, 2, 3, 4, 5});
    emptyRange.primitiveRange = std::make_pair(0L, 0L);
    auto hugeRange = element<std::uint32_t>(PrimitiveType::triangles, 2, {0, 1, 2, 3, 4, 5});
    // Start plus length still fits into a long here, but either of them times 3 does not. The
    // range has to be clamped before it is turned into index positions.
    hugeRange.primitiveRange =
        std::make_pair(std::numeric_limits<long>::max() / 2, std::numeric_limits<long>::max() / 2);
    // The nine bytes are enough for three indices of 3 bytes, so the empty result is due to the
    // width alone.
    auto oddWidth = element<std::uint8_t>(PrimitiveType::triangles, 1, {0, 0, 0, 1, 0, 0, 2, 0, 0});
    oddWidth.bytesPerIndex = 3;
    auto noWidth = element<std::uint8_t>(PrimitiveType::triangles, 1, {0, 1, 2});
    // The number of indices is the byte count divided by the width, so a width of 0 must be sorted
    // out before that division.
    noWidth.bytesPerIndex = 0;

    // Polygon data starts with one corner count per polygon, followed by all the corners. 4, 3 |
    // 0, 1, 2, 3 | 4, 5, 6 is thus a quad, fanned out from corner 0 into two triangles, and one
    // triangle. In a strip each second triangle has its first two corners swapped, so 0, 1, 2, 3
    // gives (0, 1, 2) and (2, 1, 3) and both face the same way.
    const std::vector<IndexCase> cases = {
        {"triangles u8", element<std::uint8_t>(PrimitiveType::triangles, 1, {3, 2, 1}), {3, 2, 1}},
        {"triangles u16", element<std::uint16_t>(PrimitiveType::triangles, 1, {65535, 0, 7}), {65535, 0, 7}},
        {"triangles cut to the primitive count",
         element<std::uint32_t>(PrimitiveType::triangles, 1, {0, 1, 2, 3, 4, 5}),
         {0, 1, 2}},
        {"fewer indices than the count keeps whole triangles",
         element<std::uint32_t>(PrimitiveType::triangles, 3, {0, 1, 2, 3, 4}),
         {0, 1, 2}},
        {"range location 1 length 2 keeps the second and third", ranged, {3, 4, 5, 6, 7, 8}},
        {"range clamped to the counted list", rangePastEnd, {3, 4, 5}},
        {"zero-length range means no range", emptyRange, {0, 1, 2, 3, 4, 5}},
        {"huge range clamps, never wraps", hugeRange, {}},
        {"strip alternates winding",
         element<std::uint16_t>(PrimitiveType::triangleStrip, 2, {0, 1, 2, 3}),
         {0, 1, 2, 2, 1, 3}},
        {"strip skips degenerate triangles",
         element<std::uint16_t>(PrimitiveType::triangleStrip, 2, {0, 1, 1, 2}),
         {}},
        {"strip too short", element<std::uint16_t>(PrimitiveType::triangleStrip, 0, {0, 1}), {}},
        {"polygons as fans",
         element<std::uint8_t>(PrimitiveType::polygon, 2, {4, 3, 0, 1, 2, 3, 4, 5, 6}),
         {0, 1, 2, 0, 2, 3, 4, 5, 6}},
        {"2-corner polygon skipped, next starts 2 further",
         element<std::uint8_t>(PrimitiveType::polygon, 2, {2, 3, 9, 9, 4, 5, 6}),
         {4, 5, 6}},
        {"polygon running past the data", element<std::uint8_t>(PrimitiveType::polygon, 1, {5, 0, 1, 2}), {}},
        {"polygon count as large as the data",
         element<std::uint8_t>(PrimitiveType::polygon, 3, {3, 3, 3}),
         {}},
        {"polygon count 0", element<std::uint8_t>(PrimitiveType::polygon, 0, {3, 0, 1, 2}), {}},
        {"huge corner count", element<std::uint32_t>(PrimitiveType::polygon, 1, {0xffffffffu, 0, 1, 2}), {}},
        {"lines", element<std::uint16_t>(PrimitiveType::line, 2, {0, 1, 1, 2}), {}},
        {"points", element<std::uint16_t>(PrimitiveType::point, 3, {0, 1, 2}), {}},
        {"3-byte indices are not decoded", oddWidth, {}},
        {"0-byte indices", noWidth, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeshMerger::triangleIndices(c.element), c.want) << c.name;
}

// ---- parametricFix ----------------------------------------------------------------------------------

TEST(MeshMergerParametricFix, MapsOntoTheStatedBoxOnlyWhereItDisagrees) {
    Geometry g;
    g.statedBoundingBox = std::make_pair(glm::vec3(-1.0f, 0.0f, 5.0f), glm::vec3(1.0f, 1.0f, 5.0f));
    // x spans 0..1 against -1..1 (scaled and moved), y agrees, z is flat (left alone).
    const std::vector<float> raw = {0.0f, 0.0f, 5.0f, 1.0f, 1.0f, 5.0f, qnan, 0.5f, 5.0f};
    // The scale for x is the stated length over the decoded one, (1 - -1) / (1 - 0) = 2, and the
    // shift is -1 - 0 * 2 = -1. The NaN in the last vertex must not enter the x range, or the
    // result would be NaN. The flat z axis has length 0 and cannot be divided by.
    const glm::mat4 fix = MeshMerger::parametricFix(g, raw);
    EXPECT_EQ(fix[0][0], 2.0f);
    // glm stores columns first, so fix[3] holds the shift and the diagonal the scale.
    EXPECT_EQ(fix[3][0], -1.0f);
    EXPECT_EQ(fix[1][1], 1.0f);
    EXPECT_EQ(fix[3][1], 0.0f);
    EXPECT_EQ(fix[2][2], 1.0f);
    EXPECT_EQ(fix[3][2], 0.0f);

    // Within the tolerances nothing moves.
    g.statedBoundingBox = std::make_pair(glm::vec3(0.00001f, 0.0f, 5.0f), glm::vec3(1.0005f, 1.0f, 5.0f));
    EXPECT_EQ(MeshMerger::parametricFix(g, raw), glm::mat4(1.0f));
}

// ---- merge --------------------------------------------------------------------------------------------

TEST(MeshMerger, NothingToMergeGivesNoResult) {
    auto empty = Node::make();
    EXPECT_FALSE(MeshMerger::merge(*empty));

    // The geometry has vertices, so lines and points are the only reason for getting no result
    // here.
    auto lines = std::make_shared<Geometry>(*strip(3, {}));
    lines->elements = {element<std::uint16_t>(PrimitiveType::line, 1, {0, 1}),
                       element<std::uint16_t>(PrimitiveType::point, 3, {0, 1, 2})};
    auto root = nodeWith(lines);
    EXPECT_FALSE(MeshMerger::merge(*root));

    auto noVertices = std::make_shared<Geometry>();
    // The triangle is complete, but its three vectors are normals. Without a vertex source there
    // is nothing that its indices could refer to.
    noVertices->sources.push_back(GeometrySource::floats(Semantic::normal, {0, 1, 0, 0, 1, 0, 0, 1, 0}, 3));
    noVertices->elements.push_back(GeometryElement::triangles({0, 1, 2}));
    EXPECT_FALSE(MeshMerger::merge(*nodeWith(noVertices)));
}

TEST(MeshMerger, HiddenNodeIsLeftOutButItsVisibleChildIsMerged) {
    auto root = Node::make("root");
    root->position = {100, 0, 0}; // the root's own transform is not applied
    auto hidden = nodeWith(strip(3, {0, 1, 2}), "hidden");
    // Hiding stops only the node's own geometry. The walk goes on to its children, and its
    // transform still applies to them.
    hidden->hidden = true;
    hidden->position = {0, 10, 0};
    auto child = nodeWith(strip(3, {0, 1, 2}), "child");
    root->addChild(hidden);
    hidden->addChild(child);

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->positions.size(), 3u);
    EXPECT_EQ(r->positions[0], glm::vec3(0, 10, 0));
    EXPECT_EQ(r->positions[2], glm::vec3(2, 10, 0));
    // Vertex 1 is (1, 1, 0) before the move, so y = 11 is its own 1 plus the hidden node's 10. The
    // root's 100 in x must not appear.
    expectFloats(sourceFloats(*r->geometry, Semantic::vertex), {0, 10, 0, 1, 11, 0, 2, 10, 0},
                 "vertex source");
}

TEST(MeshMerger, SecondNodeIndicesAreOffsetAndMaterialsAreTheModelsOwn) {
    auto root = Node::make();
    auto a = strip(3, {0, 1, 2});
    auto b = strip(4, {0, 1, 2, 1, 3, 2});
    a->materials = {std::make_shared<Material>()};
    b->materials = {std::make_shared<Material>()};
    root->addChild(nodeWith(a));
    root->addChild(nodeWith(b));

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->geometry->elements.size(), 2u);
    // The first node fills vertices 0 to 2, so 3 is added to each index of the second: 0, 1, 2, 1,
    // 3, 2 becomes 3, 4, 5, 4, 6, 5.
    EXPECT_EQ(r->geometry->elements[1].indices32(), (std::vector<std::uint32_t>{3, 4, 5, 4, 6, 5}));
    EXPECT_EQ(r->geometry->elements[1].primitiveType, PrimitiveType::triangles);
    EXPECT_EQ(r->geometry->elements[1].bytesPerIndex, 4);
    ASSERT_EQ(r->geometry->materials.size(), 2u);
    // Pointers are compared: the merged geometry refers to the same material objects, so a later
    // change to one shows in both places.
    EXPECT_EQ(r->geometry->materials[0], a->materials[0]);
    EXPECT_EQ(r->geometry->materials[1], b->materials[0]);
    EXPECT_EQ(r->positions.size(), 7u);
    // The strips bring only positions. The normals and texture coordinates are filled in by the
    // merge, which makes three sources.
    EXPECT_EQ(r->geometry->sources.size(), 3u) << "no colour source without colours";
    EXPECT_EQ(r->geometry->source(Semantic::texcoord)->vectorCount, 7);
}

TEST(MeshMerger, MaterialsWrapAroundAndMissingOnesAreNewDefaults) {
    auto g = strip(3, {0, 1, 2});
    g->elements = {GeometryElement::triangles({0, 1, 2}),
                   element<std::uint16_t>(PrimitiveType::line, 1, {0, 1}),
                   GeometryElement::triangles({2, 1, 0})};
    auto m0 = std::make_shared<Material>(), m1 = std::make_shared<Material>();
    g->materials = {m0, m1};
    auto bare = strip(3, {0, 1, 2});
    bare->elements.push_back(GeometryElement::triangles({1, 2, 0}));
    auto root = nodeWith(g);
    root->addChild(nodeWith(bare));

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->geometry->materials.size(), 4u);
    EXPECT_EQ(r->geometry->materials[0], m0);
    EXPECT_EQ(r->geometry->materials[1], m0) << "element 2 takes material 2 mod 2 (the line counted)";
    ASSERT_TRUE(r->geometry->materials[2] && r->geometry->materials[3]);
    EXPECT_NE(r->geometry->materials[2], r->geometry->materials[3]) << "one new default per element";
    EXPECT_NE(r->geometry->materials[2], m1);
}

TEST(MeshMerger, MismatchedAttributesFallBackToDefaults) {
    auto g = strip(4, {0, 1, 2});
    // A source whose count differs from the node's vertex count is ignored as a whole. The first
    // three vertices do not keep their normals, so all four of this node get the default.
    g->sources.push_back(GeometrySource::floats(Semantic::normal, {1, 0, 0, 1, 0, 0, 1, 0, 0}, 3)); // 3 of 4
    g->sources.push_back(GeometrySource::floats(Semantic::texcoord, {0.5f, 0.5f}, 2));              // 1 of 4
    auto colored = strip(3, {0, 1, 2});
    colored->sources.push_back(GeometrySource::floats(Semantic::color, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3));
    auto root = Node::make();
    root->addChild(nodeWith(colored));
    root->addChild(nodeWith(g));

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    const auto normals = sourceFloats(*r->geometry, Semantic::normal);
    ASSERT_EQ(normals.size(), 21u);
    // The coloured node comes first with 3 vertices, so this node's normals start at float 9 and
    // its texture coordinates at float 6.
    for (std::size_t k = 9; k < 21; k += 3)
        expectFloats({normals[k], normals[k + 1], normals[k + 2]}, {0, 1, 0}, "normal");
    const auto uv = sourceFloats(*r->geometry, Semantic::texcoord);
    expectFloats({uv.begin() + 6, uv.end()}, {0, 0, 0, 0, 0, 0, 0, 0}, "texcoords");
    const auto colors = sourceFloats(*r->geometry, Semantic::color);
    ASSERT_EQ(colors.size(), 28u);
    expectFloats({colors.begin(), colors.begin() + 12}, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1},
                 "rgb gets alpha 1");
    expectFloats({colors.begin() + 12, colors.end()}, std::vector<float>(16, 1.0f), "second node white");

    // The other way round: the uncoloured node before is white too.
    auto later = Node::make();
    // When the walk reaches the coloured node, 4 vertices without colour are already in. They have
    // to be filled with white afterwards, or the colours would belong to the wrong vertices.
    later->addChild(nodeWith(strip(4, {0, 1, 2})));
    later->addChild(nodeWith(colored));
    const auto r2 = MeshMerger::merge(*later);
    ASSERT_TRUE(r2);
    const auto colors2 = sourceFloats(*r2->geometry, Semantic::color);
    ASSERT_EQ(colors2.size(), 28u);
    expectFloats({colors2.begin(), colors2.begin() + 16}, std::vector<float>(16, 1.0f), "first node white");
    expectFloats({colors2.begin() + 16, colors2.begin() + 20}, {1, 0, 0, 1}, "then the colours");
}

TEST(MeshMerger, NormalsGoThroughTheInverseTransposeAndAreNormalised) {
    auto g = strip(3, {0, 1, 2});
    const float s = std::sqrt(0.5f);
    // The second normal has length 0 and the third an infinite part. Neither can be brought to
    // length 1, so both fall back to (0, 1, 0).
    g->sources.push_back(GeometrySource::floats(Semantic::normal, {s, s, 0, 0, 0, 0, 1, inf, 0}, 3));
    auto root = Node::make();
    auto child = nodeWith(g);
    child->scale = {2.0f, 1.0f, 1.0f};
    root->addChild(child);
    // A flattening scale makes the normal matrix huge: (1, 1e20, 0) becomes (1, inf, 0), which
    // normalises to (0, NaN, 0) with a finite x.
    auto flat = strip(3, {0, 1, 2});
    flat->sources.push_back(GeometrySource::floats(Semantic::normal, {1, 1e20f, 0, 1, 1e20f, 0, 0, 0, 1}, 3));
    auto flattened = nodeWith(flat);
    flattened->scale = {1.0f, 1e-30f, 1.0f};
    root->addChild(flattened);

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    const auto n = sourceFloats(*r->geometry, Semantic::normal);
    ASSERT_EQ(n.size(), 18u);
    // (s, s, 0) through diag(1/2, 1, 1) is (s/2, s, 0), normalised (1, 2, 0)/sqrt(5).
    EXPECT_NEAR(n[0], 1.0f / std::sqrt(5.0f), 1e-6f);
    EXPECT_NEAR(n[1], 2.0f / std::sqrt(5.0f), 1e-6f);
    EXPECT_EQ(n[2], 0.0f);
    expectFloats({n[3], n[4], n[5]}, {0, 1, 0}, "zero normal");
    expectFloats({n[6], n[7], n[8]}, {0, 1, 0}, "infinite normal");
    // A test of x alone would let this normal through, so all parts of the normalised result have
    // to be finite.
    expectFloats({n[9], n[10], n[11]}, {0, 1, 0}, "NaN in y only");
    expectFloats({n[15], n[16], n[17]}, {0, 0, 1}, "untouched by the flattening");
    // Positions use the node's transform itself and not the one for normals, so x = 2 is doubled
    // to 4.
    EXPECT_EQ(r->positions[2], glm::vec3(4, 0, 0));
}

TEST(MeshMerger, TrianglesNamingAVertexPastTheirNodeAreDropped) {
    auto root = Node::make();
    // Index 3 lies past this node's three vertices, yet after merging it would be a valid vertex
    // of the next node. The check must therefore use the node's own count, before the shift.
    root->addChild(nodeWith(strip(3, {0, 1, 2, 0, 1, 3, 2, 1, 0})));
    root->addChild(nodeWith(strip(3, {0, 1, 7}))); // nothing left: no element, no material
    root->addChild(nodeWith(strip(3, {2, 1, 0})));

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->geometry->elements.size(), 2u);
    EXPECT_EQ(r->geometry->elements[0].indices32(), (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0}));
    // The second node leaves no element, but its three vertices are still in the list. The third
    // node therefore starts at 6, and 2, 1, 0 becomes 8, 7, 6.
    EXPECT_EQ(r->geometry->elements[1].indices32(), (std::vector<std::uint32_t>{8, 7, 6}));
    EXPECT_EQ(r->geometry->materials.size(), 2u);
    for (std::uint32_t i : allIndices(*r->geometry))
        EXPECT_LT(i, r->positions.size());
}

TEST(MeshMerger, TrianglesWithANonFiniteCornerAreDroppedAndTheVertexKept) {
    const float inf = std::numeric_limits<float>::infinity();
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(
        Semantic::vertex, {0, 0, 0, 1, 0, 0, 0, 1, 0, inf, 1, 0, 1, std::nanf(""), 0}, 3));
    // Vertex 3 has an infinite x and vertex 4 a NaN in y, and each is used by one triangle. Only
    // the first triangle has three finite corners.
    g->elements.push_back(GeometryElement::triangles({0, 1, 2, 1, 3, 2, 4, 1, 2}));
    auto root = Node::make();
    root->addChild(nodeWith(g));

    const auto r = MeshMerger::merge(*root);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->positions.size(), 5u) << "every vertex keeps its place";
    EXPECT_EQ(r->geometry->elements.at(0).indices32(), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(MeshMerger, IntegerPositionsAreMappedOntoTheReportedBox) {
    auto g = std::make_shared<Geometry>();
    // Whole-number components of 16 bits are read as 0 to 1, so the decoded box runs from 0 to 1
    // in x and y. Mapping it onto -1 to 1 takes a scale of 2 and a shift of -1: 0 becomes -1 and 1
    // stays 1.
    g->sources.push_back(rawSource(
        Semantic::vertex, std::vector<std::uint16_t>{0, 0, 0, 65535, 65535, 0, 0, 65535, 0}, 3, false, 3));
    g->elements.push_back(GeometryElement::triangles({0, 1, 2}));
    g->statedBoundingBox = std::make_pair(glm::vec3(-1.0f, -1.0f, 0.0f), glm::vec3(1.0f, 1.0f, 0.0f));
    // The node is a temporary that is gone after this statement, so the result must not depend on
    // it.
    const auto r = MeshMerger::merge(*nodeWith(g));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->positions[0], glm::vec3(-1, -1, 0));
    EXPECT_EQ(r->positions[1], glm::vec3(1, 1, 0));
    EXPECT_EQ(r->positions[2], glm::vec3(-1, 1, 0));
}

TEST(MeshMerger, StripsAndPolygonsBecomeTriangleLists) {
    auto g = strip(7, {});
    g->elements = {element<std::uint16_t>(PrimitiveType::triangleStrip, 2, {0, 1, 2, 3}),
                   element<std::uint8_t>(PrimitiveType::polygon, 2, {4, 3, 0, 1, 2, 3, 4, 5, 6})};
    const auto r = MeshMerger::merge(*nodeWith(g));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->geometry->elements.size(), 2u);
    EXPECT_EQ(r->geometry->elements[0].indices32(), (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(r->geometry->elements[1].indices32(), (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
    // The count is that of the triangles made, not of the polygons given: the quad yields two and
    // the triangle one.
    EXPECT_EQ(r->geometry->elements[1].primitiveCount, 3);
}
