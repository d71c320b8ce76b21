/*
 * Builds the GLSL 3.30 text of the renderer's programs; nothing here calls GL or keeps state
 * between calls. A surface shader is glued from fixed pieces in which #defines made from feature
 * bits switch parts on, and a shader modifier, split into global declarations and a body, is
 * spliced in at set points. The pieces open and close main() between them, so their order matters
 * and none compiles alone. The vertex and fragment halves of a program need the same feature bits,
 * because these decide which varyings one writes and the other reads. Particles, full-screen
 * passes, the multisample resolve and the environment filter have shaders of their own,
 * independent of features and modifiers.
 */
#include "gfx/ShaderSource.hpp"

#include <sstream>

namespace nodlet::ShaderSource {

ModifierParts split(const std::string& modifier) {
    const std::string pragma = "#pragma body";
    const auto at = modifier.find(pragma);
    // Without a marker the whole text is statements for main(), so a modifier that declares
    // functions needs the marker. An empty modifier gives two empty parts.
    if (at == std::string::npos) return {{}, modifier};
    return {modifier.substr(0, at), modifier.substr(at + pragma.size())};
}

// A float entry named gain becomes "uniform float gain;"; whatever is not a float is declared
// mat4, so a new alternative in UniformValue needs a case here. The map iterates in name order, so
// equal sets of uniforms give identical text.
std::string uniformDeclarations(const std::map<std::string, UniformValue>& uniforms) {
    std::string out;
    for (const auto& [name, value] : uniforms)
        out += std::string("uniform ") + (std::holds_alternative<float>(value) ? "float " : "mat4 ") + name +
               ";\n";
    return out;
}

namespace {

// Walks the table in its fixed order, so equal bits give equal text. A bit with no row is silently
// ignored: a new feature needs a row here before any #ifdef can see it.
std::string defines(std::uint32_t features) {
    static const std::pair<std::uint32_t, const char*> names[] = {
        {hasNormal, "HAS_NORMAL"},       {hasTexcoord, "HAS_TEXCOORD"},   {hasColor, "HAS_COLOR"},
        {diffuseMap, "DIFFUSE_MAP"},     {metalnessMap, "METALNESS_MAP"}, {roughnessMap, "ROUGHNESS_MAP"},
        {specularMap, "SPECULAR_MAP"},   {normalMap, "NORMAL_MAP"},       {emissionMap, "EMISSION_MAP"},
        {occlusionMap, "OCCLUSION_MAP"}, {alphaMask, "ALPHA_MASK"},       {alphaOpaque, "ALPHA_OPAQUE"},
        {environment, "ENVIRONMENT"},
    };
    std::string out;
    for (const auto& [bit, name] : names)
        if (features & bit) out += std::string("#define ") + name + "\n";
    return out;
}

// The attribute locations are a contract with the code that sets up vertex arrays. The four
// attributes are declared whatever the features; only the varyings depend on them. _geometry is a
// global so that functions among a modifier's globals can reach it as well as its body.
const char* const vertexMain = R"(
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_texcoord;
layout(location = 3) in vec4 a_color;

uniform mat4 u_modelView;
uniform mat4 u_projection;
uniform mat3 u_normalMatrix;
uniform float u_time;

out vec3 v_position;
out vec3 v_normal;
// Only the varyings a program reads: each one costs llvmpipe set-up work per triangle.
#ifdef HAS_TEXCOORD
out vec2 v_texcoord;
#endif
#ifdef HAS_COLOR
out vec4 v_color;
#endif

struct NodletGeometry {
    vec4 position;
    vec3 normal;
    vec2 texcoord;
} _geometry;
)";

// Fills _geometry in object space, then opens a block for the modifier body. The inner braces keep
// the body's local names from clashing with those declared after it, such as eye. The body must
// not return, as that would leave main() before gl_Position is written.
const char* const vertexBodyStart = R"(
void main() {
    _geometry.position = vec4(a_position, 1.0);
#ifdef HAS_NORMAL
    _geometry.normal = a_normal;
#else
    _geometry.normal = vec3(0.0, 0.0, 1.0);
#endif
    _geometry.texcoord = a_texcoord;
    {
)";

// Reads _geometry back, so what the modifier changed there reaches the transform; vertex colour
// bypasses it and comes straight from the attribute. Dividing by eye.w keeps v_position the same
// point as gl_Position when a modifier sets w to something other than 1.
const char* const vertexBodyEnd = R"(
    }
    vec4 eye = u_modelView * _geometry.position;
    v_position = eye.xyz / eye.w;
    v_normal = u_normalMatrix * _geometry.normal;
#ifdef HAS_TEXCOORD
    v_texcoord = _geometry.texcoord;
#endif
#ifdef HAS_COLOR
    v_color = a_color;
#endif
    gl_Position = u_projection * eye;
}
)";

// The light arrays hold 8 entries, which bounds LIGHT_COUNT. Where a varying is absent, a constant
// of the same name takes its place so later pieces need no #ifdef to read it; white v_color leaves
// u_diffuse unchanged.
const char* const fragmentHead = R"(
in vec3 v_position;
in vec3 v_normal;
#ifdef HAS_TEXCOORD
in vec2 v_texcoord;
#else
const vec2 v_texcoord = vec2(0.0);
#endif
#ifdef HAS_COLOR
in vec4 v_color;
#else
const vec4 v_color = vec4(1.0);
#endif
out vec4 fragColor;

uniform float u_time;
uniform vec3 u_lightDirection[8]; // towards the light, eye space
uniform vec3 u_lightColor[8];     // linear, times intensity
uniform vec3 u_ambient;           // linear

uniform vec4 u_diffuse;           // linear, straight alpha
uniform sampler2D u_diffuseMap;
uniform float u_metalness;
uniform sampler2D u_metalnessMap;
uniform int u_metalnessChannel;
uniform float u_roughness;
uniform sampler2D u_roughnessMap;
uniform int u_roughnessChannel;
uniform vec3 u_specular;          // linear
uniform sampler2D u_specularMap;
uniform float u_shininess;        // exponent
uniform vec3 u_emission;          // linear, times intensity
uniform sampler2D u_emissionMap;
uniform sampler2D u_normalMap;
uniform float u_normalIntensity;
uniform sampler2D u_occlusionMap;
uniform float u_occlusionIntensity;
uniform float u_transparency;
uniform float u_alphaCutoff;
uniform float u_opacity;
uniform bool u_encodeSrgb;

uniform vec3 u_sh[9];             // irradiance / pi, world space
uniform sampler2D u_environment;  // prefiltered, equirectangular, linear
uniform float u_environmentLods;
uniform float u_environmentIntensity;
uniform mat3 u_eyeToWorld;

struct NodletSurface {
    vec3 normal;   // eye space, unit
    vec3 view;     // towards the eye, eye space, unit
    vec3 position; // eye space
    vec4 diffuse;  // linear, straight alpha
    vec2 texcoord;
} _surface;

struct NodletOutput {
    vec4 color; // linear, premultiplied
} _output;

const float PI = 3.14159265;

)";

// Shared by surface and particle shaders. Both curve branches are computed and step() picks one
// per channel. The clamp keeps pow() from negative bases and also cuts light above 1. Example:
// toLinear(0.5) is about 0.214, and toSrgb(0.214) returns about 0.5.
const char* const colorFunctions = R"(
vec3 toLinear(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}
vec3 toSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
)";

// Helpers that need toLinear and PI from the pieces before. equirect sends (0, 0, -1) to (0.5,
// 0.5) and straight up to v = 0. irradiance expects u_sh in the order 1, y, z, x, xy, yz, 3z²-1,
// xz, x²-y². perturbedNormal derives its tangent frame from screen derivatives, so meshes need no
// tangents; the negated test on invmax also catches NaN, falling back to the plain normal where
// the texture coordinates do not vary.
const char* const fragmentHeadEnd =
    R"(// Textures hold premultiplied sRGB: undo the premultiplication before decoding.
vec4 texel(sampler2D s, vec2 uv) {
    vec4 t = texture(s, uv);
    vec3 c = t.a > 0.0 ? t.rgb / t.a : vec3(0.0);
    return vec4(toLinear(c), t.a);
}
float channel(vec4 v, int i) { return i == 0 ? v.r : i == 1 ? v.g : i == 2 ? v.b : v.a; }

vec2 equirect(vec3 d) {
    return vec2(atan(d.x, -d.z) / (2.0 * PI) + 0.5, acos(clamp(d.y, -1.0, 1.0)) / PI);
}
vec3 irradiance(vec3 n) {
    return max(u_sh[0] * 0.282095
        + u_sh[1] * (0.488603 * n.y) + u_sh[2] * (0.488603 * n.z) + u_sh[3] * (0.488603 * n.x)
        + u_sh[4] * (1.092548 * n.x * n.y) + u_sh[5] * (1.092548 * n.y * n.z)
        + u_sh[6] * (0.315392 * (3.0 * n.z * n.z - 1.0))
        + u_sh[7] * (1.092548 * n.x * n.z) + u_sh[8] * (0.546274 * (n.x * n.x - n.y * n.y)), vec3(0.0));
}
vec2 environmentBrdf(float nv, float roughness) {
    const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
    const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
    vec4 r = roughness * c0 + c1;
    float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
    return vec2(-1.04, 1.04) * a004 + r.zw;
}

vec3 perturbedNormal(vec3 n, vec3 p, vec2 uv) {
#if defined(NORMAL_MAP) && defined(HAS_TEXCOORD)
    vec3 dp1 = dFdx(p), dp2 = dFdy(p);
    vec2 du1 = dFdx(uv), du2 = dFdy(uv);
    vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
    vec3 t = dp2perp * du1.x + dp1perp * du2.x;
    vec3 b = dp2perp * du1.y + dp1perp * du2.y;
    float invmax = inversesqrt(max(dot(t, t), dot(b, b)));
    if (!(invmax < 1e30)) return n;
    mat3 tbn = mat3(t * invmax, b * invmax, n);
    vec3 m = texture(u_normalMap, uv).xyz * 2.0 - 1.0;
    m.xy *= u_normalIntensity;
    return normalize(tbn * m);
#else
    return n;
#endif
}
)";

// Opens main() and prepares the locals that the lighting pieces read. The cutoff is compared after
// texture, vertex colour and u_transparency: 0.8 × 0.5 = 0.4 is discarded at a cutoff of 0.5, and
// survivors become fully opaque. _surface is a copy for the modifier; lighting works from the
// locals, so writing to _surface does not change the lit colour.
const char* const fragmentBodyStart = R"(
void main() {
    vec2 uv = v_texcoord;
#ifdef HAS_NORMAL
    vec3 n = normalize(v_normal);
#else
    vec3 n = normalize(cross(dFdx(v_position), dFdy(v_position)));
#endif
    if (!gl_FrontFacing) n = -n;
    n = perturbedNormal(n, v_position, uv);
    vec3 v = normalize(-v_position);

    vec4 base = u_diffuse * v_color;
#if defined(DIFFUSE_MAP) && defined(HAS_TEXCOORD)
    base *= texel(u_diffuseMap, uv);
#endif
    float alpha = base.a * u_transparency;
#ifdef ALPHA_MASK
    if (alpha < u_alphaCutoff) discard;
    alpha = 1.0;
#endif
#ifdef ALPHA_OPAQUE
    alpha = 1.0;
#endif
    vec3 emission = u_emission;
#if defined(EMISSION_MAP) && defined(HAS_TEXCOORD)
    emission *= texel(u_emissionMap, uv).rgb;
#endif
    float occlusion = 1.0;
#if defined(OCCLUSION_MAP) && defined(HAS_TEXCOORD)
    occlusion = mix(1.0, texture(u_occlusionMap, uv).r, u_occlusionIntensity);
#endif

    _surface.normal = n;
    _surface.view = v;
    _surface.position = v_position;
    _surface.diffuse = vec4(base.rgb, alpha);
    _surface.texcoord = uv;

    vec3 color = vec3(0.0);
)";

// Unlit: lights, ambient and occlusion have no effect.
const char* const lightingConstant = R"(
    color = base.rgb + emission;
)";

// Metalness moves f0 from 0.04 to the albedo and fades the diffuse part to nothing. The floor of
// 0.03 on rough keeps a2 above zero, without which D would be 0/0 where n and h coincide.
// Occlusion dims ambient and environment light but not the direct lights. The environment level
// grows linearly with roughness: with 6 levels, rough 0.5 reads level 2.5, so the levels must have
// been filtered at evenly spaced roughness.
const char* const lightingPhysical = R"(
    float metal = u_metalness;
#if defined(METALNESS_MAP) && defined(HAS_TEXCOORD)
    metal *= channel(texture(u_metalnessMap, uv), u_metalnessChannel);
#endif
    float rough = u_roughness;
#if defined(ROUGHNESS_MAP) && defined(HAS_TEXCOORD)
    rough *= channel(texture(u_roughnessMap, uv), u_roughnessChannel);
#endif
    metal = clamp(metal, 0.0, 1.0);
    rough = clamp(rough, 0.03, 1.0);
    vec3 albedo = base.rgb;
    vec3 f0 = mix(vec3(0.04), albedo, metal);
    vec3 diffuseColor = albedo * (1.0 - metal);
    float nv = max(dot(n, v), 1e-4);
    float a = rough * rough;
    float a2 = a * a;
    float k = (rough + 1.0) * (rough + 1.0) / 8.0;
    for (int i = 0; i < LIGHT_COUNT; ++i) {
        vec3 l = u_lightDirection[i];
        float nl = dot(n, l);
        if (nl <= 0.0) continue;
        vec3 h = normalize(l + v);
        float nh = max(dot(n, h), 0.0);
        float vh = max(dot(v, h), 0.0);
        float dd = nh * nh * (a2 - 1.0) + 1.0;
        float D = a2 / (PI * dd * dd);
        float G = (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
        float m = 1.0 - vh, m2 = m * m;
        vec3 F = f0 + (1.0 - f0) * (m2 * m2 * m);
        vec3 specular = D * G * F / (4.0 * nv * nl + 1e-4);
        // Light intensities are factors on a white surface facing the light, hence the pi.
        color += ((1.0 - F) * diffuseColor / PI + specular) * PI * u_lightColor[i] * nl;
    }
    color += u_ambient * diffuseColor * occlusion;
#ifdef ENVIRONMENT
    vec3 nw = normalize(u_eyeToWorld * n);
    vec3 rw = normalize(u_eyeToWorld * reflect(-v, n));
    vec3 prefiltered = textureLod(u_environment, equirect(rw), rough * (u_environmentLods - 1.0)).rgb;
    vec2 ab = environmentBrdf(nv, rough);
    color += (irradiance(nw) * diffuseColor + prefiltered * (f0 * ab.x + ab.y)) * u_environmentIntensity * occlusion;
#endif
    color += emission;
)";

// Serves three models. Lambert defines neither macro, so specularLight stays zero; Blinn raises
// the half-vector term to the exponent and Phong the reflected ray. A light behind the surface is
// skipped before both sums, so it leaves no highlight either. Occlusion affects the ambient term
// only.
const char* const lightingClassic = R"(
    vec3 specularColor = u_specular;
#if defined(SPECULAR_MAP) && defined(HAS_TEXCOORD)
    specularColor *= texel(u_specularMap, uv).rgb;
#endif
    vec3 diffuseLight = u_ambient * occlusion;
    vec3 specularLight = vec3(0.0);
    for (int i = 0; i < LIGHT_COUNT; ++i) {
        vec3 l = u_lightDirection[i];
        float nl = dot(n, l);
        if (nl <= 0.0) continue;
        diffuseLight += u_lightColor[i] * nl;
#if defined(LIGHTING_BLINN)
        specularLight += u_lightColor[i] * pow(max(dot(n, normalize(l + v)), 0.0), u_shininess);
#elif defined(LIGHTING_PHONG)
        specularLight += u_lightColor[i] * pow(max(dot(reflect(-l, n), v), 0.0), u_shininess);
#endif
    }
    color = base.rgb * diffuseLight + specularColor * specularLight + emission;
)";

// The modifier body runs after lighting and sees a premultiplied linear colour. At alpha 0 the lit
// colour has become black, so a modifier that wants light without coverage adds it to
// _output.color.rgb here. Its block lies inside main(), so locals such as n, uv and color are
// visible to it, and renaming them can break modifiers.
const char* const fragmentBodyHook = R"(
    _output.color = vec4(color * alpha, alpha);
    {
)";

// Opacity scales all four channels because the colour is premultiplied. Encoding example: 0.107 at
// alpha 0.5 is 0.214 straight, encodes to about 0.5 and is stored as 0.25. Without u_encodeSrgb
// values stay linear and are not clamped here.
const char* const fragmentBodyEnd = R"(
    }
    vec4 c = _output.color * u_opacity;
    if (u_encodeSrgb) {
        // Premultiplied sRGB out: encode the straight colour, then premultiply again. Light with no
        // coverage (additive effects) is encoded as it is.
        c.rgb = c.a > 1e-5 ? toSrgb(c.rgb / c.a) * c.a : toSrgb(c.rgb);
    }
    fragColor = c;
}
)";

} // namespace

std::string surfaceVertex(std::uint32_t features, const ShaderModifiers& modifiers,
                          const std::string& uniforms) {
    const ModifierParts parts = split(modifiers.geometry);
    std::ostringstream s;
    s << "#version 330 core\n"
      << defines(features) << vertexMain << uniforms << parts.globals << "\n"
      << vertexBodyStart << "#line 1 1\n"
      << parts.body << "\n"
      << vertexBodyEnd;
    return s.str();
}

// The light count is baked into the text, so each count is a different program; it must lie
// between 0 and 8, the size of the light arrays. At 0 the loops do nothing and only ambient,
// environment and emission remain.
std::string surfaceFragment(LightingModel model, std::uint32_t features, const ShaderModifiers& modifiers,
                            const std::string& uniforms, int lightCount) {
    const ModifierParts parts = split(modifiers.fragment);
    std::ostringstream s;
    // A fixed count: software GL runs a loop over a uniform count with a lane mask for every fragment.
    s << "#version 330 core\n" << defines(features) << "#define LIGHT_COUNT " << lightCount << "\n";
    // These macros must be out before lightingClassic, which tests them; the other models need
    // none.
    switch (model) {
    case LightingModel::blinn:
        s << "#define LIGHTING_BLINN\n";
        break;
    case LightingModel::phong:
        s << "#define LIGHTING_PHONG\n";
        break;
    default:
        break;
    }
    // colorFunctions goes ahead of fragmentHeadEnd because texel() calls toLinear(). The
    // modifier's globals follow both, so they can call these helpers and read _surface and
    // _output.
    s << fragmentHead << colorFunctions << fragmentHeadEnd << uniforms << parts.globals << "\n"
      << fragmentBodyStart;
    // One lighting piece adds to the color that fragmentBodyStart set to black. There is no
    // default: a model without a case would draw black and lose its emission as well.
    switch (model) {
    case LightingModel::constant:
        s << lightingConstant;
        break;
    case LightingModel::physicallyBased:
        s << lightingPhysical;
        break;
    case LightingModel::blinn:
    case LightingModel::phong:
    case LightingModel::lambert:
        s << lightingClassic;
        break;
    }
    // Source string 2 marks errors in the fragment body, apart from 1 for the geometry modifier.
    s << fragmentBodyHook << "#line 1 2\n" << parts.body << "\n" << fragmentBodyEnd;
    return s.str();
}

// Camera-facing squares, one instance a particle: position and size, then colour.
const char* const particleVertex = R"(#version 330 core
layout(location = 0) in vec4 a_particle; // scene position, size
layout(location = 1) in vec4 a_color;    // sRGB straight colour, alpha with the opacity
uniform mat4 u_view;
uniform mat4 u_projection;
out vec2 v_uv;
out vec4 v_color;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    vec4 eye = u_view * vec4(a_particle.xyz, 1.0);
    eye.xy += (corner - 0.5) * a_particle.w;
    v_uv = vec2(corner.x, 1.0 - corner.y);
    v_color = a_color;
    gl_Position = u_projection * eye;
}
)";

// A function rather than a constant because colorFunctions is joined in at run time. Tint and
// image are multiplied as straight linear colours, then encoded if asked, and premultiplied last,
// since encoding an already premultiplied colour would darken or lighten soft edges. Without an
// image the square is plain tint.
std::string particleFragment() {
    return std::string(R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
out vec4 fragColor;
uniform sampler2D u_image;
uniform bool u_hasImage;
uniform bool u_encodeSrgb;
)") + colorFunctions +
           R"(void main() {
    vec4 t = u_hasImage ? texture(u_image, v_uv) : vec4(1.0);
    vec3 straight = t.a > 0.0 ? t.rgb / t.a : vec3(0.0);
    vec3 c = toLinear(v_color.rgb) * toLinear(straight);
    float a = clamp(v_color.a, 0.0, 1.0) * t.a;
    fragColor = vec4((u_encodeSrgb ? toSrgb(c) : c) * a, a);
}
)";
}

// One triangle covers the target without vertex attributes: ids 0, 1 and 2 give (-1, -1), (3, -1)
// and (-1, 3). Clipping leaves uv running from 0 to 1 with the origin at the bottom left. Draw
// exactly three vertices.
const char* const fullScreenVertex = R"(#version 330 core
out vec2 uv;
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
    uv = p * 0.5 + 0.5;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Fetches by window position, so source and target must line up pixel for pixel from (0, 0).
// Values are averaged as stored, with no colour decoding. u_samples must be at least 1 and no more
// than the texture has.
const char* const multisampleResolve = R"(#version 330 core
out vec4 fragColor;
uniform sampler2DMS u_source;
uniform int u_samples;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 sum = vec4(0.0);
    for (int i = 0; i < u_samples; ++i)
        sum += texelFetch(u_source, p, i);
    fragColor = sum / float(u_samples);
}
)";

// Filters the surroundings for one roughness per draw, taking the view direction equal to the
// normal. direction() inverts equirect(), which must stay identical to the copy in fragmentHeadEnd
// or reflections would shift. hammersley spreads the 48 samples: i = 1 gives (1/48, 0.5). The
// other up vector avoids a zero cross product near the poles. A mip level has a quarter of the
// texels, hence the 0.5: a sample covering 16 texels reads level 0.5 × 4 + 1 = 3. The source needs
// u_sourceLods mip levels and linear colours, as nothing is decoded here.
const char* const environmentPrefilter = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D u_source;
uniform float u_roughness;
uniform float u_sourceLods;
const float PI = 3.14159265;

vec2 equirect(vec3 d) {
    return vec2(atan(d.x, -d.z) / (2.0 * PI) + 0.5, acos(clamp(d.y, -1.0, 1.0)) / PI);
}
vec3 direction(vec2 e) {
    float phi = (e.x - 0.5) * 2.0 * PI, theta = e.y * PI;
    return vec3(sin(theta) * sin(phi), cos(theta), -sin(theta) * cos(phi));
}
vec2 hammersley(uint i, uint n) {
    uint b = i;
    b = (b << 16u) | (b >> 16u);
    b = ((b & 0x55555555u) << 1u) | ((b & 0xAAAAAAAAu) >> 1u);
    b = ((b & 0x33333333u) << 2u) | ((b & 0xCCCCCCCCu) >> 2u);
    b = ((b & 0x0F0F0F0Fu) << 4u) | ((b & 0xF0F0F0F0u) >> 4u);
    b = ((b & 0x00FF00FFu) << 8u) | ((b & 0xFF00FF00u) >> 8u);
    return vec2(float(i) / float(n), float(b) * 2.3283064365386963e-10);
}
void main() {
    vec3 n = direction(uv);
    if (u_roughness <= 0.0) {
        fragColor = textureLod(u_source, uv, 0.0);
        return;
    }
    vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 tx = normalize(cross(up, n));
    vec3 ty = cross(n, tx);
    float a = u_roughness * u_roughness;
    const uint count = 48u;
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    float texelAngle = 4.0 * PI / float(textureSize(u_source, 0).x * textureSize(u_source, 0).y);
    for (uint i = 0u; i < count; ++i) {
        vec2 xi = hammersley(i, count);
        float phi = 2.0 * PI * xi.x;
        float cosTheta = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
        float sinTheta = sqrt(1.0 - cosTheta * cosTheta);
        vec3 h = tx * (sinTheta * cos(phi)) + ty * (sinTheta * sin(phi)) + n * cosTheta;
        vec3 l = 2.0 * dot(n, h) * h - n;
        float nl = dot(n, l);
        if (nl <= 0.0) continue;
        // Sample a blurrier level where each sample stands for a larger solid angle.
        float d = (cosTheta * cosTheta) * (a * a - 1.0) + 1.0;
        float pdf = (a * a) / (PI * d * d) / 4.0;
        float sampleAngle = 1.0 / (float(count) * pdf + 1e-4);
        float lod = clamp(0.5 * log2(sampleAngle / texelAngle) + 1.0, 0.0, u_sourceLods - 1.0);
        sum += textureLod(u_source, equirect(l), lod).rgb * nl;
        weight += nl;
    }
    fragColor = vec4(sum / max(weight, 1e-4), 1.0);
}
)";

} // namespace nodlet::ShaderSource
