// `--snapshot out.png`: one figure rendered off-screen, framed as a figure window shows it.
#include "cli/CLI.hpp"

#include "gfx/OffscreenRenderer.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/MainQueue.hpp"
#include "scene/NodletRig.hpp"
#include "scene/NodletStage.hpp"
#include "scene/RigBuilder.hpp"
#include "scene/SampleNodlethead.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <memory>

namespace nodlet::CLI {

namespace {

constexpr int pictureWidth = 780, pictureHeight = 1000;
constexpr double stageAspect = 0.78;
constexpr int glowFrames = 90;
constexpr float degrees = 0.017453292f; // pi / 180 in single precision

std::shared_ptr<NodletRig> buildRig(const std::optional<std::string>& model, std::optional<float> neck) {
    if (!model) {
        auto root = SampleNodlethead::make();
        return std::make_shared<NodletRig>(*root, neck);
    }
    // "blank" is the blank figure: the first blank asset installed, else the sample figure. Any other
    // value is a path: a folder holding front.png, an image file (a card) or a model file.
    return RigBuilder::makeRig(*model == "blank" ? std::nullopt : model, neck);
}

glm::vec4 backgroundColour(const std::optional<std::string>& choice) {
    if (choice == "dark") return {0.08f, 0.08f, 0.08f, 1.0f};
    if (choice == "light") return {0.92f, 0.92f, 0.92f, 1.0f};
    return {0.33f, 0.55f, 0.75f, 1.0f};
}

/// Degrees "pitch,yaw,roll" to radians; pieces that are not numbers are dropped, missing ones are 0.
glm::vec3 poseAngles(const std::string& text) {
    glm::vec3 angles{0.0f};
    int count = 0;
    std::size_t start = 0;
    while (start <= text.size() && count < 3) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (auto n = number(std::string_view(text).substr(start, comma - start)))
            angles[count++] = *n * degrees;
        start = comma + 1;
    }
    return angles;
}

} // namespace

int snapshot(const Arguments& args) {
    const auto out = value(args, "--snapshot");
    if (!out) return fail("--snapshot needs an output path");

    const auto neckText = value(args, "--neck");
    const std::optional<float> neck = neckText ? number(*neckText) : std::nullopt;

    // The model loads on a worker while this thread makes the GL context: neither needs the other, and
    // on a software renderer each is a good part of the command's time. A context that cannot be made
    // is reported below, after the model's own errors.
    auto building =
        std::async(std::launch::async, [&args, neck] { return buildRig(value(args, "--model"), neck); });
    OffscreenRenderer::available();
    std::shared_ptr<NodletRig> rig;
    try {
        rig = building.get();
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // Work the stage posts to the main queue never runs here: the command holds the main thread until
    // it returns, which is why the glow is attached directly below. The queue is the command's own, so
    // what it holds is let go at the end of the command, while the GL context still exists.
    auto queue = std::make_shared<ManualMainQueue>();
    auto stage = NodletStage::make(queue);
    stage->install(rig, stageAspect);

    if (has(args, "--bg")) stage->scene()->background = backgroundColour(value(args, "--bg"));

    // setPose takes the physics lock itself; it must not be held here as well.
    stage->physics().setPose(poseAngles(value(args, "--pose").value_or("0,0,0")), 0.0f);

    const auto yawText = value(args, "--yaw");
    const float yawDegrees = (yawText ? number(*yawText) : std::nullopt).value_or(0.0f);
    stage->setModelYaw(yawDegrees * 3.1415925f / 180.0f);

    const auto glowText = value(args, "--glow");
    stage->setGlowTarget((glowText ? number(*glowText) : std::nullopt).value_or(0.0f));

    Image picture;
    try {
        auto renderer = std::make_shared<OffscreenRenderer>();
        renderer->scene = stage->scene();
        renderer->pointOfView = stage->cameraNode();
        renderer->delegate = stage;
        stage->setGlowDevice(OffscreenRenderer::sharedRenderer());
        stage->setGlowHost(renderer);
        if (stage->glowTarget() > 0.0f) stage->attachGlow();

        // Frames at i/30 s; only the last picture is kept, so the earlier frames only advance the head
        // and the eased glow (drawing them would change nothing but the time taken).
        const int frames = stage->glowTarget() > 0.0f ? glowFrames : 1;
        for (int i = 0; i + 1 < frames; ++i)
            renderer->update(double(i) / 30.0);
        picture = renderer->snapshot(double(frames - 1) / 30.0, pictureWidth, pictureHeight, 4);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::vector<std::uint8_t> png;
    try {
        png = ImageCodec::encodePng(picture);
    } catch (const std::exception&) {
        png.clear();
    }
    if (png.empty()) return fail("encode failed");

    try {
        Files::writeAtomically(*out, png);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    printLine("neck: auto " + describe(rig->autoNeckFraction()) + ", used " + describe(rig->neckFraction()) +
              ", card: " + (rig->alphaMask() ? "true" : "false"));
    printLine("wrote " + *out);
    return 0;
}

} // namespace nodlet::CLI
