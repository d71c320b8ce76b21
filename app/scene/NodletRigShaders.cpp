#include "scene/NodletRigShaders.hpp"

namespace nodlet::NodletRigShaders {

namespace {

// GLSL's smoothstep is undefined when both edges meet, and a model with no height has a zero band, so
// the blend is written out: clamp, then 3t^2 - 2t^3.
constexpr std::string_view head = R"GLSL(
{
    float nodletLower = nodletNeckY - nodletNeckBand;
    float nodletUpper = nodletNeckY + nodletNeckBand;
    float nodletY = _geometry.position.y;
    float nodletW;
    if (nodletY <= nodletLower) {
        nodletW = 0.0;
    } else if (nodletY >= nodletUpper) {
        nodletW = 1.0;
    } else {
        float nodletT = clamp((nodletY - nodletLower) / (nodletUpper - nodletLower), 0.0, 1.0);
        nodletW = nodletT * nodletT * (3.0 - 2.0 * nodletT);
    }
    vec4 nodletP = nodletHeadMatrix * vec4(_geometry.position.xyz, 1.0);
    _geometry.position.xyz = mix(_geometry.position.xyz, nodletP.xyz, nodletW);
    vec3 nodletN = (nodletHeadMatrix * vec4(_geometry.normal, 0.0)).xyz;
    _geometry.normal = normalize(mix(_geometry.normal, nodletN, nodletW));
}
)GLSL";

// atan(y, x) is undefined in GLSL when both are 0 (a normal facing the camera straight on): that hue
// angle counts as 0.
constexpr std::string_view rim = R"GLSL(
{
    if (_output.color.a < 0.3) discard;
    if (nodletGlow > 0.001) {
        vec3 nodletRn = normalize(_surface.normal);
        vec3 nodletRv = normalize(_surface.view);
        float nodletRim = 1.0 - clamp(dot(nodletRn, nodletRv), 0.0, 1.0);
        nodletRim = nodletRim * nodletRim;
        float nodletAngle = (nodletRn.x == 0.0 && nodletRn.y == 0.0) ? 0.0 : atan(nodletRn.y, nodletRn.x);
        float nodletH = fract(nodletAngle / 6.2831853 + 0.22 * u_time) * 4.0;
        const vec3 nodletC0 = vec3(1.0, 0.36, 0.62);
        const vec3 nodletC1 = vec3(1.0, 0.62, 0.25);
        const vec3 nodletC2 = vec3(0.58, 0.36, 1.0);
        const vec3 nodletC3 = vec3(0.30, 0.62, 1.0);
        vec3 nodletColor;
        if (nodletH < 1.0) {
            nodletColor = mix(nodletC0, nodletC1, nodletH);
        } else if (nodletH < 2.0) {
            nodletColor = mix(nodletC1, nodletC2, nodletH - 1.0);
        } else if (nodletH < 3.0) {
            nodletColor = mix(nodletC2, nodletC3, nodletH - 2.0);
        } else {
            nodletColor = mix(nodletC3, nodletC0, nodletH - 3.0);
        }
        float nodletShimmer = 0.5 + 0.5 * sin(9.0 * _surface.position.y - 4.0 * u_time);
        _output.color.rgb += nodletColor * (1.4 * nodletRim + 0.12 * nodletShimmer) * nodletGlow * _output.color.a;
    }
}
)GLSL";

constexpr std::string_view proxy = R"GLSL(
{
    if (_output.color.a < 0.3) discard;
    _output.color = vec4(nodletGlow, fract(u_time / 64.0), 0.0, 1.0);
}
)GLSL";

} // namespace

std::string_view headModifier() {
    return head;
}
std::string_view rimModifier() {
    return rim;
}
std::string_view proxyModifier() {
    return proxy;
}

} // namespace nodlet::NodletRigShaders
