#pragma once
// The post-process that draws a glowing, colour-turning outline around a figure: a crisp line hugging
// the silhouette, a soft bloom beyond it and a thin rim just inside it. The outline takes its shape
// from the coverage the rig's glow proxy writes into the silhouette pass, and its strength (0 to 1.6)
// and colour phase from the frame: the scene's technique uniform `strengthUniform` and `u_time`. So
// while only those change, the renderer keeps the silhouette and its blur and only composes again.
//
// Five passes: "glow_scene" (the scene without category 2 into the view's colour and depth, cleared),
// "glow_sil" (category 2 only into "silTarget", cleared), "glow_bh" and "glow_bv" (a 25-tap Gaussian
// blur of the silhouette, horizontal then vertical, into the half-size "blurH" and "blurV") and
// "glow_compose" (the outline composed over the scene colour in place). Targets are RGBA16F; inputs are
// sampled linearly with a zero border.
#include "gfx/Renderer.hpp"
#include "gfx/Technique.hpp"

#include <memory>

namespace nodlet::EdgeGlow {

/// The scene's technique uniform that carries the glow's strength.
inline constexpr const char* strengthUniform = "u_glow";

/// The technique description, built once. Compiling it is makeTechnique's business.
std::shared_ptr<const Technique> description();

/// The edge glow prepared on `device`: its programs compile there the first time (the renderer keeps
/// them, so later calls compile nothing). No device gives null and logs nothing. A compile failure logs
/// "EdgeGlow shader compile failed: " with the driver's text and gives null; the next call tries again.
std::shared_ptr<const Technique> makeTechnique(Renderer* device);
/// The same for another description (tests use it to feed a broken shader).
std::shared_ptr<const Technique> makeTechnique(Renderer* device, std::shared_ptr<const Technique> technique);

} // namespace nodlet::EdgeGlow
