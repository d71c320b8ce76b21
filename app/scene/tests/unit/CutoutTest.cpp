/*
 * Checks the path from an image file to a trimmed cut-out with its alpha mask and neck height, and
 * then the flat card that shows it. Loading reports unusable files and fully transparent images
 * through a typed failure, and trimming, mask sampling and neck search are each tested on small
 * painted images. The neck search is also run on bare lists of row widths, bottom row first, where
 * smoothing and limits can be worked out by hand. The card test checks the grid's layout, its
 * facing and its material.
 */
#include "scene/Cutout.hpp"
#include "scene/CardModel.hpp"
#include "support/PixelFixtures.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace nodlet {
namespace {

using test::Rgba;

// Returns the kind of the failure that the call throws. Another type of exception is not caught
// here and ends the test. If nothing is thrown, the test is marked as failed and the value
// returned afterwards only satisfies the return type.
CardModel::Failure::Kind failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CardModel::Failure& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return CardModel::Failure::Kind::unreadable;
}

TEST(Cutout, FailuresSayWhatWentWrong) {
    test::TempDir dir;
    // The name ends in .png but the content is text, so the failure has to come from reading the
    // bytes and not from the extension.
    const std::string text = dir.write("photo.png", std::string("just some words, no picture\n"));
    try {
        Cutout::load(text, 24);
        FAIL() << "a text file named .png loaded";
    } catch (const CardModel::Failure& e) {
        EXPECT_EQ(e.kind(), CardModel::Failure::Kind::unreadable);
        EXPECT_STREQ(e.what(), "Couldn't read that image.");
    }
    EXPECT_EQ(failureOf([&] { Cutout::load(dir.file("missing.png"), 24); }),
              CardModel::Failure::Kind::unreadable);
    EXPECT_EQ(failureOf([&] { Cutout::load(dir.path(), 24); }), CardModel::Failure::Kind::unreadable)
        << "a folder";

    // Alpha 24 equals the threshold passed to load, and only pixels above it count. The file
    // decodes well, so the kind is empty and not unreadable.
    const std::string clear = dir.write("clear.png", test::paintPng(8, 8, [](int, int) {
                                            return Rgba{0, 0, 0, 24};
                                        }));
    try {
        Cutout::load(clear, 24);
        FAIL() << "a transparent image loaded";
    } catch (const CardModel::Failure& e) {
        EXPECT_EQ(e.kind(), CardModel::Failure::Kind::empty);
        EXPECT_STREQ(e.what(), "The image is fully transparent.");
    }
}

TEST(Cutout, ImagesOverThePixelBudgetAreUnreadable) {
    // Refused by the size alone: no pixel memory of that size is needed to find out.
    test::TempDir dir;
    // A single row would count as empty once trimmed. Getting unreadable instead shows that the
    // size is refused before trimming starts.
    const auto wide = test::paintPng(20000, 1, [](int, int) { return Rgba{0, 0, 0, 255}; });
    EXPECT_EQ(failureOf([&] { Cutout::load(dir.write("wide.png", wide), 24); }),
              CardModel::Failure::Kind::unreadable);
}

TEST(Cutout, TrimsToPixelsAboveTheThreshold) {
    // Alpha equal to the threshold is outside the box; one more is inside.
    const Image image = test::paintImage(12, 10, [](int x, int y) {
        // These two corner pixels would stretch the box to the full 12 x 10 if they counted.
        // Without them it runs from column 3 to 8 and from row 2 to 6, so it is 6 wide and 5 high.
        if ((x == 0 && y == 0) || (x == 11 && y == 9)) return Rgba{0, 0, 0, 24};
        if ((x == 3 && y == 2) || (x == 8 && y == 6)) return Rgba{0, 0, 0, 25};
        return Rgba{0, 0, 0, 0};
    });
    const Cutout cut = Cutout::fromImage(image, 24);
    EXPECT_EQ(cut.width, 6);
    EXPECT_EQ(cut.height, 5);
    EXPECT_EQ(cut.rgba().size(), 6u * 5u * 4u);
    EXPECT_EQ(test::pixelAt(cut.rgba(), 6, 0, 0), (Rgba{0, 0, 0, 25}));
    EXPECT_EQ(test::pixelAt(cut.rgba(), 6, 5, 4), (Rgba{0, 0, 0, 25}));
    EXPECT_EQ(cut.image.width(), 6);
    // The image and the byte view must agree after trimming, since both are used to read the
    // cut-out.
    EXPECT_EQ(cut.image.bytes(), cut.rgba());
}

TEST(Cutout, KeepsTheFigureFromTheMiddleOfAField) {
    test::TempDir dir;
    // Opaque pixels come back from PNG exactly, so each carries its own position.
    const auto png = test::paintPng(40, 30, [](int x, int y) {
        // The figure fills columns 10 to 19 and rows 5 to 24. The largest values below are 190 and
        // 240, so a position times ten still fits into a byte, and a shift by one pixel would show
        // as a difference of 10.
        if (x < 10 || x > 19 || y < 5 || y > 24) return Rgba{0, 0, 0, 0};
        return Rgba{std::uint8_t(x * 10), std::uint8_t(y * 10), 7, 255};
    });
    const Cutout cut = Cutout::load(dir.write("figure.png", png), 24);
    ASSERT_EQ(cut.width, 10);
    ASSERT_EQ(cut.height, 20);
    for (const auto& [x, y] : {std::pair{0, 0}, {9, 0}, {0, 19}, {9, 19}, {4, 7}})
        EXPECT_EQ(test::pixelAt(cut.rgba(), 10, x, y),
                  (Rgba{std::uint8_t((x + 10) * 10), std::uint8_t((y + 5) * 10), 7, 255}));
}

TEST(Cutout, NothingLeftInOneRowOrColumnIsEmpty) {
    struct Case {
        const char* what;
        std::function<Rgba(int, int)> paint;
    };
    // A box one pixel wide or high counts as empty even when its pixels are opaque. Both
    // directions are tested because each has its own extent.
    const Case cases[] = {
        {"all at the threshold",
         [](int, int) {
             return Rgba{0, 0, 0, 24};
         }},
        {"one column",
         [](int x, int) {
             return x == 3 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 0};
         }},
        {"one row",
         [](int, int y) {
             return y == 2 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 0};
         }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { Cutout::fromImage(test::paintImage(8, 6, c.paint), 24); }),
                  CardModel::Failure::Kind::empty)
            << c.what;
    // An image without pixels takes the same way out as a transparent one.
    EXPECT_EQ(failureOf([&] { Cutout::fromImage(Image(), 24); }), CardModel::Failure::Kind::empty);
}

TEST(Cutout, MaskHas128ColumnsAndProportionalRows) {
    // Rows are 128 * height / width with the fraction cut off and at least 1: 300 x 100 gives
    // 42.67 and so 42, while 1000 x 5 gives 0.64 and is raised to 1.
    const std::tuple<int, int, int> table[] = {
        {100, 300, 384}, {1000, 5, 1}, {128, 128, 128}, {300, 100, 42}};
    for (const auto& [w, h, rows] : table) {
        const Cutout cut = Cutout::fromImage(test::paintImage(w, h,
                                                              [](int, int) {
                                                                  return Rgba{0, 0, 0, 255};
                                                              }),
                                             24);
        EXPECT_EQ(cut.mask.width, 128) << w << " x " << h;
        EXPECT_EQ(cut.mask.height, rows) << w << " x " << h;
        EXPECT_EQ(cut.mask.alpha.size(), std::size_t(128 * rows));
    }
}

TEST(Cutout, MaskSamplesTheNearestPixel) {
    // A 2 x 2 checker of alpha 255 and 40 becomes four solid quadrants, never an average.
    const Image checker = test::paintImage(2, 2, [](int x, int y) {
        // Both alphas are above the trim threshold of 24, so the box keeps all four pixels. Each
        // pixel then covers 64 x 64 mask cells.
        return (x + y) % 2 == 0 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 40};
    });
    const Cutout cut = Cutout::fromImage(checker, 24);
    ASSERT_EQ(cut.mask.height, 128);
    for (int my = 0; my < 128; ++my)
        for (int mx = 0; mx < 128; ++mx)
            ASSERT_EQ(cut.mask.alpha[std::size_t(my * 128 + mx)], ((mx < 64) == (my < 64)) ? 255 : 40)
                << mx << ", " << my;
    // Positions are fractions of the width and height, counted from the first mask row. The point
    // (0.9, 0.1) falls on alpha 40, which survives trimming but is not enough to be opaque.
    EXPECT_TRUE(cut.mask.isOpaque({0.1, 0.1}));
    EXPECT_FALSE(cut.mask.isOpaque({0.9, 0.1}));
}

TEST(Cutout, FindsTheNeckInARealisticFigure) {
    // A head on a narrow neck on a wide body; widths are measured on alpha above 128 only.
    const Image figure = test::paintImage(60, 100, [](int x, int y) {
        const int dx = x - 30;
        if (y < 30) return dx * dx + (y - 15) * (y - 15) <= 15 * 15 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 0};
        // The pixels beside the neck have alpha 128. They stay in the trimmed image but must not
        // add to the width, or these rows would be as wide as the body. The neck is in rows 30 to
        // 39 from the top, so it is 0.6 to 0.7 of the height from the bottom.
        if (y < 40) return std::abs(dx) <= 4 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 128};
        return Rgba{0, 0, 0, 255};
    });
    const Cutout cut = Cutout::fromImage(figure, 24);
    EXPECT_GT(cut.neckFraction, 0.6f);
    EXPECT_LT(cut.neckFraction, 0.7f);
}

// Widths (bottom row first) of a body `body` wide, a head `head` wide from row `notch` + 1 up, and a
// one-row notch of width 1 at `notch`.
std::vector<float> notched(int n, int notch, float body = 100.0f, float head = 200.0f) {
    std::vector<float> widths(std::size_t(n), body);
    for (int i = notch + 1; i < n; ++i)
        widths[std::size_t(i)] = head;
    widths[std::size_t(notch)] = 1.0f;
    return widths;
}

// Rows below `split` are `body` wide, the others `head` wide.
std::vector<float> twoLevels(int n, int split, float body, float head) {
    std::vector<float> widths(std::size_t(n), body);
    for (int i = split; i < n; ++i)
        widths[std::size_t(i)] = head;
    return widths;
}

TEST(Cutout, FindNeck) {
    struct Case {
        const char* what;
        std::vector<float> widths;
        float neck;
    };
    // With 100 rows the smoothing radius is 2, so both notches give (4 * 50 + 1) / 5 = 40.2 over
    // five rows each. Rows 43 to 47 and 63 to 67 tie, and the lowest one wins.
    std::vector<float> twoNotches(100, 50.0f);
    twoNotches[45] = twoNotches[65] = 1.0f;
    for (int i = 70; i < 100; ++i)
        twoNotches[std::size_t(i)] = 200.0f;
    std::vector<float> withGaps = notched(100, 50);
    // Only row 50 keeps a width here. Rows 48 to 52 all smooth to 0.2 because their windows reach
    // it, but a row that is empty itself is no candidate, so the answer is 50 and not 48.
    for (int i = 30; i < 60; ++i)
        if (i != 50) withGaps[std::size_t(i)] = 0.0f;
    // A result is the row divided by the row count, and 0.56 is the answer when no neck is found.
    // In the case with 7 against 10 the rows below the split are all alike, so 35, the lowest row
    // searched, is taken; 8 against 10 is exactly 0.8 and is not narrow enough.
    const Case cases[] = {
        {"20 rows: no search", notched(20, 10), 0.56f},
        // With radius 2 the notch pulls the smoothed width of rows notch-2 ... notch+2 down; the lowest
        // of them has no head row in its window, so the neck is found r rows below the notch.
        {"21 rows", notched(21, 10), 8.0f / 21.0f},
        {"239 rows: radius 2", notched(239, 120), 118.0f / 239.0f},
        {"240 rows: radius 2", notched(240, 120), 118.0f / 240.0f},
        {"360 rows: radius 3", notched(360, 180), 177.0f / 360.0f},
        {"the lower of two equal necks", twoNotches, 43.0f / 100.0f},
        {"row 40 of 100 is 0.4", notched(100, 42), 40.0f / 100.0f},
        {"only empty rows in the band", std::vector<float>(100, 0.0f), 0.56f},
        {"a row with width counts as a candidate only with width", withGaps, 50.0f / 100.0f},
        {"exactly 0.8 of the widest above", twoLevels(100, 60, 8.0f, 10.0f), 0.56f},
        {"below 0.8 of the widest above", twoLevels(100, 60, 7.0f, 10.0f), 35.0f / 100.0f},
        {"no wider row above", std::vector<float>(100, 30.0f), 0.56f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cutout::findNeck(c.widths), c.neck) << c.what;
}

TEST(CardModel, GridIsOneUnitHighAndAspectWide) {
    const Image image = test::paintImage(4, 8, [](int, int) { return Rgba{10, 20, 30, 255}; });
    const auto geometry = CardModel::grid(0.5f, image);
    const auto positions = geometry->source(Semantic::vertex)->packedFloats();
    const auto normals = geometry->source(Semantic::normal)->packedFloats();
    const auto uvs = geometry->source(Semantic::texcoord)->packedFloats();
    // The grid has 12 x 120 cells and therefore 13 * 121 = 1573 vertices. Two triangles per cell
    // make 2880, with 8640 indices.
    ASSERT_EQ(positions.size(), 1573u * 3);
    ASSERT_EQ(normals.size(), 1573u * 3);
    ASSERT_EQ(uvs.size(), 1573u * 2);
    ASSERT_EQ(geometry->elements.size(), 1u);
    EXPECT_EQ(geometry->elements[0].primitiveCount, 2880);
    const auto indices = geometry->elements[0].indices32();
    ASSERT_EQ(indices.size(), 8640u);

    const auto [lo, hi] = geometry->boundingBox();
    // An aspect of 0.5 puts x at -0.25 to 0.25. The card stands on y = 0, so only its width
    // depends on the aspect.
    EXPECT_EQ(lo, glm::vec3(-0.25f, 0.0f, 0.0f));
    EXPECT_EQ(hi, glm::vec3(0.25f, 1.0f, 0.0f));
    for (std::size_t v = 0; v < 1573; ++v)
        ASSERT_EQ(glm::vec3(normals[v * 3], normals[v * 3 + 1], normals[v * 3 + 2]), glm::vec3(0, 0, 1));

    // The top-left vertex (column 0, row 120) shows the image's top-left corner, the bottom right its
    // bottom-right corner.
    auto uvOf = [&](std::size_t v) { return glm::vec2(uvs[v * 2], uvs[v * 2 + 1]); };
    EXPECT_EQ(uvOf(13 * 120), glm::vec2(0.0f, 0.0f));
    EXPECT_EQ(uvOf(12), glm::vec2(1.0f, 1.0f));
    EXPECT_EQ(glm::vec2(positions[13 * 120 * 3], positions[13 * 120 * 3 + 1]), glm::vec2(-0.25f, 1.0f));

    for (std::size_t t = 0; t < indices.size(); t += 3) {
        auto at = [&](std::uint32_t i) { return glm::vec2(positions[i * 3], positions[i * 3 + 1]); };
        const glm::vec2 a = at(indices[t]), b = at(indices[t + 1]), c = at(indices[t + 2]);
        // This is the z part of the cross product of two edges. It is positive when the corners
        // run counter-clockwise as seen from +z, which agrees with the normals checked above.
        const float cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        ASSERT_GT(cross, 0.0f) << "triangle " << t / 3 << " faces away from +z";
    }

    ASSERT_EQ(geometry->materials.size(), 1u);
    const Material& m = *geometry->materials[0];
    EXPECT_EQ(m.lightingModel, LightingModel::constant);
    EXPECT_TRUE(m.doubleSided);
    EXPECT_EQ(m.blendMode, BlendMode::alpha);
    ASSERT_TRUE(m.diffuse.texture);
    // The addresses are compared, not the contents, so a copy of the pixels would fail.
    EXPECT_EQ(m.diffuse.texture->image.data(), image.data()) << "the card shows the cut-out's own pixels";
    EXPECT_EQ(m.diffuse.mip, FilterMode::linear);
}

} // namespace
} // namespace nodlet
