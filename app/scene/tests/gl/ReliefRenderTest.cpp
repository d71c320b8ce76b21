// A relief drawn by the real renderer: each sheet is seen only from its own side, so the front shows the
// cut-out and the back shows the back photo (or the dark silhouette), never the other sheet through it.
#include "gfx/tests/gl/GlFixture.hpp"
#include "scene/ReliefModel.hpp"
#include "support/PixelFixtures.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

Cutout solidDisc(test::Rgba colour) {
    return Cutout::fromImage(
        test::paintImage(120, 160, [&](int x, int y) { return test::ellipse(120, 160, x, y, colour); }), 24);
}

struct Seen {
    int r, g, b, a;
};

Seen centre(const Image& img) {
    const std::uint8_t* p = img.pixel(img.width() / 2, img.height() / 2);
    return {p[0], p[1], p[2], p[3]};
}

Seen look(const ReliefModel::Built& relief, float yaw) {
    testing::GlStage stage;
    auto holder = Node::make();
    holder->eulerAngles = {0.0f, yaw, 0.0f};
    relief.node->position = {0.0f, -0.5f, 0.0f};
    holder->addChild(relief.node);
    stage.scene->rootNode->addChild(holder);
    return centre(stage.snapshot(64));
}

TEST(ReliefRender, EachSheetShowsItsOwnTextureFromItsOwnSide) {
    if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL context here";
    const Cutout front = solidDisc({200, 40, 40, 255});
    const Cutout back = solidDisc({40, 200, 40, 255});
    const auto withBack = ReliefModel::make(front, std::nullopt, back);

    const Seen fromFront = look(withBack, 0.0f);
    EXPECT_EQ(fromFront.a, 255);
    EXPECT_GT(fromFront.r, 150);
    EXPECT_LT(fromFront.g, 80);

    const Seen fromBehind = look(withBack, 3.1415927f);
    EXPECT_EQ(fromBehind.a, 255);
    EXPECT_GT(fromBehind.g, 150) << "the back photo";
    EXPECT_LT(fromBehind.r, 80) << "the front sheet must not show through from behind";

    const Seen silhouette = look(ReliefModel::make(front, std::nullopt, std::nullopt), 3.1415927f);
    EXPECT_EQ(silhouette.a, 255);
    EXPECT_LT(silhouette.r, 90);
    EXPECT_NEAR(silhouette.r, silhouette.g, 3) << "dark grey";
}

} // namespace
} // namespace nodlet
