/*
 * Checks the repair of light fringes around a cut-out on small painted images, where single pixels
 * decide the outcome. One group puts a solid seed colour beside a row of edge pixels and looks at
 * which of them take the seed's colour. The other paints a light patch into dark hair and changes
 * one property at a time to find the limits at which the patch is cleared or kept. Colours are
 * premultiplied by alpha, so the expected bytes follow from plain colour times alpha over 255.
 */
#include "scene/CutoutEdgeCleanup.hpp"
#include "support/PixelFixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodlet {
namespace {

using test::pixelAt;
using test::Rgba;
using Bytes = std::vector<std::uint8_t>;

TEST(CutoutEdgeCleanup, InputsItCannotReadComeBackUnchanged) {
    const Bytes fourPixels(16, 100);
    EXPECT_EQ(CutoutEdgeCleanup::removeLightMatte(fourPixels, 3, 1), fourPixels) << "wrong length";
    EXPECT_EQ(CutoutEdgeCleanup::removeLightMatte(fourPixels, 0, 4), fourPixels);
    EXPECT_EQ(CutoutEdgeCleanup::removeLightMatte(fourPixels, 4, 0), fourPixels);
    // The product of -2 and -2 is 4 pixels, which agrees with the 16 bytes given, so a length
    // check alone would accept these sizes. The signs have to be checked as well.
    EXPECT_EQ(CutoutEdgeCleanup::removeLightMatte(fourPixels, -2, -2), fourPixels);
}

TEST(CutoutEdgeCleanup, ThinImagesHaveNoSeedsAndStayUnchanged) {
    // Opaque colour beside light half-transparent pixels: recoloured in a larger image.
    auto paint = [](int x, int) { return x % 2 == 0 ? Rgba{100, 40, 40, 255} : Rgba{125, 125, 125, 128}; };
    // With a width or height of 1 or 2 no pixel has neighbours on all sides, so there is nowhere
    // for a seed to lie.
    for (const auto& [w, h] : {std::pair{1, 9}, {2, 9}, {9, 1}, {9, 2}}) {
        const Bytes in = test::paintBytes(w, h, paint);
        EXPECT_EQ(CutoutEdgeCleanup::removeLightMatte(in, w, h), in) << w << " x " << h;
    }
}

TEST(CutoutEdgeCleanup, RadiusGrowsWithTheLongerSide) {
    // The values fit the longer side divided by 180 and rounded up, kept within 3 to 12: 540 gives
    // 3, 541 gives 4, 1980 gives 11 and 1981 gives 12. A side of 1 is raised to 3 and 4000 is held
    // at 12.
    const std::pair<int, int> table[] = {{540, 3},   {541, 4},   {1536, 9},  {1980, 11},
                                         {1981, 12}, {2048, 12}, {4000, 12}, {1, 3}};
    for (const auto& [side, radius] : table) {
        EXPECT_EQ(CutoutEdgeCleanup::matteRadius(side, 10), radius) << side;
        EXPECT_EQ(CutoutEdgeCleanup::matteRadius(10, side), radius) << side;
    }
}

// Solid seed colour in columns 0 to 2 (seeds in column 1), then `edge` pixels from column 3 on.
Bytes edgeFixture(Rgba seed, const std::vector<Rgba>& edge, int height = 5) {
    // The extra column at the end stays clear. Outside the middle row everything from column 3 on
    // is clear too, so the seed colour can travel only along the row of edge pixels.
    const int width = 3 + int(edge.size()) + 1;
    return test::paintBytes(width, height, [&](int x, int y) {
        if (x < 3) return seed;
        if (y == height / 2 && x - 3 < int(edge.size())) return edge[std::size_t(x - 3)];
        return Rgba{0, 0, 0, 0};
    });
}

Rgba repairedEdge(const Bytes& in, std::size_t edgeIndex, int height = 5) {
    // The width is worked out from the byte count, so the height has to be the one the fixture was
    // painted with.
    const int width = int(in.size() / 4) / height;
    return pixelAt(CutoutEdgeCleanup::removeLightMatte(in, width, height), width, 3 + int(edgeIndex),
                   height / 2);
}

TEST(CutoutEdgeCleanup, LightEdgePixelTakesItsSeedsColour) {
    // (125, 125, 125, 128) is a plain 249 grey; two steps from the seed it turns into the seed's colour
    // premultiplied again.
    const Bytes in = edgeFixture({200, 150, 120, 255}, {{125, 125, 125, 128}});
    // For red, 200 * 128 / 255 is 100.4 and is stored as 100; green and blue give 75 and 60 in the
    // same way. Alpha stays 128.
    EXPECT_EQ(repairedEdge(in, 0), (Rgba{100, 75, 60, 128}));
}

TEST(CutoutEdgeCleanup, RecoloursOnlyPixelsClearlyLighterThanTheirSeed) {
    // Alpha 254 keeps the stored colour as the plain colour for values below 254, so the differences to
    // the (100, 100, 100) seed read straight off the bytes.
    struct Case {
        const char* what;
        Rgba pixel;
        bool recoloured;
    };
    // Two limits meet here. The signed differences must add up to at least 25, and no channel may
    // be more than 12 darker than the seed: 87 is 13 darker and fails although the sum is 47.
    const Case cases[] = {
        {"differences add up to 24", {108, 108, 108, 254}, false},
        {"differences add up to 25", {109, 108, 108, 254}, true},
        {"one channel 13 darker", {87, 130, 130, 254}, false},
        {"one channel 12 darker", {88, 130, 130, 254}, true},
        {"darker everywhere", {60, 60, 60, 254}, false},
    };
    for (const Case& c : cases) {
        const Rgba out = repairedEdge(edgeFixture({100, 100, 100, 255}, {c.pixel}), 0);
        // The seed's 100 at alpha 254 is 99.6, and the expected 99 shows that the fraction is cut
        // off, not rounded.
        EXPECT_EQ(out, c.recoloured ? (Rgba{99, 99, 99, 254}) : c.pixel) << c.what;
    }
}

TEST(CutoutEdgeCleanup, OpaqueAndClearPixelsAndUnreachedPixelsKeepTheirColour) {
    const Rgba seed{100, 40, 40, 255};
    const Rgba light{125, 125, 125, 128};
    {
        SCOPED_TRACE("an opaque light pixel");
        EXPECT_EQ(repairedEdge(edgeFixture(seed, {{250, 250, 250, 255}}), 0), (Rgba{250, 250, 250, 255}));
    }
    {
        SCOPED_TRACE("a fully transparent pixel with colour bytes, and a light pixel behind it");
        // The light pixel lies in column 4, three steps from the seed and so within the radius.
        // Only the clear pixel between them can keep the seed colour away.
        const Bytes in = edgeFixture(seed, {{9, 9, 9, 0}, light});
        EXPECT_EQ(repairedEdge(in, 0), (Rgba{9, 9, 9, 0}));
        EXPECT_EQ(repairedEdge(in, 1), light) << "the spread crossed a clear pixel";
    }
    {
        // Radius 3: the seed is in column 1, so column 4 is 3 steps away and column 5 is 4 steps away.
        SCOPED_TRACE("a chain of half-transparent pixels");
        // This is the seed's own colour at alpha 128, so it is no lighter than the seed and stays
        // as it is while still passing the spread along.
        const Rgba dim{50, 20, 20, 128};
        const Bytes near = edgeFixture(seed, {dim, light});
        EXPECT_EQ(repairedEdge(near, 1), (Rgba{50, 20, 20, 128}));
        const Bytes far = edgeFixture(seed, {dim, dim, light});
        EXPECT_EQ(repairedEdge(far, 2), light) << "r + 1 steps from its seed";
    }
}

// A 60 x 100 figure of opaque hair (radius 3, hair band rows 0 to 21), a light patch in it and light
// half-blended fringe pixels nearby: what background showing through the hair looks like.
struct HairFixture {
    Rgba hair{60, 60, 60, 255};
    Rgba patch{210, 210, 210, 255};
    int patchX = 20, patchY = 5, patchW = 7, patchH = 7;
    std::vector<std::pair<int, int>> extraPatch; // single pixels added to the patch
    // 49 * 255 / 60 is 208, which is 2 away from the patch's 210, so these pixels pass as a blend
    // of that background with something clear.
    Rgba fringe{49, 49, 49, 60};                 // plain 208
    int fringeCount = 8, fringeY = 17;

    Bytes bytes() const {
        return test::paintBytes(60, 100, [&](int x, int y) {
            const bool inPatch = x >= patchX && x < patchX + patchW && y >= patchY && y < patchY + patchH;
            bool extra = false;
            for (const auto& [ex, ey] : extraPatch)
                extra = extra || (ex == x && ey == y);
            if (inPatch || extra) return patch;
            if (y == fringeY && x >= 20 && x < 20 + fringeCount) return fringe;
            return hair;
        });
    }
    bool cleared() const {
        const Bytes in = bytes();
        const Bytes out = CutoutEdgeCleanup::reopenHairGaps(in, 60, 100, 3);
        const Rgba first = pixelAt(out, 60, patchX, patchY);
        // The first patch pixel stands for the whole blob. If it is still there, the image must be
        // identical to the input, which rules out a blob that was cleared in part.
        if (first != Rgba{0, 0, 0, 0}) {
            EXPECT_EQ(out, in) << "a blob that stays is left whole";
            return false;
        }
        return true;
    }
};

TEST(CutoutEdgeCleanup, ClearsLightGapsInTheHair) {
    const HairFixture base;
    const Bytes out = CutoutEdgeCleanup::reopenHairGaps(base.bytes(), 60, 100, 3);
    int clearedPixels = 0;
    // The input holds no pixel with alpha 0, so each one counted here was cleared by this step.
    // The patch is 7 x 7, hence 49.
    for (std::size_t p = 0; p < out.size(); p += 4)
        clearedPixels += out[p + 3] == 0;
    EXPECT_EQ(clearedPixels, 49) << "exactly the patch";
    EXPECT_EQ(pixelAt(out, 60, 20, 17), base.fringe) << "the fringe is not this step's business";
    // And the whole repair then leaves the hole open.
    EXPECT_EQ(pixelAt(CutoutEdgeCleanup::removeLightMatte(base.bytes(), 60, 100), 60, 23, 8),
              (Rgba{0, 0, 0, 0}));
}

TEST(CutoutEdgeCleanup, EachHairGapTestCanKeepThePatch) {
    struct Case {
        const char* what;
        std::function<void(HairFixture&)> change;
        bool cleared;
    };
    const Case cases[] = {
        {"8 r^2 pixels", [](HairFixture& f) { f.patchW = 8, f.patchH = 9; }, true},
        {"8 r^2 + 1 pixels",
         [](HairFixture& f) {
             // 8 x 9 is 72, exactly 8 r^2 for radius 3. The added pixel touches column 27, the
             // patch's last, so it belongs to the same blob and makes 73.
             f.patchW = 8, f.patchH = 9, f.extraPatch = {{28, 5}};
         },
         false},
        {"5 r + 1 columns",
         [](HairFixture& f) {
             f.patchW = 6, f.patchH = 5;
             // The block covers columns 20 to 25 and this one-pixel line goes on to 35, which
             // makes 16 columns with only 40 pixels. The width limit is thus tested well below the
             // size limit.
             for (int x = 26; x <= 35; ++x)
                 f.extraPatch.push_back({x, 7});
         },
         true},
        {"5 r + 2 columns",
         [](HairFixture& f) {
             f.patchW = 6, f.patchH = 5;
             for (int x = 26; x <= 36; ++x)
                 f.extraPatch.push_back({x, 7});
         },
         false},
        {"one core pixel only", [](HairFixture& f) { f.patchW = 5, f.patchH = 5; }, false},
        {"30 brighter than the hair",
         [](HairFixture& f) {
             // The hair's channels average (190 + 160 + 175) / 3 = 175, so a patch of 205 is 30
             // brighter and one of 204 is 29.
             f.hair = {190, 160, 175, 255}, f.patch = {205, 205, 205, 255};
         },
         true},
        {"29 brighter than the hair",
         [](HairFixture& f) {
             f.hair = {190, 160, 175, 255}, f.patch = {204, 204, 204, 255};
         },
         false},
        {"7 fringe pixels", [](HairFixture& f) { f.fringeCount = 7; }, false},
        {"no fringe at all", [](HairFixture& f) { f.fringeCount = 0; }, false},
        {"fringe out of reach (3 r below the patch)", [](HairFixture& f) { f.fringeY = 21; }, false},
        {"fringe red 12 off",
         [](HairFixture& f) {
             // Alpha 85 is a third of 255, so the plain fringe colour is (198, 210, 210). Its red
             // is 12 below the patch's 210; raising the patch's red to 211 makes it 13.
             f.fringe = {66, 70, 70, 85};
         },
         true},
        {"fringe red 13 off",
         [](HairFixture& f) {
             f.fringe = {66, 70, 70, 85}, f.patch = {211, 210, 210, 255};
         },
         false},
        {"patch below the hair band", [](HairFixture& f) { f.patchY = 30, f.fringeY = 40; }, false},
        {"patch not neutral",
         [](HairFixture& f) {
             f.patch = {230, 210, 210, 255};
         },
         false},
        {"patch too dark",
         [](HairFixture& f) {
             f.patch = {170, 170, 170, 255};
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh fixture, so exactly one change separates it from the patch
        // that is cleared.
        HairFixture f;
        c.change(f);
        EXPECT_EQ(f.cleared(), c.cleared) << c.what;
    }
}

TEST(CutoutEdgeCleanup, APatchCrossingTheBandIsJudgedByItsPartInside) {
    // 7 x 12 pixels would be too many for radius 3 (84 > 72); the 7 x 7 inside the band (rows 15 to 21)
    // pass, and only they are cleared.
    HairFixture f;
    // The fringe row lies below the hair band and still counts: row 30 is 9 rows, or 3 r, under
    // row 21, the last one of the part inside.
    f.patchY = 15, f.patchH = 12, f.fringeY = 30;
    const Bytes out = CutoutEdgeCleanup::reopenHairGaps(f.bytes(), 60, 100, 3);
    EXPECT_EQ(pixelAt(out, 60, 22, 21), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(out, 60, 22, 22), f.patch);
}

} // namespace
} // namespace nodlet
