// `nodlet --snapshot` as users run it: the real binary, no display, a private home.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

using namespace nodlet;
using namespace nodlet::test;

namespace {

const std::string referenceDir = std::string(NODLET_SOURCE_DIR) + "/app/cli/tests/data";

struct Rgba {
    int r, g, b, a;
};

/// Straight (un-premultiplied) colour of a pixel, as the PNG stores it.
Rgba straight(const Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(x, y);
    if (p[3] == 0) return {0, 0, 0, 0};
    auto un = [&](int c) { return std::min(255, (c * 255 + p[3] / 2) / p[3]); };
    return {un(p[0]), un(p[1]), un(p[2]), p[3]};
}

/// Mean of 4 x 4 blocks: small enough to keep as a reference, still showing every part of the figure.
Image quarter(const Image& img) {
    const int w = img.width() / 4, h = img.height() / 4;
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 4; ++dy)
                    for (int dx = 0; dx < 4; ++dx)
                        sum += img.pixel(x * 4 + dx, y * 4 + dy)[c];
                out[(std::size_t(y) * w + x) * 4 + c] = std::uint8_t((sum + 8) / 16);
            }
    return Image(w, h, std::move(out));
}

struct Snapshot : ::testing::Test {
    TempDir home;

    /// The binary in `home` as its working folder, with no display and `home` as HOME and XDG tree.
    ProcessResult run(std::vector<std::string> args) { return runNodletIn(home.path(), std::move(args)); }
    /// Renders with the extra arguments into a file of its own and decodes it.
    Image render(std::vector<std::string> extra, const std::string& name = "shot.png") {
        std::vector<std::string> args = {"--snapshot", name};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return ImageCodec::decodeFile(home.path() + "/" + name);
    }
};

int differingPixels(const Image& a, const Image& b, int tolerance) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int c = 0; c < 4; ++c)
                if (std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c])) > tolerance) {
                    ++n;
                    break;
                }
    return n;
}

} // namespace

TEST_F(Snapshot, WritesTheSampleFigureFramedWithItsShadow) {
    const ProcessResult r = run({"--snapshot", "out.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("neck: auto 0\\.[0-9]+, used 0\\.[0-9]+, card: false\nwrote out\\.png\n")))
        << r.out;

    const Image img = ImageCodec::decodeFile(home.path() + "/out.png");
    ASSERT_EQ(img.width(), 780);
    ASSERT_EQ(img.height(), 1000);
    for (auto [x, y] : {std::pair{0, 0}, {779, 0}, {0, 999}, {779, 999}})
        EXPECT_EQ(img.pixel(x, y)[3], 0) << x << "," << y;

    // The opaque figure stands in the middle of the picture, head near the top, base near the bottom.
    int x0 = 780, x1 = -1, y0 = 1000, y1 = -1;
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 780; ++x)
            if (img.pixel(x, y)[3] == 255)
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    EXPECT_NEAR((x0 + x1) / 2.0, 390.0, 10.0);
    EXPECT_GT(y0, 60);
    EXPECT_LT(y0, 220);
    EXPECT_GT(y1, 800);
    EXPECT_LT(y1, 940);
    EXPECT_GT(x1 - x0, 250);
    EXPECT_LT(x1 - x0, 450);

    // Below the base: a dark, semi-transparent contact shadow, wider than it is tall.
    int shadow = 0;
    for (int y = y1 + 2; y < std::min(1000, y1 + 40); ++y)
        for (int x = x0; x <= x1; ++x) {
            const Rgba p = straight(img, x, y);
            if (p.a > 15 && p.a < 200 && p.r < 40 && p.g < 50 && p.b < 60 && p.b >= p.r) ++shadow;
        }
    EXPECT_GT(shadow, 2000);
}

TEST_F(Snapshot, RendersAModelFile) {
    // A tall box, 0.4 wide, 1.2 high and 0.3 deep, as an OBJ file.
    home.write("box.obj", "v -0.2 0 -0.15\nv 0.2 0 -0.15\nv 0.2 1.2 -0.15\nv -0.2 1.2 -0.15\n"
                          "v -0.2 0 0.15\nv 0.2 0 0.15\nv 0.2 1.2 0.15\nv -0.2 1.2 0.15\n"
                          "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
                          "f 4 7 3\nf 4 8 7\nf 1 5 8\nf 1 8 4\nf 2 3 7\nf 2 7 6\n");
    const ProcessResult r = run({"--snapshot", "box.png", "--model", "box.obj", "--bg", "dark"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("neck: auto [0-9.]+, used [0-9.]+, card: false\nwrote box\\.png\n")))
        << r.out;
    const Image img = ImageCodec::decodeFile(home.file("box.png"));
    // Normalised to unit height: the box fills the middle of the picture, not the corner.
    const Rgba centre = straight(img, 390, 500), corner = straight(img, 3, 3);
    EXPECT_GT(std::abs(centre.r - corner.r) + std::abs(centre.g - corner.g) + std::abs(centre.b - corner.b),
              30);
}

TEST_F(Snapshot, NeedsAnOutputPath) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--snapshot"},
                                          {"--snapshot", "--model", "x.glb"},
                                          {"--bg", "dark", "--snapshot"}}) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "error: --snapshot needs an output path\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Snapshot, ReportsFailuresWithoutWritingAnything) {
    Files::writeAtomically(home.path() + "/broken.glb", std::string("glTF this is not a model"));
    struct Case {
        std::vector<std::string> args;
        std::string errorStart;
    };
    const Case cases[] = {
        {{"--snapshot", "out.png", "--model", "broken.glb"}, "error: "},
        {{"--snapshot", "out.png", "--model", "missing.glb"}, "error: "},
        {{"--snapshot", "out.png", "--model", "notes.txt"}, "error: "},
        {{"--snapshot", "no/such/folder/out.png"}, "error: Couldn't write"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[3 % c.args.size()];
        EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(home.path() + "/out.png"));
    }
}

TEST_F(Snapshot, BackgroundChoices) {
    struct Case {
        std::vector<std::string> args;
        Rgba corner;
    };
    const Case cases[] = {
        {{"--bg", "dark"}, {20, 20, 20, 255}},     {{"--bg", "light"}, {235, 235, 235, 255}},
        {{"--bg", "blue"}, {84, 140, 191, 255}},   {{"--bg"}, {84, 140, 191, 255}},
        {{"--bg", "--glow"}, {84, 140, 191, 255}}, {{}, {0, 0, 0, 0}},
    };
    int i = 0;
    for (const Case& c : cases) {
        const Image img = render(c.args, "bg" + std::to_string(i++) + ".png");
        const Rgba p = straight(img, 3, 3);
        EXPECT_NEAR(p.r, c.corner.r, 3) << i;
        EXPECT_NEAR(p.g, c.corner.g, 3) << i;
        EXPECT_NEAR(p.b, c.corner.b, 3) << i;
        EXPECT_EQ(p.a, c.corner.a) << i;
    }
}

TEST_F(Snapshot, PoseParsing) {
    const Image rest = render({}, "rest.png");
    const Image ten = render({"--pose", "10"}, "ten.png");
    EXPECT_GT(differingPixels(rest, ten, 8), 1000); // the head nods
    // A piece with a leading space is not a number; letters give the rest pose; nan is not a number.
    EXPECT_EQ(differingPixels(ten, render({"--pose", "10, 5"}, "a.png"), 0), 0);
    EXPECT_EQ(differingPixels(ten, render({"--pose", "10,x"}, "b.png"), 0), 0);
    EXPECT_EQ(differingPixels(rest, render({"--pose", "a,b,c"}, "c.png"), 0), 0);
    EXPECT_EQ(differingPixels(rest, render({"--pose", "nan,inf,0"}, "d.png"), 0), 0);
    EXPECT_EQ(differingPixels(rest, render({"--yaw", "inf"}, "e.png"), 0), 0);
    // A full turn wraps to a yaw within a float step of 0.
    EXPECT_LT(differingPixels(rest, render({"--yaw", "360"}, "f.png"), 2), 100);
}

TEST_F(Snapshot, NeckOverrideIsPrintedAsGiven) {
    struct Case {
        const char* neck;
        std::regex line;
    };
    const Case cases[] = {
        {"0.6", std::regex("neck: auto (0\\.[0-9]+), used 0\\.6, card: false\nwrote n\\.png\n")},
        {"0.5", std::regex("neck: auto (0\\.[0-9]+), used 0\\.5, card: false\nwrote n\\.png\n")},
        {"1",
         std::regex("neck: auto (0\\.[0-9]+), used 0\\.9, card: false\nwrote n\\.png\n")}, // the rig's limit
    };
    for (const Case& c : cases) {
        const ProcessResult r = run({"--snapshot", "n.png", "--neck", c.neck});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, c.line)) << r.out;
    }
    // Not a number: no override, so the neck in use is the rig's own.
    const ProcessResult r = run({"--snapshot", "n.png", "--neck", "nan"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("auto ([0-9.]+), used ([0-9.]+)")));
    EXPECT_EQ(m[1], m[2]);
}

TEST_F(Snapshot, GlowDrawsAnIridescentOutlineOutsideTheSilhouette) {
    const Image plain = render({}, "plain.png");
    const Image glow = render({"--glow", "1"}, "glow.png");
    auto outline = [&](const Image& img) {
        int n = 0;
        for (int y = 0; y < 1000; y += 2)
            for (int x = 0; x < 780; x += 2) {
                if (plain.pixel(x, y)[3] != 0) continue; // only where the figure and its shadow are absent
                const Rgba p = straight(img, x, y);
                const int hi = std::max({p.r, p.g, p.b}), lo = std::min({p.r, p.g, p.b});
                if (p.a > 40 && hi - lo > 60) ++n; // coloured, not grey
            }
        return n;
    };
    EXPECT_EQ(outline(plain), 0);
    EXPECT_GT(outline(glow), 1500);

    // Zero and negative glow render one frame with no glow at all.
    EXPECT_EQ(differingPixels(plain, render({"--glow", "0"}, "g0.png"), 0), 0);
    EXPECT_EQ(differingPixels(plain, render({"--glow", "-1"}, "g1.png"), 0), 0);
}

TEST_F(Snapshot, MatchesTheReferencePictures) {
    struct Case {
        const char* pose;
        const char* file;
    };
    const Case cases[] = {{"0,0,0", "snapshot-rest.png"}, {"10,20,0", "snapshot-pose-10-20-0.png"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Image small = quarter(render({"--pose", c.pose}, c.file));
        const std::string reference = referenceDir + "/" + c.file;
        if (std::getenv("NODLET_UPDATE_REFERENCES"))
            Files::writeAtomically(reference, ImageCodec::encodePng(small));
        const Image expected = ImageCodec::decodeFile(reference);
        ASSERT_EQ(expected.width(), small.width());
        ASSERT_EQ(expected.height(), small.height());
        // A change in the look moves thousands of pixels; filtering noise moves a handful by a level or two.
        EXPECT_LT(differingPixels(small, expected, 6), small.width() * small.height() / 500);
    }
}
