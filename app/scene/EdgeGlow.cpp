/*
 * Builds the glow's five passes once per process and shares that one constant description, giving
 * it to a caller with a device only after the device has prepared it. The silhouette's alpha goes
 * through a horizontal and then a vertical blur, and the compose reads sharp and blurred coverage
 * side by side to find the outline. The shaders are plain strings joined behind a common header,
 * so the sampler names in them must match the input names listed in build.
 */
#include "scene/EdgeGlow.hpp"

#include "platform/Log.hpp"

#include <string>

namespace nodlet::EdgeGlow {

namespace {

// Shared by the three full-screen passes. `uv` is OpenGL's (origin bottom left); the compose's
// orientation-dependent terms use the top-down coordinate so the colours turn and drift downward.
const char* const header = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
)";

// The blur steps are measured in texels of the half-size blur targets in both directions, so the
// outline is as wide sideways as it is up and down: about 19 half-size texels, 38 view pixels.
const char* const blur = R"(
vec4 blur1D(sampler2D src, vec2 stepUV) {
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int i = -12; i <= 12; ++i) {
        float x = float(i) / 5.0;
        float w = exp(-x * x * 0.5);
        vec4 c = texture(src, uv + stepUV * float(i) * 1.6);
        sum += vec4(c.rgb * c.a, c.a) * w;
        weights += w;
    }
    sum /= weights;
    return vec4(sum.rgb / max(sum.a, 0.0001), sum.a);
}
)";

const char* const blurH = R"(
uniform sampler2D silSrc;
void main() {
    // silTarget is full size: one half-size texel is two of its own.
    vec2 texel = vec2(2.0 / float(textureSize(silSrc, 0).x), 0.0);
    fragColor = blur1D(silSrc, texel);
}
)";

// Its source is already half size, so one texel of its own is the step; blurH needs twice that
// because it reads the full-size silhouette.
const char* const blurV = R"(
uniform sampler2D blurSrc;
void main() {
    vec2 texel = vec2(0.0, 1.0 / float(textureSize(blurSrc, 0).y));
    fragColor = blur1D(blurSrc, texel);
}
)";

// Here a is the sharp coverage and b the blurred one. The line peaks at b = 0.42 and fades to zero
// at 0.17 and 0.67; outside the figure at b = 0.42, bloom is 0.672 and outer clamps to 1. The
// factor 1 - a keeps line and bloom off the figure, while inner needs a and grows as b falls below
// 1. The last min holds rgb at or below alpha, as premultiplied colour requires.
const char* const compose = R"(
uniform sampler2D sceneColor;
uniform sampler2D silColor;
uniform sampler2D blurColor;
uniform float u_time;
uniform float u_glow;

vec3 iridescence(float h) {
    const vec3 c0 = vec3(1.0, 0.36, 0.62);
    const vec3 c1 = vec3(1.0, 0.62, 0.25);
    const vec3 c2 = vec3(0.58, 0.36, 1.0);
    const vec3 c3 = vec3(0.30, 0.62, 1.0);
    float s = fract(h) * 4.0;
    if (s < 1.0) return mix(c0, c1, s);
    if (s < 2.0) return mix(c1, c2, s - 1.0);
    if (s < 3.0) return mix(c2, c3, s - 2.0);
    return mix(c3, c0, s - 3.0);
}

void main() {
    vec4 c = texture(sceneColor, uv);
    vec4 sil = texture(silColor, uv);
    vec4 bl = texture(blurColor, uv);
    float a = sil.a;
    float b = bl.a;
    float g = clamp(u_glow, 0.0, 1.6);
    float tm = fract(u_time / 64.0) * 64.0;

    float line = clamp(1.0 - abs(b - 0.42) * 4.0, 0.0, 1.0) * (1.0 - a);
    float bloom = clamp(b * 1.6, 0.0, 1.0) * (1.0 - a);
    float outer = clamp(line * 1.25 + bloom * 0.45, 0.0, 1.0);
    float inner = a * clamp((1.0 - b) * 3.0, 0.0, 1.0);

    vec2 down = vec2(uv.x, 1.0 - uv.y);
    vec2 p = down - 0.5;
    float angle = (p.x == 0.0 && p.y == 0.0) ? 0.0 : atan(p.y, p.x);
    float hue = angle / 6.2831853 + tm * 0.18 + down.y * 0.35;
    vec3 col = pow(iridescence(hue), vec3(1.35));
    float pulse = 0.85 + 0.15 * sin(tm * 2.6);

    float go = outer * g * pulse;
    float gi = inner * g * 0.9;
    float alpha = max(c.a, clamp(go, 0.0, 1.0));
    vec3 rgb = c.rgb * (1.0 - gi * 0.35) + col * (go * (1.0 - c.a) + gi);
    fragColor = vec4(min(rgb, vec3(alpha)), alpha);
}
)";

TechniquePass scenePass(std::string name, std::uint32_t include, std::uint32_t exclude, std::string output) {
    TechniquePass p;
    p.name = std::move(name);
    p.draw = PassDraw::scene;
    p.includeCategoryMask = include;
    p.excludeCategoryMask = exclude;
    // Clearing to transparent black matters for the silhouette: pixels nothing is drawn on must
    // read as zero coverage in the blur and the compose.
    p.clear = true;
    p.clearColor = {0.0f, 0.0f, 0.0f, 0.0f};
    p.output = std::move(output);
    return p;
}

std::shared_ptr<const Technique> build() {
    auto t = std::make_shared<Technique>();
    t->targets = {{"silTarget", 1.0f}, {"blurH", 0.5f}, {"blurV", 0.5f}};
    const std::string blurLib = std::string(header) + blur;
    // The two masks split the scene: this pass draws everything but category 2, the next one
    // category 2 alone. Each later pass reads a target written before it, so the order of the
    // pushes matters.
    t->passes.push_back(scenePass("glow_scene", 0xFFFFFFFFu, 2u, "COLOR"));
    t->passes.push_back(scenePass("glow_sil", 2u, 0u, "silTarget"));
    t->passes.push_back(TechniquePass::quad("glow_bh", {{"silSrc", "silTarget"}}, "blurH", blurLib + blurH));
    t->passes.push_back(TechniquePass::quad("glow_bv", {{"blurSrc", "blurH"}}, "blurV", blurLib + blurV));
    t->passes.push_back(TechniquePass::quad(
        "glow_compose", {{"sceneColor", "COLOR"}, {"silColor", "silTarget"}, {"blurColor", "blurV"}}, "COLOR",
        std::string(header) + compose));
    return t;
}

} // namespace

std::shared_ptr<const Technique> description() {
    // A function-local static is initialised once even when several threads arrive together.
    static const std::shared_ptr<const Technique> technique = build();
    return technique;
}

std::shared_ptr<const Technique> makeTechnique(Renderer* device) {
    return makeTechnique(device, description());
}

std::shared_ptr<const Technique> makeTechnique(Renderer* device, std::shared_ptr<const Technique> technique) {
    if (!device || !technique) return nullptr;
    try {
        // Checked before the device sees it, so an invalid description never reaches shader
        // compilation.
        technique->validate();
    } catch (const TechniqueError&) {
        return nullptr; // a description the renderer refuses: no glow, nothing logged
    }
    std::string log;
    if (!device->prepareTechnique(*technique, &log)) {
        Log::error("EdgeGlow shader compile failed: " + log);
        return nullptr;
    }
    return technique;
}

} // namespace nodlet::EdgeGlow
