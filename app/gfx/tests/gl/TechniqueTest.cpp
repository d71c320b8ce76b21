/*
 * Checks on a real GL context how a technique, a list of scene and full-screen passes joined by
 * named targets, is drawn, reused and abandoned. Most tests hand a technique to the stage's
 * offscreen drawing, take a snapshot, and compare pixels or read a named target back. The two
 * reuse tests call the renderer directly and draw into a small framebuffer of their own, so that
 * they control what one frame leaves for the next. They all share one renderer, whose targets,
 * compiled programs and counters outlive a single draw, so the order of calls inside a test is
 * part of what it checks.
 */
#include "GlFixture.hpp"

#include <epoxy/gl.h>

#include <cmath>

using namespace nodlet;
using namespace nodlet::testing;
using MeshFixtures::square;

namespace {

// Arguments are the pass name, pairs of sampler uniform and the target it reads, the output
// target, and the fragment source.
const auto quad = TechniquePass::quad;

// Horizontal three-tap average one texel apart, then a gain: taps beyond the edge read zero.
const char* const blurSource = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D src;
void main() {
    vec2 step = vec2(1.0 / float(textureSize(src, 0).x), 0.0);
    fragColor = (texture(src, uv - step) + texture(src, uv) + texture(src, uv + step)) / 3.0;
}
)";
// The green ramp added here depends on the row alone, so an image read back upside down fails the
// comparison.
const char* const gainSource = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D mid;
uniform float gain;
void main() { fragColor = texture(mid, uv) * gain + vec4(0.0, 1.0 - uv.y, 0.0, 0.0); }
)";
// The scene colour as it is.
const char* const copySceneSource = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D sceneColor;
void main() { fragColor = texture(sceneColor, uv); }
)";

/// A pass drawing the whole scene into `output`, cleared first.
TechniquePass clearingScenePass(std::string name, std::string output) {
    // The other fields keep their defaults. "COLOR" as output is the view's own colour and is not
    // declared among a technique's targets.
    TechniquePass p;
    p.name = std::move(name);
    p.draw = PassDraw::scene;
    p.clear = true;
    p.output = std::move(output);
    return p;
}

/// A 16 × 16 texture that frames are drawn into, as into a window's surface; the renderer's context must
/// be current.
class FrameTarget {
  public:
    FrameTarget() {
        // Level 0 alone is allocated and its content is undefined until a frame is drawn. That is
        // enough here, because the texture serves as an attachment and is not sampled.
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &fbo_);
        // The attachment below goes to whichever framebuffer is bound, so this must come first.
        bind();
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    }
    ~FrameTarget() {
        // The names belong to the context, which must still be current here. The tests declare the
        // target after their renderer handle, so the target is destroyed before that handle is
        // released.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo_);
        glDeleteTextures(1, &texture_);
    }
    // A copy would delete the same two GL names a second time.
    FrameTarget(const FrameTarget&) = delete;
    FrameTarget& operator=(const FrameTarget&) = delete;

    // Leaves the framebuffer bound, as centre() does too.
    bool complete() const {
        bind();
        return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    void bind() const { glBindFramebuffer(GL_FRAMEBUFFER, fbo_); }
    /// The centre pixel, premultiplied RGBA 0 to 255.
    std::array<int, 4> centre() const {
        // Binds before reading, since drawing a frame may have left another framebuffer bound.
        std::array<std::uint8_t, 4> p{};
        bind();
        glReadPixels(8, 8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return {p[0], p[1], p[2], p[3]};
    }

  private:
    GLuint fbo_ = 0, texture_ = 0;
};

} // namespace

TEST(Technique, TwoFullScreenPassesMatchTheirCpuFormula) {
    GlStage s;
    auto t = std::make_shared<Technique>();
    t->targets = {{"src", 1.0f}, {"mid", 1.0f}, {"out", 1.0f}};
    t->passes = {quad("blur", {{"src", "src"}}, "mid", blurSource),
                 quad("gain", {{"mid", "mid"}}, "out", gainSource)};
    // Results can exceed 1, for example where three bright taps are doubled, so "out" must hold
    // them unclamped.
    t->passes[1].uniforms["gain"] = 2.0f;
    const int n = 8;
    FloatImage input{n, n, std::vector<float>(std::size_t(n * n * 4))};
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < 4; ++c)
                input.rgba[std::size_t((y * n + x) * 4 + c)] = float((x * 7 + y * 3 + c * 5) % 11) / 10.0f;
    auto renderer = OffscreenRenderer::sharedRenderer();
    // No pass writes "src", so the preset values are what the blur reads. They must be in place
    // before the snapshot runs the passes.
    renderer->presetTarget("src", input);
    s.offscreen.setTechnique(t);
    s.offscreen.snapshot(0.0, n, n, 1);
    const FloatImage out = renderer->readTarget("out");
    ASSERT_EQ(out.width, n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < 4; ++c) {
                float sum = 0.0f;
                // A tap outside the row adds nothing, yet the sum is still divided by three, just
                // as the shader does at the border.
                for (int d = -1; d <= 1; ++d)
                    if (x + d >= 0 && x + d < n) sum += input.pixel(x + d, y)[c];
                // Top-down rows: the pixel centre of row y is at uv.y = 1 − (y + 0.5) / n.
                const float expected = sum / 3.0f * 2.0f + (c == 1 ? (float(y) + 0.5f) / float(n) : 0.0f);
                EXPECT_NEAR(out.pixel(x, y)[c], expected, 4e-3f) << x << "," << y << " channel " << c;
            }
}

// The last pass reads the view's colour while writing the view, so it must see the picture as it
// was before the pass. The alpha condition holds for what the copy writes, so the factor is 1 and
// "half" is read without changing the result.
TEST(Technique, ComposesIntoTheViewInPlaceAndSizesHalfTargetsByFloor) {
    GlStage s;
    s.add(square(0.5f, material(LightingModel::constant, {1, 1, 1, 1})));
    auto t = std::make_shared<Technique>();
    t->targets = {{"half", 0.5f}};
    const TechniquePass scene = clearingScenePass("scene", "COLOR");
    t->passes.push_back(scene);
    // A copy into a half-size target, then a pass that reads the scene colour and writes the view:
    // the inverted colour, made opaque.
    t->passes.push_back(quad("copy", {{"sceneColor", "COLOR"}}, "half", copySceneSource));
    t->passes.push_back(
        quad("compose", {{"sceneColor", "COLOR"}, {"small", "half"}}, "COLOR", R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D sceneColor;
uniform sampler2D small;
void main() {
    vec4 c = texture(sceneColor, uv);
    fragColor = vec4(vec3(1.0) - c.rgb, 1.0) * (texture(small, uv).a >= 0.0 ? 1.0 : 0.0);
}
)"));
    s.offscreen.setTechnique(t);
    // An odd size shows the rounding: 17 × 0.5 = 8.5, which becomes 8.
    const Image img = s.offscreen.snapshot(0.0, 17, 17, 4);
    // The cleared corner is black and transparent, so it inverts to white. The white square at the
    // centre inverts to black.
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(img, 8, 8), (std::array<int, 4>{0, 0, 0, 255}));
    const FloatImage half = OffscreenRenderer::sharedRenderer()->readTarget("half");
    EXPECT_EQ(half.width, 8);
    EXPECT_EQ(half.height, 8);
}

// No full-screen pass writes "COLOR" here, so the scene pass's own result must reach the snapshot,
// with the corner's zero alpha intact.
TEST(Technique, ATechniqueThatOnlyReadsTheSceneColourStillShowsTheScene) {
    GlStage s;
    s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})));
    auto t = std::make_shared<Technique>();
    t->targets = {{"copy", 1.0f}};
    const TechniquePass scene = clearingScenePass("scene", "COLOR");
    t->passes = {scene, quad("copy", {{"sceneColor", "COLOR"}}, "copy", copySceneSource)};
    s.offscreen.setTechnique(t);
    const Image img = s.snapshot();
    EXPECT_EQ(px(img, 8, 8), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(img, 0, 0)[3], 0);
    // The copy holds the same red, which shows that the pass ran and was not skipped for having no
    // effect on the view.
    EXPECT_NEAR(OffscreenRenderer::sharedRenderer()->readTarget("copy").pixel(8, 8)[0], 1.0f, 1e-3f);
}

TEST(Technique, PreparingCompilesOnceAndAFailureRetries) {
    GlStage s;
    auto renderer = OffscreenRenderer::sharedRenderer();
    Technique good;
    good.targets = {{"mid", 1.0f}};
    good.passes = {quad("blur", {{"src", "mid"}}, "COLOR", blurSource)};
    std::string log;
    EXPECT_TRUE(renderer->prepareTechnique(good, &log)) << log;
    // Taken after the first preparation, because a shared renderer may have counted programs
    // before this test.
    const int count = renderer->programCompileCount();
    EXPECT_TRUE(renderer->prepareTechnique(good, &log));
    EXPECT_EQ(renderer->programCompileCount(), count);

    // Only the fragment source differs from the good technique, so the failure can come from
    // nothing else.
    Technique bad = good;
    bad.passes[0].fragmentSource = "#version 330 core\nvoid main() { nonsense; }\n";
    EXPECT_FALSE(renderer->prepareTechnique(bad, &log));
    EXPECT_NE(log.find("nonsense"), std::string::npos) << log;
    EXPECT_FALSE(renderer->prepareTechnique(bad, &log));
    // Each failed attempt counts as one compile, so two attempts add two. A remembered failure
    // would add only one.
    EXPECT_EQ(renderer->programCompileCount(), count + 2); // nothing cached on failure
}

// The intact technique paints the view green and the scene's square is red, so a red centre proves
// that the plain drawing was used. Each case spoils one thing before the technique is set, on a
// new stage.
TEST(Technique, ABrokenTechniqueFallsBackToThePlainDrawing) {
    struct Case {
        const char* what;
        std::function<void(Technique&)> breakIt;
    };
    const Case cases[] = {
        {"unknown input",
         [](Technique& t) {
             t.passes[0].inputs = {{"src", "nowhere"}};
         }},
        {"unknown output", [](Technique& t) { t.passes[0].output = "nowhere"; }},
        {"no shader", [](Technique& t) { t.passes[0].fragmentSource.clear(); }},
        {"does not compile", [](Technique& t) { t.passes[0].fragmentSource = "#version 330 core\nbad"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GlStage s;
        s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})));
        auto t = std::make_shared<Technique>();
        t->passes = {
            quad("only", {}, "COLOR",
                 "#version 330 core\nout vec4 fragColor;\nvoid main() { fragColor = vec4(0, 1, 0, 1); }\n")};
        c.breakIt(*t);
        s.offscreen.setTechnique(t);
        EXPECT_EQ(px(s.snapshot(), 8, 8), (std::array<int, 4>{255, 0, 0, 255}));
    }
}

// Moving the square without redrawing separates the two outcomes: red at the centre while the
// square is away can only come from the kept colour. Reuse is a request, and sceneReused tells
// whether it was granted.
TEST(Technique, AReusedSceneColourIsTheFrameBeforeUntilAnotherSceneIsDrawnIntoIt) {
    GlStage s, other;
    auto red = s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})));
    other.add(square(0.5f, material(LightingModel::constant, {0, 0, 1, 1})));
    auto t = std::make_shared<Technique>();
    const TechniquePass scene = clearingScenePass("scene", "COLOR");
    t->passes = {scene, quad("compose", {{"sceneColor", "COLOR"}}, "COLOR", copySceneSource)};
    auto renderer = OffscreenRenderer::sharedRenderer();
    ASSERT_TRUE(renderer->prepareTechnique(*t)); // and makes the renderer's context current here

    const FrameTarget target;
    ASSERT_TRUE(target.complete());
    // The centre pixel of a frame of `stage`, and whether the renderer reused the scene colour.
    const auto draw = [&](GlStage& stage, bool reuse) {
        // The renderer draws into the framebuffer bound at the call, as it would into a window's
        // surface.
        target.bind();
        renderer->render(*stage.scene, *stage.camera, 16, 16, 0.0, t.get(), 4,
                         reuse ? FrameReuse::picture : FrameReuse::nothing);
        return std::make_pair(target.centre(), renderer->lastFrameStats().sceneReused);
    };
    const std::array<int, 4> redPixel{255, 0, 0, 255}, bluePixel{0, 0, 255, 255}, none{0, 0, 0, 0};
    EXPECT_EQ(draw(s, true), std::make_pair(redPixel, false)) << "nothing to reuse yet";
    red->position.x = 10.0f; // out of view
    EXPECT_EQ(draw(s, true), std::make_pair(redPixel, true)) << "the frame before, composed again";
    // Asking for no reuse draws the empty view, and that empty picture replaces the kept one. The
    // square is therefore put back and drawn again before the other scene is tried.
    EXPECT_EQ(draw(s, false), std::make_pair(none, false));
    red->position.x = 0.0f;
    EXPECT_EQ(draw(s, false), std::make_pair(redPixel, false));
    EXPECT_EQ(draw(other, true), std::make_pair(bluePixel, false))
        << "another scene's colour is never reused";
    EXPECT_EQ(draw(s, true), std::make_pair(redPixel, false)) << "nor this one's after another was drawn";
}

// Each colour channel follows one source: red the scene colour, green the silhouette chain and
// blue the clock. One centre pixel thus tells which passes ran again.
TEST(Technique, AReusedFrameKeepsItsTargetsAndRedoesOnlyThePassesThatReadTheFrame) {
    GlStage s;
    auto red = s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})));
    auto t = std::make_shared<Technique>();
    t->targets = {{"sil", 1.0f}, {"soft", 1.0f}, {"tick", 1.0f}};
    // Both passes draw the same scene, but into different targets, so one can be kept while the
    // other is redrawn.
    const TechniquePass scene = clearingScenePass("scene", "COLOR"), sil = clearingScenePass("sil", "sil");
    const std::string head = "#version 330 core\nin vec2 uv;\nout vec4 fragColor;\n";
    t->passes = {scene, sil, quad("soften", {{"sil", "sil"}}, "soft", head + R"(uniform sampler2D sil;
void main() { fragColor = texture(sil, uv); }
)"),
                 quad("clock", {}, "tick", head + R"(uniform float u_time;
void main() { fragColor = vec4(u_time); }
)"),
                 // Red from the scene, green the soft silhouette times the scene's gain, blue the clock.
                 quad("compose", {{"sceneColor", "COLOR"}, {"soft", "soft"}, {"tick", "tick"}}, "COLOR",
                      head + R"(uniform sampler2D sceneColor;
uniform sampler2D soft;
uniform sampler2D tick;
uniform float u_gain;
void main() { fragColor = vec4(texture(sceneColor, uv).r, texture(soft, uv).a * u_gain, texture(tick, uv).r, 1.0); }
)")};
    auto renderer = OffscreenRenderer::sharedRenderer();
    ASSERT_TRUE(renderer->prepareTechnique(*t)); // and makes the renderer's context current here

    const FrameTarget target;
    ASSERT_TRUE(target.complete());
    const auto draw = [&](double time, FrameReuse reuse) {
        target.bind();
        renderer->render(*s.scene, *s.camera, 16, 16, time, t.get(), 4, reuse);
        return target.centre();
    };
    const auto picture = FrameReuse::picture, shapes = FrameReuse::shapes, nothing = FrameReuse::nothing;
    // The gain comes from the scene and the clock from the time given to render, so both can
    // change while the shapes are kept. Here green is 1 × 0.2 × 255 = 51 and blue is 0.2 × 255 =
    // 51.
    s.scene->techniqueUniforms["u_gain"] = 0.2f;
    EXPECT_EQ(draw(0.2, picture), (std::array<int, 4>{255, 51, 51, 255})) << "nothing to reuse yet";
    // The square leaves the view, but the frame is said to look the same: the silhouette and its soft
    // copy are kept, while the gain and the clock are the new frame's.
    red->position.x = 10.0f;
    s.scene->techniqueUniforms["u_gain"] = 1.0f;
    // The kept silhouette now gets the gain of 1, so green is 255. The clock gives 0.6 × 255 =
    // 153.
    EXPECT_EQ(draw(0.6, picture), (std::array<int, 4>{255, 255, 153, 255}));
    // Said to have only new colours: the scene is drawn again, its silhouette kept.
    EXPECT_EQ(draw(0.6, shapes), (std::array<int, 4>{0, 255, 153, 255}));
    // With nothing kept the silhouette is empty too, so green falls to 0 together with red.
    EXPECT_EQ(draw(0.6, nothing), (std::array<int, 4>{0, 0, 153, 255})) << "drawn anew";
    red->position.x = 0.0f;
    // Fills the scene colour and the silhouette with the square again, so the preset below is the
    // only cause of a change in green.
    EXPECT_EQ(draw(0.6, nothing), (std::array<int, 4>{255, 255, 153, 255}));
    // A preset target is new input: the passes after it run again (the scene colour is still reused).
    renderer->presetTarget("sil", FloatImage{16, 16, std::vector<float>(16 * 16 * 4, 0.0f)});
    red->position.x = 10.0f;
    // Red stays because the scene colour is reused with the square out of view. Green is 0 because
    // the soft copy was made again from the empty preset.
    EXPECT_EQ(draw(0.6, picture), (std::array<int, 4>{255, 0, 153, 255}));
}
