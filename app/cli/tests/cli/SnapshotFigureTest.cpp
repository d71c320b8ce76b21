// `nodlet --snapshot` with flat figures: an image file becomes a card, a model folder a relief.
#include "platform/ImageCodec.hpp"
#include "support/PixelFixtures.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace nodlet;
using namespace nodlet::test;

namespace {

// A figure image: a round head on a narrow neck on a wide body, in two colours, on transparency.
std::vector<std::uint8_t> figure(Rgba head, Rgba body) {
    // The disc has radius 85 around (150, 90), the neck is 61 pixels wide and the body 281, so the
    // opaque part spans x 10 to 290 and y 5 to 499. That is close to the 0.6 proportion of the
    // whole 300 x 500 image.
    return paintPng(300, 500, [&](int x, int y) {
        const int dx = x - 150;
        if (y < 180) return dx * dx + (y - 90) * (y - 90) <= 85 * 85 ? head : Rgba{0, 0, 0, 0};
        if (y < 220) return std::abs(dx) <= 30 ? body : Rgba{0, 0, 0, 0};
        return std::abs(dx) <= 140 ? body : Rgba{0, 0, 0, 0};
    });
}

struct Coverage {
    int pixels = 0; // alpha above 200
    // Starts inside out for a 780 x 1000 picture, so the first counted pixel replaces all four
    // bounds. With nothing counted, x1 - x0 stays at -781 and the size checks fail.
    int x0 = 780, x1 = -1, y0 = 1000, y1 = -1;
    double r = 0, g = 0, b = 0; // mean colour of those pixels (premultiplied, so nearly straight)
};

Coverage coverage(const Image& img) {
    Coverage c;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const std::uint8_t* p = img.pixel(x, y);
            // Keeps soft edges and faint shadow out of the bounds and the mean. At the lowest
            // counted alpha, 201, a premultiplied channel still holds about 79% of its straight
            // value.
            if (p[3] <= 200) continue;
            ++c.pixels;
            c.x0 = std::min(c.x0, x), c.x1 = std::max(c.x1, x), c.y0 = std::min(c.y0, y),
            c.y1 = std::max(c.y1, y);
            c.r += p[0], c.g += p[1], c.b += p[2];
        }
    // The sums become means only here; an empty picture keeps zeros instead of dividing by zero.
    if (c.pixels > 0) c.r /= c.pixels, c.g /= c.pixels, c.b /= c.pixels;
    return c;
}

struct SnapshotFigure : ::testing::Test {
    TempDir home;

    ProcessResult run(std::vector<std::string> args) { return runNodletIn(home.path(), std::move(args)); }
    // Returns a value, so it can only use EXPECT checks: gtest's ASSERT macros need a void
    // function. After a failed run it therefore still goes on to decode the file.
    Image render(const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--snapshot", out};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The whole of stdout has to match, including `card: true`, which the image card and the
        // folder relief both print.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("neck: auto 0\\.[0-9]+, used 0\\.[0-9]+, card: true\n"
                                                       "wrote " +
                                                       out + "\n")))
            << r.out;
        return ImageCodec::decodeFile(home.file(out));
    }
};

TEST_F(SnapshotFigure, AnImageFileIsAFlatCardTurnedAtMostTenDegrees) {
    home.write("card.png", figure({40, 200, 60, 255}, {200, 60, 40, 255}));
    const Image front = render("front.png", {"--model", "card.png"});
    const Coverage c = coverage(front);
    // The card stands in the middle, 1 unit high and 0.6 wide, both colours showing.
    EXPECT_NEAR((c.x0 + c.x1) / 2.0, 390.0, 12.0);
    EXPECT_GT(c.y1 - c.y0, 400);
    EXPECT_NEAR(double(c.x1 - c.x0) / double(c.y1 - c.y0), 0.6, 0.06);
    EXPECT_GT(c.pixels, 60000);
    // By area the head has about 22,700 pixels and the neck and body 81,100, which averages to red
    // 165 and green 91 before lighting. The body alone would give green 60 and the head alone red
    // 40, so passing both checks takes both parts.
    EXPECT_GT(c.g, 60.0);
    EXPECT_GT(c.r, 60.0);

    const Image ten = render("ten.png", {"--model", "card.png", "--yaw", "10"});
    const Image turned = render("turned.png", {"--model", "card.png", "--yaw", "45"});
    // Comparing bytes relies on equal poses rendering identically.
    EXPECT_EQ(ten.bytes(), turned.bytes()) << "45 degrees are limited to 10";
    const Coverage t = coverage(turned);
    EXPECT_LT(t.x1 - t.x0, c.x1 - c.x0) << "the card is seen a little from the side";
    // A flat card narrows with the cosine of its yaw: about 0.98 at 10 degrees, but 0.71 at 45,
    // which would fall below this nine tenths bound.
    EXPECT_GT(t.x1 - t.x0, (c.x1 - c.x0) * 9 / 10);
}

TEST_F(SnapshotFigure, AFolderWithAFrontImageIsARelief) {
    home.write("figure/front.png", figure({230, 190, 150, 255}, {40, 60, 200, 255}));
    home.write("figure/back.png", figure({90, 50, 20, 255}, {20, 140, 40, 255}));
    const Image front = render("relief.png", {"--model", "figure"});
    const Coverage c = coverage(front);
    EXPECT_NEAR((c.x0 + c.x1) / 2.0, 390.0, 12.0);
    EXPECT_GT(c.pixels, 60000);
    // Averaged over its own area, the front image gives blue 189 against green 88, the back image
    // blue 36 against green 120, so the order of the two channels tells which one is showing.
    EXPECT_GT(c.b, c.g) << "the front's blue body, not the back's green one";

    const Image side = render("side.png", {"--model", "figure", "--yaw", "-30"});
    // Guards against a yaw that is silently ignored; the colour checks alone would pass on an
    // unturned relief.
    EXPECT_NE(side.bytes(), front.bytes());
    const Coverage s = coverage(side);
    EXPECT_GT(s.pixels, 50000);
    EXPECT_GT(s.b, s.g) << "from the side the front still faces the camera";
}

TEST_F(SnapshotFigure, UnreadableImagesAreReported) {
    home.write("words.png", std::string("a text file, not a picture"));
    // Unlike words.png this is a valid PNG that decodes, so it reaches the separate message about
    // transparency.
    home.write("clear.png", paintPng(20, 20, [](int, int) { return Rgba{0, 0, 0, 0}; }));
    // A back image without a front does not make a relief: the folder is refused as an unsupported
    // format, with nothing between the colon and the full stop.
    home.write("empty/back.png", figure({1, 2, 3, 255}, {1, 2, 3, 255}));
    const std::pair<const char*, const char*> cases[] = {
        {"words.png", "error: Couldn't read that image.\n"},
        {"clear.png", "error: The image is fully transparent.\n"},
        {"empty", "error: Unsupported model format: .\n"},
    };
    for (const auto& [model, err] : cases) {
        const ProcessResult r = run({"--snapshot", "out.png", "--model", model});
        EXPECT_EQ(r.exitCode, 1) << model;
        EXPECT_EQ(r.err, err);
        // The neck line must not appear either when loading fails.
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

TEST_F(SnapshotFigure, AColladaModelWhoseEveryMaterialReadsAsInvisibleShows) {
    // A box red in front whose exporter wrote every material's transparency inverted.
    const std::string model = std::string(NODLET_SOURCE_DIR) + "/tests/data/models/inverted-transparency.dae";
    // Calls run() and not render(), because render() insists on `card: true` in the output.
    const ProcessResult r = run({"--snapshot", "box.png", "--model", model});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote box.png\n"), std::string::npos) << r.out;
    const Coverage c = coverage(ImageCodec::decodeFile(home.file("box.png")));
    // A fifth of the picture is 156,000 pixels, each with alpha above 200.
    EXPECT_GT(c.pixels, 780 * 1000 / 5) << "the box covers a good part of the picture, not only its shadow";
    EXPECT_GT(c.r, 120.0);
    // The margins over green and blue rule out a white or grey box, which would pass the
    // brightness check alone.
    EXPECT_GT(c.r, c.g + 80.0);
    EXPECT_GT(c.r, c.b + 80.0);
}
