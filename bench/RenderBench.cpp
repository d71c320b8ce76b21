// One frame of a 200,000-triangle physically based model at 780 × 1000 with 4x multisampling and a
// two-pass technique (scene into the view colour, then a full-screen pass over it), as the figure
// windows and the snapshot command draw it. Prints the median and the first frame in milliseconds.
//   render_bench [--frames N] [--png out.png] [--grey] [--plain]
//   (--grey: a grey background in place of a transparent one; --plain: without the technique)
#include "gfx/OffscreenRenderer.hpp"
#include "platform/ImageCodec.hpp"
#include "support/MeshFixtures.hpp"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <glm/gtc/quaternion.hpp>

using namespace nodlet;

namespace {

/// A grey studio: a gradient from dark at the bottom to white at the top and two soft boxes above.
Image studio() {
    const int w = 512, h = 256;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    // Cairo's y axis points down, so the gradient runs from y = h (offset 0, dark) up to y = 0
    // (offset 1, white).
    cairo_pattern_t* g = cairo_pattern_create_linear(0, h, 0, 0);
    cairo_pattern_add_color_stop_rgb(g, 0.0, 0.25, 0.25, 0.25);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.6, 0.6, 0.6);
    cairo_pattern_add_color_stop_rgb(g, 1.0, 1.0, 1.0, 1.0);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    // Each entry is x, y, width and height with y measured from the bottom edge, hence the flip
    // against h: the first is centred at x = 60 + 55 = 115, y = 256 - (160 + 25) = 71 from the
    // top.
    for (auto [x, y, rw, rh] :
         {std::array<double, 4>{60, 160, 110, 50}, std::array<double, 4>{330, 170, 80, 40}}) {
        // A unit circle under a scaled transform makes the ellipse. Save and restore keep one
        // ellipse's translate and scale from piling onto the next; the path itself survives the
        // restore, because cairo fixes its points when they are added.
        cairo_save(cr);
        cairo_translate(cr, x + rw / 2, h - (y + rh / 2));
        cairo_scale(cr, rw / 2, rh / 2);
        cairo_arc(cr, 0, 0, 1, 0, 6.2831853);
        cairo_restore(cr);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    // Cairo requires a flush before its pixels are read directly, so that pending drawing has
    // reached memory.
    cairo_surface_flush(s);
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    const std::uint8_t* src = cairo_image_surface_get_data(s);
    // Rows are stepped by the surface's own stride in bytes, which cairo may make larger than w *
    // 4.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t px;
            std::memcpy(&px, src + y * stride + x * 4, 4);
            std::uint8_t* d = rgba.data() + (std::size_t(y) * w + x) * 4;
            // ARGB32 is a native-endian 32-bit word, so shifts pick the channels on any byte
            // order: 0xFF806040 becomes 80, 60, 40, FF. Cairo's colours are premultiplied, but the
            // gradient made every pixel opaque, so they need no division by alpha.
            d[0] = std::uint8_t(px >> 16), d[1] = std::uint8_t(px >> 8), d[2] = std::uint8_t(px),
            d[3] = std::uint8_t(px >> 24);
        }
    // src points into the surface's memory, so the surface must outlive the copy loop.
    cairo_surface_destroy(s);
    return Image(w, h, std::move(rgba));
}

// Makes a node carrying a light; the angles are in radians and turn the node, not the light
// object.
std::shared_ptr<Node> light(float intensity, glm::vec3 euler, glm::vec3 colour) {
    auto n = Node::make();
    n->light = std::make_shared<Light>();
    n->light->intensity = intensity;
    n->light->color = colour;
    n->eulerAngles = euler;
    return n;
}

// Takes the highest alpha in the 7 x 7 texels around each pixel, 49 reads besides the centre one,
// and tints where the pixel itself is not opaque. A clear pixel two texels from a solid one gets
// ring = 1 and so adds (0.15, 0.3, 0.5, 0.5); an opaque pixel gets ring = 0 and keeps its colour.
const char* const edgePass = R"(#version 330 core
in vec2 uv;
out vec4 fragColor;
uniform sampler2D sceneColor;
void main() {
    vec2 texel = 1.0 / vec2(textureSize(sceneColor, 0));
    vec4 c = texture(sceneColor, uv);
    float around = 0.0;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) around = max(around, texture(sceneColor, uv + vec2(i, j) * texel).a);
    float ring = around * (1.0 - c.a);
    fragColor = c + vec4(0.3, 0.6, 1.0, 1.0) * ring * 0.5;
}
)";

} // namespace

int main(int argc, char** argv) {
    int frames = 30;
    const char* png = nullptr;
    bool grey = false, plain = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--grey")) grey = true;
        if (!std::strcmp(argv[i], "--plain")) plain = true;
        // The options below take a value, so they are looked at only when another argument
        // follows. The plain flags are tested above this line so that they also work in last
        // place.
        if (i + 1 >= argc) break;
        // At least one frame, also when atoi gives 0 for text: the count is a divisor below, and
        // the median needs an entry besides the first frame.
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--png"))
            png = argv[++i];
    }
    try {
        auto scene = std::make_shared<Scene>();
        scene->lightingEnvironment = std::make_shared<Texture>(studio());
        scene->lightingEnvironmentIntensity = 1.1f;
        if (grey) scene->background = {0.3f, 0.3f, 0.32f, 1.0f};
        scene->rootNode->addChild(light(1100.0f, {-0.75f, -0.6f, 0.0f}, {1, 1, 1}));
        scene->rootNode->addChild(light(350.0f, {-0.2f, 0.9f, 0.0f}, {0.85f, 0.9f, 1.0f}));
        scene->rootNode->addChild(light(700.0f, {-0.5f, 3.1415925f, 0.0f}, {1, 1, 1}));

        auto material = std::make_shared<Material>();
        material->lightingModel = LightingModel::physicallyBased;
        material->diffuse.color = {0.86f, 0.55f, 0.36f, 1.0f};
        material->roughness = MaterialProperty::ofValue(0.45f);
        material->metalness = MaterialProperty::ofValue(0.1f);
        auto model = Node::make("model");
        model->geometry = MeshFixtures::sphere(0.42f, 448, material);
        model->position = {0.0f, 0.5f, 0.0f};
        scene->rootNode->addChild(model);
        long triangles = 0;
        for (const auto& e : model->geometry->elements)
            triangles += e.primitiveCount;

        auto camera = Node::make("camera");
        camera->camera = std::make_shared<Camera>();
        camera->camera->fieldOfView = 20.0f;
        camera->camera->zNear = 0.05f;
        camera->camera->zFar = 50.0f;
        // The camera aims at (0, 0.5, 0), which repeats the model's position; move both together
        // or the model leaves the centre of the picture.
        camera->position = {0.0f, 0.66f, 3.9699f};
        camera->setOrientation(
            glm::quatLookAt(glm::normalize(glm::vec3(0, 0.5f, 0) - camera->position), {0, 1, 0}));
        scene->rootNode->addChild(camera);

        auto technique = std::make_shared<Technique>();
        TechniquePass drawScene;
        drawScene.name = "scene";
        drawScene.draw = PassDraw::scene;
        drawScene.clear = true;
        TechniquePass compose;
        compose.name = "edge";
        // The first name must match the sampler uniform in edgePass. The scene pass has to come
        // first in the list, since this pass reads the colour it drew.
        compose.inputs = {{"sceneColor", "COLOR"}};
        compose.fragmentSource = edgePass;
        technique->passes = {drawScene, compose};

        // Setup time covers making the renderer and handing it the scene, camera and technique;
        // building the mesh and the studio picture is already done and not counted.
        const auto start = std::chrono::steady_clock::now();
        OffscreenRenderer renderer;
        renderer.scene = scene;
        renderer.pointOfView = camera;
        if (!plain) renderer.setTechnique(technique);
        const double setup =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        std::vector<double> times;
        Image last;
        std::clock_t cpuStart = 0;
        // Draws one frame more than asked: frame 0 bears the first-use costs and is reported
        // apart. The processor clock therefore starts at frame 1, and its total is divided by
        // frames, not frames + 1.
        for (int f = 0; f <= frames; ++f) {
            if (f == 1) cpuStart = std::clock();
            const auto t0 = std::chrono::steady_clock::now();
            last = renderer.snapshot(f / 30.0, 780, 1000, 4);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        // Processor time of every thread (llvmpipe draws on all cores): less sensitive than the wall clock
        // to other work on a busy machine.
        const double cpuPerFrame = double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC / frames;
        // The first frame must be taken out before sorting, which would lose its place. With 30
        // frames left, the median printed is entry 15, the upper of the two middle ones.
        const double first = times.front();
        times.erase(times.begin());
        std::sort(times.begin(), times.end());
        std::printf(
            "context %.1f ms; %ld triangles at 780x1000, 4x MSAA, two-pass technique: first frame %.1f ms, "
            "median %.1f ms (goal 60 ms); processor time %.1f ms a frame over all threads\n",
            setup, triangles, first, times[times.size() / 2], cpuPerFrame);
        // The picture saved is the last frame drawn, encoded after the measurements so that it
        // adds nothing to them.
        if (png) {
            const auto bytes = ImageCodec::encodePng(last);
            std::ofstream(png, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    } catch (const std::exception& e) {
        // Anything thrown while setting up, drawing or encoding ends in a message on stderr and
        // exit code 1, so a calling script can tell a failed run from a slow one.
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
