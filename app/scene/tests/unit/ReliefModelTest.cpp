/*
 * Checks how the relief builder turns a flat cut-out into a mesh of two sheets, front and back,
 * and how the rear side gets its picture. Most geometry tests paint a small image, build it with
 * ReliefModel::make and read the result through Sheets, which unpacks the vertex data into one
 * grid per sheet. The folder tests write PNG files into a temporary directory instead and cover
 * fallbacks and failures. The texture tests skip the mesh and call spans, anchors, rearTexture and
 * backingTexture directly on hand-made cut-outs, where the neck and each pixel are known in
 * advance.
 */
#include "scene/ReliefModel.hpp"
#include "scene/CardModel.hpp"
#include "support/PixelFixtures.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace nodlet {
namespace {

using test::Rgba;

const Rgba solid{200, 120, 80, 255};

// Takes the route through Cutout::fromImage, which works out the neck itself. makeCutout further
// down fills the struct directly, for tests that need to choose the neck.
Cutout cutoutOf(int w, int h, const std::function<Rgba(int, int)>& paint) {
    return Cutout::fromImage(test::paintImage(w, h, paint), 24);
}
Cutout rectangle(int w, int h) {
    return cutoutOf(w, h, [](int, int) { return solid; });
}
Cutout disc(int w, int h) {
    return cutoutOf(w, h, [w, h](int x, int y) { return test::ellipse(w, h, x, y, solid); });
}

// The relief's sheets read back from its geometry: per vertex position, normal and uv.
struct Sheets {
    // Three floats per position and normal, two per uv. All front vertices come first and then all
    // back ones, so grid cell k is vertex k on the front and vertex cells + k on the back.
    std::vector<float> positions, normals, uvs;
    // Both lists index the same vertex arrays, six entries per quad, so entries for the back are
    // already shifted by cells.
    std::vector<std::uint32_t> front, back;
    // cells counts one sheet, not both.
    std::size_t columns = 0, cells = 0;

    // Copies everything out of the geometry, so the Built may be a temporary that dies right after
    // this constructor.
    explicit Sheets(const ReliefModel::Built& built) {
        const Geometry& g = *built.node->geometry;
        positions = g.source(Semantic::vertex)->packedFloats();
        normals = g.source(Semantic::normal)->packedFloats();
        uvs = g.source(Semantic::texcoord)->packedFloats();
        front = g.elements.at(0).indices32();
        back = g.elements.at(1).indices32();
        // Two sheets times three coordinates. For 600 x 800 that is 355,746 floats / 6 = 59,291
        // cells, and 59,291 / 281 = 211 columns.
        cells = positions.size() / 6;
        // The height of 281 rows is assumed here, whatever the image. The indexing below is right
        // only as long as the builder keeps to it.
        columns = cells / 281;
    }
    // Row by row, with j = 0 as the top of the figure.
    std::size_t cell(std::size_t i, std::size_t j) const { return j * columns + i; }
    float frontZ(std::size_t k) const { return positions[k * 3 + 2]; }
    // The back bulges towards -z, so callers negate this to get a thickness.
    float backZ(std::size_t k) const { return positions[(cells + k) * 3 + 2]; }
    // Takes a vertex index, not a cell: pass cells + k for the back.
    glm::vec3 normal(std::size_t vertex) const {
        return {normals[vertex * 3], normals[vertex * 3 + 1], normals[vertex * 3 + 2]};
    }
};

// The 281 rows make 280 steps, and the columns follow the aspect: 280 * 600 / 800 = 210 steps, so
// 211 columns. For 20 x 1000 the same sum gives only 5.6 steps, yet 9 columns are expected, so a
// very narrow image gets a finer grid than its proportion.
TEST(ReliefModel, GridFollowsTheImagesShape) {
    // 600 x 800: 59,291 cells a sheet, 118,582 vertices.
    const std::tuple<int, int, std::size_t> table[] = {{600, 800, 211}, {20, 1000, 9}, {300, 300, 281}};
    for (const auto& [w, h, columns] : table) {
        const Sheets s(ReliefModel::make(rectangle(w, h), std::nullopt, std::nullopt));
        // Compares the cell count and not s.columns, since that comes from an integer division
        // that would hide a remainder.
        EXPECT_EQ(s.cells, 281 * columns) << w << " x " << h;
        EXPECT_EQ(s.positions.size(), 2 * 281 * columns * 3);
        EXPECT_EQ(s.uvs.size(), 2 * 281 * columns * 2);
    }
}

TEST(ReliefModel, StandsOneUnitHighAspectWideCentred) {
    const auto built = ReliefModel::make(rectangle(600, 800), std::nullopt, std::nullopt);
    const Sheets s(built);
    const auto [lo, hi] = built.node->geometry->boundingBox();
    EXPECT_FLOAT_EQ(lo.x, -0.375f);
    EXPECT_FLOAT_EQ(hi.x, 0.375f);
    EXPECT_EQ(lo.y, 0.0f);
    EXPECT_EQ(hi.y, 1.0f);
    // The front sheet alone reaches above z = 0 and the back sheet alone below it, so these two
    // lines show that both have depth.
    EXPECT_GT(hi.z, 0.0f);
    EXPECT_LT(lo.z, 0.0f);
    // Front uv (0, 0) at the top-left cell; the back reads its texture mirrored.
    EXPECT_EQ(s.uvs[0], 0.0f);
    EXPECT_EQ(s.uvs[1], 0.0f);
    EXPECT_EQ(s.positions[1], 1.0f) << "row 0 is the top";
    // The first back vertex sits at the same corner as the first front vertex, but has u = 1 where
    // the front has 0.
    EXPECT_EQ(s.uvs[s.cells * 2], 1.0f);
    // The v of the last front cell, in the bottom row.
    EXPECT_EQ(s.uvs[(s.cells - 1) * 2 + 1], 1.0f);
}

TEST(ReliefModel, HeightsVanishAtTheOutlineAndStayWithinTheirLimits) {
    // In a full rectangle every cell is inside, so the outline distance is the distance to the grid's
    // border.
    Cutout cut = rectangle(280, 280);
    // Fixed by hand so that the height bands below are known: 0.535 lies 0.025 under the neck and
    // 0.63 lies 0.07 above it. Between the two only the overall limits are checked.
    cut.neckFraction = 0.56f;
    const Sheets s(ReliefModel::make(cut, std::nullopt, std::nullopt));
    // Has to stop the test on failure, because the loops below index a grid of 281 by 281.
    ASSERT_EQ(s.columns, 281u);
    bool sawHeadHeight = false;
    for (std::size_t j = 0; j <= 280; ++j) {
        // Turns a row into a height on the figure: row 0 gives 1, row 140 gives 0.5 and row 280
        // gives 0.
        const float yy = 1.0f - float(j) / 280.0f;
        for (std::size_t i = 0; i <= 280; ++i) {
            const std::size_t k = s.cell(i, j);
            // Steps to the nearest border: cell (5, 100) has 5, cell (279, 100) has 1.
            const std::size_t edge = std::min({i, j, 280 - i, 280 - j});
            const float f = s.frontZ(k), b = -s.backZ(k);
            // The three outermost rings, 0 to 2, must be exactly flat on both sheets, so that
            // front and back meet there without a gap. From ring 3 inwards both must have
            // thickness.
            if (edge <= 2) {
                ASSERT_EQ(f, 0.0f) << i << ", " << j;
                ASSERT_EQ(b, 0.0f) << i << ", " << j;
                continue;
            }
            ASSERT_GT(f, 0.0f) << i << ", " << j;
            ASSERT_LE(f, 0.09f);
            ASSERT_LE(b, 0.12f);
            ASSERT_GT(b, f) << "the back is the thicker sheet";
            if (yy <= 0.535f) {
                ASSERT_LE(f, 0.035f) << "body limits at " << yy;
                ASSERT_LE(b, 0.045f) << "body limits at " << yy;
            }
            // Without this a builder that used the body limits everywhere would pass, as the
            // checks above only set upper bounds. One front cell in the head above 0.035 is
            // enough.
            if (yy >= 0.63f && f > 0.035f) sawHeadHeight = true;
        }
    }
    EXPECT_TRUE(sawHeadHeight) << "the head takes the thicker limits";
}

// Uses a disc so that the grid has cells outside the figure, slopes in all directions and a flat
// surround.
TEST(ReliefModel, NormalsPointOutOfEachSheet) {
    const Sheets s(ReliefModel::make(disc(300, 400), std::nullopt, std::nullopt));
    // The corner cell lies outside the disc among cells of height 0.
    EXPECT_EQ(s.normal(0), glm::vec3(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(s.normal(s.cells), glm::vec3(0.0f, 0.0f, -1.0f));
    for (std::size_t v = 0; v < 2 * s.cells; ++v) {
        const glm::vec3 n = s.normal(v);
        ASSERT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
        // Vertices below s.cells belong to the front and must have a positive z. The others are
        // the back and must not.
        ASSERT_EQ(n.z > 0.0f, v < s.cells);
    }
    // Left of the centre the front rises to the right, so its normal leans left.
    const std::size_t leftOfCentre = s.cell(s.columns / 4, 140);
    EXPECT_LT(s.normal(leftOfCentre).x, 0.0f);
}

// One inside corner is enough for a quad to be drawn. Cell (100, 100) is a corner of four quads,
// so exactly these four must appear on each sheet. The alpha of 30 elsewhere must not count as
// inside, or the whole grid would be drawn.
TEST(ReliefModel, AQuadWithOneInsideCornerIsDrawnOnBothSheets) {
    // Only the pixel that cell (100, 100) samples is solid; the faint rest keeps the trim at full size.
    const Cutout cut = cutoutOf(281, 281, [](int x, int y) {
        return x == 100 && y == 100 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 30};
    });
    const Sheets s(ReliefModel::make(cut, std::nullopt, std::nullopt));
    ASSERT_EQ(s.columns, 281u);
    // Four quads, each of two triangles with three indices.
    ASSERT_EQ(s.front.size(), 4u * 6u);
    ASSERT_EQ(s.back.size(), 4u * 6u);
    const auto k = std::uint32_t(s.cell(100, 100));
    for (std::size_t q = 0; q < s.front.size(); q += 6) {
        // Looks only at the six indices of the quad that starts at q, so each quad has to touch
        // the solid cell, not just the list as a whole.
        auto has = [q](const std::vector<std::uint32_t>& list, std::uint32_t v) {
            return std::find(list.begin() + std::ptrdiff_t(q), list.begin() + std::ptrdiff_t(q + 6), v) !=
                   list.begin() + std::ptrdiff_t(q + 6);
        };
        EXPECT_TRUE(has(s.front, k)) << "quad " << q / 6;
        EXPECT_TRUE(has(s.back, k + std::uint32_t(s.cells))) << "quad " << q / 6;
    }
    // Counter-clockwise seen from outside: the front from +z, the back from -z.
    auto cross = [&](const std::vector<std::uint32_t>& list, std::size_t t) {
        auto at = [&](std::uint32_t v) { return glm::vec2(s.positions[v * 3], s.positions[v * 3 + 1]); };
        const glm::vec2 a = at(list[t]), b = at(list[t + 1]), c = at(list[t + 2]);
        return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    };
    // One loop serves both sheets because their lists were asserted to have the same length.
    for (std::size_t t = 0; t < s.front.size(); t += 3) {
        EXPECT_GT(cross(s.front, t), 0.0f);
        EXPECT_LT(cross(s.back, t), 0.0f);
    }
}

TEST(ReliefModel, DepthDetailPressesGentlyIntoTheFront) {
    test::TempDir dir;
    const Cutout cut = disc(300, 400);
    // The baseline without a depth image, against which every variant below is compared.
    const Sheets plain(ReliefModel::make(cut, std::nullopt, std::nullopt));

    const auto dark = dir.write("dark.png", test::paintPng(50, 60, [](int x, int y) {
                                    return Rgba{std::uint8_t((x * 7 + y * 3) % 23), 0, 0, 255};
                                }));
    EXPECT_EQ(Sheets(ReliefModel::make(cut, dark, std::nullopt)).positions, plain.positions)
        << "no byte above 22: no figure in the depth image";
    // A depth image that is missing or can't be read as a file must not make the build fail. The
    // result is the plain relief.
    EXPECT_EQ(Sheets(ReliefModel::make(cut, dir.file("none.png"), std::nullopt)).positions, plain.positions);
    EXPECT_EQ(Sheets(ReliefModel::make(cut, dir.path(), std::nullopt)).positions, plain.positions)
        << "a folder named like a depth image";

    // A depth figure (a grey disc) with a bright centre.
    const auto bright = dir.write("depth.png", test::paintPng(150, 200, [](int x, int y) {
                                      const double dx = (x - 75) / 75.0, dy = (y - 100) / 100.0;
                                      const double r2 = dx * dx + dy * dy;
                                      if (r2 > 1.0) return Rgba{0, 0, 0, 255};
                                      // The limit 0.0025 is a radius of 0.05, so the bright spot
                                      // reaches about 3.75 pixels sideways and 5 up and down in a
                                      // 150 x 200 image.
                                      const auto v = std::uint8_t(r2 < 0.0025 ? 250 : 120);
                                      return Rgba{v, v, v, 255};
                                  }));
    const Sheets detailed(ReliefModel::make(cut, bright, std::nullopt));
    ASSERT_EQ(detailed.positions.size(), plain.positions.size());
    for (std::size_t k = 0; k < plain.cells; ++k) {
        const float change = detailed.frontZ(k) - plain.frontZ(k);
        // Detail may move a front cell by at most 0.004 either way. The 1e-7 only absorbs float
        // rounding in the subtraction.
        ASSERT_LE(std::abs(change), 0.004f + 1e-7f) << k;
        // Where the relief is already flat, detail must not push the front through z = 0 into the
        // back.
        ASSERT_GE(detailed.frontZ(k), 0.0f);
        ASSERT_EQ(detailed.backZ(k), plain.backZ(k)) << "the back is not detailed";
    }
    // Column 105 of 211 in row 140, under the bright spot. It has to rise by more than a quarter
    // of the permitted 0.004, so that detail with no visible effect fails.
    const std::size_t centre = plain.cell(plain.columns / 2, 140);
    EXPECT_GT(detailed.frontZ(centre), plain.frontZ(centre) + 0.001f);
}

// Builds the same folder twice and compares geometry, textures, mask and neck for exact equality.
// The front, back and depth images all differ in size, so the steps that fit them to each other
// are covered as well.
TEST(ReliefModel, BuildsAreIdentical) {
    test::TempDir dir;
    dir.write("figure/front.png", test::paintPng(120, 200, [](int x, int y) {
                  return test::ellipse(120, 200, x, y, Rgba{std::uint8_t(x), std::uint8_t(y), 90, 255});
              }));
    dir.write("figure/back.png", test::paintPng(100, 150, [](int x, int y) {
                  return test::ellipse(100, 150, x, y, Rgba{30, std::uint8_t(y), std::uint8_t(x), 255});
              }));
    dir.write("figure/depth.png", test::paintPng(60, 100, [](int x, int y) {
                  return test::ellipse(
                      60, 100, x, y,
                      Rgba{std::uint8_t(x * 4), std::uint8_t(x * 4), std::uint8_t(x * 4), 255});
              }));
    const auto a = ReliefModel::make(dir.file("figure"));
    const auto b = ReliefModel::make(dir.file("figure"));
    const Geometry &ga = *a.node->geometry, &gb = *b.node->geometry;
    ASSERT_EQ(ga.sources.size(), 3u);
    // Dereferenced so that the contents are compared and not the pointers.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(*ga.sources[i].data, *gb.sources[i].data);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(*ga.elements[i].data, *gb.elements[i].data);
        EXPECT_EQ(ga.materials[i]->diffuse.texture->image.bytes(),
                  gb.materials[i]->diffuse.texture->image.bytes());
    }
    EXPECT_EQ(a.mask.alpha, b.mask.alpha);
    EXPECT_EQ(a.neckFraction, b.neckFraction);
}

TEST(ReliefModel, FolderWithoutAFrontImageIsUnreadable) {
    test::TempDir dir;
    dir.write("figure/back.png", test::paintPng(10, 10, [](int, int) { return solid; }));
    // Written out by hand instead of EXPECT_THROW because the message matters too. An exception of
    // another type leaves the try block and fails the test.
    try {
        ReliefModel::make(dir.file("figure"));
        FAIL() << "built without a front";
    } catch (const CardModel::Failure& e) {
        EXPECT_STREQ(e.what(), "Couldn't read that image.");
    }
    // This front can be decoded but has no visible pixel, which must fail with the same type. The
    // message isn't checked here.
    dir.write("clear/front.png", test::paintPng(10, 10, [](int, int) { return Rgba{0, 0, 0, 0}; }));
    EXPECT_THROW(ReliefModel::make(dir.file("clear")), CardModel::Failure);
}

// A missing, fully transparent or undecodable back must all lead to the same result. The folder
// without a back is the reference for the other two.
TEST(ReliefModel, AnUnusableBackImageLeavesTheDarkSilhouette) {
    test::TempDir dir;
    const auto front =
        test::paintPng(90, 160, [](int x, int y) { return test::ellipse(90, 160, x, y, solid); });
    dir.write("alone/front.png", front);
    dir.write("clear/front.png", front);
    dir.write("clear/back.png", test::paintPng(40, 40, [](int, int) { return Rgba{0, 0, 0, 0}; }));
    dir.write("text/front.png", front);
    dir.write("text/back.png", std::string("not an image"));
    const auto alone = ReliefModel::make(dir.file("alone"));
    // Made separately from the front file, so it checks that make() hands exactly this texture to
    // the second material, the back.
    const auto backing = ReliefModel::backingTexture(Cutout::load(dir.file("alone/front.png"), 24)).bytes();
    EXPECT_EQ(alone.node->geometry->materials.at(1)->diffuse.texture->image.bytes(), backing);
    for (const char* folder : {"clear", "text"}) {
        const auto built = ReliefModel::make(dir.file(folder));
        // The shape must not depend on the back image either, only the texture may.
        EXPECT_EQ(*built.node->geometry->sources[0].data, *alone.node->geometry->sources[0].data) << folder;
        EXPECT_EQ(built.node->geometry->materials.at(1)->diffuse.texture->image.bytes(), backing) << folder;
    }
    const Material& m = *alone.node->geometry->materials.at(0);
    EXPECT_EQ(m.lightingModel, LightingModel::constant);
    EXPECT_FALSE(m.doubleSided) << "culling keeps the coinciding sheets apart";
    // The mask has its own size: 128 wide for a front image of only 90.
    EXPECT_EQ(alone.mask.width, 128);
}

TEST(ReliefTextures, BackingIsTheMirroredSilhouetteInDarkGrey) {
    // The grey is 58 scaled by alpha: 128 gives 58 * 128 / 255 = 29, 24 gives 5, and 1 gives 0
    // while the alpha of 1 stays. Column x of the front must land in column 4 - x.
    const std::uint8_t alphas[] = {255, 128, 24, 1, 0};
    const Image image = test::paintImage(5, 2, [&](int x, int) {
        const std::uint8_t a = alphas[x];
        return Rgba{a, a, a, a};
    });
    const Cutout front{image, 5, 2, {}, 0.56f};
    const auto out = ReliefModel::backingTexture(front);
    ASSERT_EQ(out.width(), 5);
    ASSERT_EQ(out.height(), 2);
    const Rgba expected[] = {{58, 58, 58, 255}, {29, 29, 29, 128}, {5, 5, 5, 24}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(test::pixelAt(out.bytes(), 5, 4 - x, y), expected[x]) << x;
}

// No trimming happens here, so pixel coordinates in the paint function are the ones the tests
// later see.
Cutout makeCutout(int w, int h, float neck, const std::function<Rgba(int, int)>& paint) {
    return Cutout{test::paintImage(w, h, paint), w, h, {}, neck};
}

// The four anchors are rows: top, chin, neck and bottom. The neck is (1 - 0.56) * 999 = 439.56,
// cut down to 439.
TEST(ReliefTextures, Anchors) {
    const Cutout tall = makeCutout(4, 1000, 0.56f, [](int, int) { return solid; });
    const auto a = ReliefModel::anchors(tall, ReliefModel::spans(tall));
    EXPECT_EQ(a[2], 439.0f);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[3], 999.0f);
    EXPECT_EQ(a[1], 438.0f) << "every row above the neck is as wide as the widest";

    // Two rows: the neck comes out at 0 and the chin is raised to 1 (not monotone, and harmless).
    const Cutout two = makeCutout(4, 2, 0.56f, [](int, int) { return solid; });
    EXPECT_EQ(ReliefModel::anchors(two, ReliefModel::spans(two)), (std::array<float, 4>{0, 1, 0, 1}));

    // Alpha 100 is visible but doesn't count as opaque. Row 1 has solid pixels only in columns 2
    // and 3, and a span includes both its ends.
    const Cutout faint = makeCutout(6, 3, 0.5f, [](int x, int y) {
        return y == 1 && x >= 2 && x <= 3 ? solid : Rgba{0, 0, 0, 100};
    });
    const auto spans = ReliefModel::spans(faint);
    EXPECT_EQ(spans[0], (std::pair{0, 5})) << "a row without opaque pixels spans the whole width";
    EXPECT_EQ(spans[1], (std::pair{2, 3}));
}

// The output takes size and alpha from the front, mirrored: the clear columns 0 to 4 come out as
// columns 25 to 29. Only the colour comes from the back.
TEST(ReliefTextures, RearTextureKeepsTheFrontsSizeAndMirroredAlpha) {
    // Alpha grows by 4 per row, from 60 at the top to 255 in the last row, so the colour is
    // checked at many strengths.
    const Cutout front = makeCutout(30, 50, 0.56f, [](int x, int y) {
        if (x < 5) return Rgba{0, 0, 0, 0};
        return Rgba{0, 0, 0, std::uint8_t(std::min(255, 60 + y * 4))};
    });
    // One pixel has alpha 150, and undoing the premultiplication gives 120 * 255 / 150 = 204, then
    // 102 and 51. The blue around it has only alpha 100 and must leave no trace.
    const Cutout back = makeCutout(70, 20, 0.56f, [](int x, int y) {
        return x == 33 && y == 10 ? Rgba{120, 60, 30, 150} : Rgba{0, 0, 255, 100};
    });
    const Image out = ReliefModel::rearTexture(front, back);
    ASSERT_EQ(out.width(), 30);
    ASSERT_EQ(out.height(), 50);
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 30; ++x) {
            const Rgba px = test::pixelAt(out.bytes(), 30, x, y);
            const Rgba source = test::pixelAt(front.rgba(), 30, 29 - x, y);
            ASSERT_EQ(px[3], source[3]) << x << ", " << y;
            if (px[3] == 0) {
                ASSERT_EQ(px, (Rgba{0, 0, 0, 0}));
                continue;
            }
            // The one solid back pixel (plain 204, 102, 51) colours everything, premultiplied again.
            const int a = px[3];
            // At alpha 100 the red is 204 * 100 / 255 = 80. The tolerance of 1 covers rounding.
            ASSERT_NEAR(px[0], 204 * a / 255, 1);
            ASSERT_NEAR(px[1], 102 * a / 255, 1);
            ASSERT_NEAR(px[2], 51 * a / 255, 1);
        }
    }
}

TEST(ReliefTextures, FaintFrontRowsSampleTheWholeBackRow) {
    // With alpha 100 no front pixel is opaque, so each row's span falls back to the full width, 0
    // to 10, and is stretched over the back's 0 to 20.
    const Cutout front = makeCutout(11, 4, 0.5f, [](int, int) { return Rgba{0, 0, 0, 100}; });
    const Cutout back = makeCutout(21, 4, 0.5f, [](int x, int) {
        return Rgba{std::uint8_t(x * 12), 0, 0, 255};
    });
    const Image out = ReliefModel::rearTexture(front, back);
    // Output column 0 shows the back's left edge, the last column its right edge.
    EXPECT_EQ(test::pixelAt(out.bytes(), 11, 0, 2)[0], 0);
    EXPECT_EQ(test::pixelAt(out.bytes(), 11, 10, 2)[0], 240 * 100 / 255);
    // Column 5 is halfway and reads back column 10, whose red is 120. Scaled by the front's alpha
    // it is 47.
    EXPECT_EQ(test::pixelAt(out.bytes(), 11, 5, 2)[0], 120 * 100 / 255);
}

// A figure `w` wide: a head disc of radius `r` at the top, a neck down to row `neckEnd`, a wide body below.
Rgba snowman(int w, int r, int neckEnd, int x, int y, Rgba head, Rgba body) {
    // All sizes use integer division: r = 30 gives a neck 15 pixels wide, r = 15 one of 7. The
    // body leaves a margin of about 4 columns on each side.
    const int dx = x - w / 2, dy = y - r;
    if (y <= 2 * r) return dx * dx + dy * dy <= r * r ? head : Rgba{0, 0, 0, 0};
    if (y <= neckEnd) return std::abs(dx) <= r / 4 ? body : Rgba{0, 0, 0, 0};
    return std::abs(dx) <= w / 2 - 4 ? body : Rgba{0, 0, 0, 0};
}

// The back is red in the head and blue below, so a colour in the wrong place shows that head and
// body were not lined up. The neck fractions point at about row 70 on the front and row 38 on the
// back, both inside the drawn necks.
TEST(ReliefTextures, BackPhotoIsWarpedOntoTheFrontsHeadAndBody) {
    const Rgba white{255, 255, 255, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    // Front: head of radius 30 over rows 0-60, neck to row 75, body to 199. Back: half-size head.
    const Cutout front = makeCutout(100, 200, 1.0f - 70.0f / 199.0f,
                                    [&](int x, int y) { return snowman(100, 30, 75, x, y, white, white); });
    const Cutout back = makeCutout(100, 200, 1.0f - 38.0f / 199.0f,
                                   [&](int x, int y) { return snowman(100, 15, 40, x, y, red, blue); });
    const auto fa = ReliefModel::anchors(front, ReliefModel::spans(front));
    // The back turns blue from row 31 on. With the front's chin below row 40, an unwarped back
    // would show blue above the chin and fail the check for red.
    ASSERT_GT(fa[1], 40.0f);
    ASSERT_LT(fa[1], fa[2]);
    const Image out = ReliefModel::rearTexture(front, back);
    int above = 0, below = 0;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 100; ++x) {
            const Rgba px = test::pixelAt(out.bytes(), 100, x, y);
            if (px[3] != 255) continue;
            // Rows from chin to neck are left out, since the change from red to blue falls there.
            if (float(y) < fa[1]) {
                ASSERT_EQ(px, red) << x << ", " << y;
                ++above;
            } else if (float(y) > fa[2]) {
                ASSERT_EQ(px, blue) << x << ", " << y;
                ++below;
            }
        }
    }
    // Guards against passing with hardly any pixel compared.
    EXPECT_GT(above, 1000);
    EXPECT_GT(below, 5000);
}

} // namespace
} // namespace nodlet
