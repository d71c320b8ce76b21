/*
 * Assembles a small standing figure from spheres, capsules and cylinders, as children of one root
 * node. The make function first mixes the materials, then calls add once per part with a new
 * geometry, a material and a placement. Parts are placed directly in the root's space, from the
 * base at y = 0 to the hair at about 0.975, facing +z, so moving one part does not carry others
 * along.
 */
#include "scene/SampleNodlethead.hpp"

#include "gfx/Primitives.hpp"

namespace nodlet::SampleNodlethead {

namespace {

constexpr float halfPi = 1.5707964f;
constexpr int sphereSegments = 64;
constexpr int capsuleRadial = 36, capsuleHeight = 8;
constexpr int cylinderRadial = 48, cylinderHeight = 8;

/// A physically based material with a colour (sRGB, opaque), a roughness and a metalness; nothing else.
std::shared_ptr<Material> paint(glm::vec3 srgb, float roughness, float metal) {
    auto m = std::make_shared<Material>();
    m->lightingModel = LightingModel::physicallyBased;
    m->diffuse = MaterialProperty::ofColor({srgb, 1.0f});
    m->roughness = MaterialProperty::ofValue(roughness);
    m->metalness = MaterialProperty::ofValue(metal);
    return m;
}

glm::vec3 grey(float white) {
    return {white, white, white};
}

void add(Node& root, std::shared_ptr<Geometry> geometry, std::shared_ptr<Material> material,
         glm::vec3 position, glm::vec3 euler = {0.0f, 0.0f, 0.0f}, glm::vec3 scale = {1.0f, 1.0f, 1.0f}) {
    // Replaces the geometry's material list, so a geometry should be passed in once only; using it
    // again would repaint the earlier part. Materials may be shared freely, and most are.
    geometry->materials = {std::move(material)};
    auto node = Node::make();
    node->geometry = std::move(geometry);
    node->position = position;
    node->scale = scale;
    node->eulerAngles = euler;
    root.addChild(node);
}

std::shared_ptr<Geometry> sphere(float r) {
    return Primitives::sphere(r, sphereSegments);
}
std::shared_ptr<Geometry> capsule(float r, float h) {
    return Primitives::capsule(r, h, capsuleRadial, capsuleHeight);
}
std::shared_ptr<Geometry> cylinder(float r, float h) {
    return Primitives::cylinder(r, h, cylinderRadial, cylinderHeight);
}

} // namespace

std::shared_ptr<Node> make() {
    auto root = Node::make();

    const auto skin = paint({0.96f, 0.78f, 0.64f}, 0.38f, 0.0f);
    const auto shirt = paint({0.93f, 0.3f, 0.24f}, 0.38f, 0.0f);
    const auto trousers = paint({0.18f, 0.24f, 0.4f}, 0.38f, 0.0f);
    const auto hair = paint({0.24f, 0.15f, 0.1f}, 0.6f, 0.0f);
    const auto eyeWhite = paint(grey(1.0f), 0.2f, 0.0f);
    const auto pupil = paint(grey(0.05f), 0.15f, 0.0f);
    const auto mouth = paint({0.55f, 0.12f, 0.12f}, 0.38f, 0.0f);
    const auto base = paint({0.12f, 0.12f, 0.14f}, 0.25f, 0.2f);
    const auto shoe = paint(grey(0.95f), 0.38f, 0.0f);
    // A function, not a material, so each cheek gets its own copy. The other materials are single
    // objects: changing skin would alter the head, hands, neck, ears and nose together.
    const auto blush = [] { return paint({1.0f, 0.6f, 0.6f}, 0.38f, 0.0f); };

    Node& r = *root;
    // Rotation comes before scale in add's parameters, so parts that are only scaled pass this
    // zero rotation.
    const glm::vec3 none{0.0f};
    add(r, cylinder(0.23f, 0.06f), base, {0.0f, 0.03f, 0.0f});
    // The quarter turn about x lays the upright capsule along z, and the shift to z = 0.025 lets
    // the toes point forwards.
    add(r, capsule(0.04f, 0.13f), shoe, {-0.06f, 0.085f, 0.025f}, {halfPi, 0.0f, 0.0f});
    add(r, capsule(0.047f, 0.24f), trousers, {-0.06f, 0.2f, 0.0f});
    add(r, capsule(0.04f, 0.13f), shoe, {0.06f, 0.085f, 0.025f}, {halfPi, 0.0f, 0.0f});
    add(r, capsule(0.047f, 0.24f), trousers, {0.06f, 0.2f, 0.0f});
    add(r, capsule(0.115f, 0.3f), shirt, {0.0f, 0.4f, 0.0f}, none, {1.0f, 1.0f, 0.78f});
    // The tilt of 0.14 radians brings the shoulder in and the wrist out. The hand below sits at x
    // = -0.155 to follow it; change the angle and the hand must move too.
    add(r, capsule(0.036f, 0.22f), shirt, {-0.135f, 0.39f, 0.0f}, {0.0f, 0.0f, -0.14f});
    add(r, sphere(0.04f), skin, {-0.155f, 0.27f, 0.01f});
    add(r, capsule(0.036f, 0.22f), shirt, {0.135f, 0.39f, 0.0f}, {0.0f, 0.0f, 0.14f});
    add(r, sphere(0.04f), skin, {0.155f, 0.27f, 0.01f});
    add(r, cylinder(0.038f, 0.08f), skin, {0.0f, 0.56f, 0.0f});
    add(r, sphere(0.2f), skin, {0.0f, 0.77f, 0.0f}, none, {1.0f, 0.95f, 0.92f});
    add(r, sphere(0.042f), skin, {-0.195f, 0.76f, -0.01f}, none, {0.6f, 1.0f, 0.9f});
    add(r, sphere(0.042f), skin, {0.195f, 0.76f, -0.01f}, none, {0.6f, 1.0f, 0.9f});
    // Wider than the head but set back and flattened: at the front it reaches z of about 0.166
    // against the head's 0.184, leaving the face clear, while behind it covers the skull.
    add(r, sphere(0.207f), hair, {0.0f, 0.805f, -0.035f}, none, {1.03f, 0.82f, 0.97f});
    // The eye's layers must each stick out a little further to be seen: the white ends at z =
    // 0.194, the pupil at 0.212 and the highlight at 0.216.
    add(r, sphere(0.042f), eyeWhite, {-0.072f, 0.775f, 0.152f});
    add(r, sphere(0.022f), pupil, {-0.072f, 0.775f, 0.19f});
    // The highlights both sit up and toward +x of their pupils: one light, not mirrored.
    add(r, sphere(0.008f), eyeWhite, {-0.065f, 0.784f, 0.208f});
    add(r, sphere(0.042f), eyeWhite, {0.072f, 0.775f, 0.152f});
    add(r, sphere(0.022f), pupil, {0.072f, 0.775f, 0.19f});
    add(r, sphere(0.008f), eyeWhite, {0.079f, 0.784f, 0.208f});
    add(r, sphere(0.026f), skin, {0.0f, 0.725f, 0.185f});
    // The quarter turn about z lays the capsule across the face, along x.
    add(r, capsule(0.013f, 0.09f), mouth, {0.0f, 0.675f, 0.168f}, {0.0f, 0.0f, halfPi});
    add(r, sphere(0.03f), blush(), {-0.12f, 0.705f, 0.135f}, none, {1.0f, 0.6f, 0.5f});
    add(r, sphere(0.03f), blush(), {0.12f, 0.705f, 0.135f}, none, {1.0f, 0.6f, 0.5f});
    return root;
}

} // namespace nodlet::SampleNodlethead
