// The caption painted into an image on a clock of the test's own: where the bubble sits, that only a
// shimmering caption shows coloured hues, and when it asks for frames.
#include "shell/CaptionView.hpp"

#include "support/QtApp.hpp"

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {

constexpr int viewWidth = 281, viewHeight = 360;

struct CaptionPaint : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    CaptionModel model{queue};
    double now = 100.0;
    CaptionView view{model, [this] { return now; }};

    QImage paint(double borderAngle = 30.0) {
        QImage image(viewWidth, viewHeight, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        view.paint(painter, QSizeF(viewWidth, viewHeight), now, borderAngle);
        return image;
    }
    /// The box of pixels whose alpha is above `alpha`; null when there are none.
    static QRect box(const QImage& image, int alpha) {
        QRect r;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > alpha) r = r.united(QRect(x, y, 1, 1));
        return r;
    }
    /// Pixels of a clearly coloured hue (the palette's), as opposed to greys, white and black.
    static std::vector<QPoint> colouredPixels(const QImage& image) {
        std::vector<QPoint> points;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                if (c.alpha() > 64 && c.hsvSaturation() > 90 && c.value() > 90) points.emplace_back(x, y);
            }
        return points;
    }
};

} // namespace

TEST_F(CaptionPaint, TheBubbleSitsAtTheBottomCentreAndOnlyAShimmeringOneShowsHues) {
    struct Case {
        const char* text;
        bool shimmer;
    };
    for (const Case c : {Case{"Hello, you.", false}, Case{"Sculpting in 3D\u2026 40%", true},
                         Case{"OpenAI didn\u2019t accept your key. Check Settings.", false}}) {
        SCOPED_TRACE(c.text);
        model.show(QString::fromUtf8(c.text), c.shimmer);
        now += 5.0; // long after the spring has settled
        const QImage image = paint();
        if (const char* keep = std::getenv("NODLET_KEEP_SHOTS"))
            image.save(QString(keep) + (c.shimmer ? "-shimmer.png" : ".png"));
        const QRectF resting = view.restingBubble(QSizeF(viewWidth, viewHeight));
        EXPECT_NEAR(resting.center().x(), viewWidth / 2.0, 0.01);
        EXPECT_NEAR(resting.bottom(), viewHeight - 4.0, 0.01);
        EXPECT_LE(resting.width(), viewWidth) << "a long text wraps inside the window";

        const QRect solid = box(image, 200); // the bubble's own fill, not its shadow
        ASSERT_FALSE(solid.isNull());
        EXPECT_NEAR(solid.center().x(), viewWidth / 2.0, 1.5);
        EXPECT_NEAR(solid.bottom() + 1, resting.bottom(), 1.5);
        EXPECT_NEAR(solid.top(), resting.top(), 1.5);
        EXPECT_GT(solid.top(), viewHeight / 2) << "well below the figure's head";
        // The shadow falls below the bubble.
        EXPECT_GT(box(image, 0).bottom(), solid.bottom() + 2);

        const auto hues = colouredPixels(image);
        if (c.shimmer) {
            EXPECT_GT(hues.size(), 100u);
            // Every hue lies on the capsule's outline: within a few pixels of the line at its radius
            // around the segment between the centres of its round ends.
            const double r = resting.height() / 2, cy = resting.center().y();
            for (const QPoint& p : hues) {
                const double px = p.x() + 0.5, py = p.y() + 0.5;
                const double sx = std::clamp(px, resting.left() + r, resting.right() - r);
                const double outline = std::hypot(px - sx, py - cy) - r;
                EXPECT_LT(std::abs(outline), 3.0) << "hue inside the bubble at " << p.x() << ", " << p.y();
            }
            EXPECT_NE(paint(30.0), paint(200.0)) << "the border turns with its angle";
        } else {
            EXPECT_TRUE(hues.empty()) << hues.size() << " coloured pixels";
        }
    }
}

TEST_F(CaptionPaint, AsksForFramesOnlyWhileItAnimatesOrShimmers) {
    EXPECT_FALSE(view.isShowing(now));
    EXPECT_FALSE(view.isAnimating(now));
    EXPECT_TRUE(box(paint(), 0).isNull()) << "a hidden caption paints nothing";

    int asked = 0;
    QObject::connect(&view, &CaptionView::needsFrames, [&] { ++asked; });
    model.show("Hello, you.", false);
    EXPECT_EQ(asked, 1);
    const QRectF resting = view.restingBubble(QSizeF(viewWidth, viewHeight));
    now += 0.1; // about halfway in: half opaque, scaled about 0.86
    EXPECT_TRUE(view.isAnimating(now));
    const QRect entering = box(paint(), 80);
    EXPECT_LT(entering.width(), resting.width() * 0.95) << "it grows in from 0.7";
    EXPECT_NEAR(entering.bottom() + 1, resting.bottom(), 1.5) << "anchored at its bottom centre";
    now += 5.0;
    EXPECT_FALSE(view.isAnimating(now));

    model.show("Sculpting in 3D\u2026 40%", true);
    now += 5.0;
    EXPECT_TRUE(view.isAnimating(now)) << "a shimmering border turns every frame";

    model.hide();
    now += 0.1;
    EXPECT_TRUE(view.isAnimating(now));
    EXPECT_FALSE(box(paint(), 0).isNull()) << "fading out";
    now += 0.2;
    EXPECT_FALSE(view.isAnimating(now));
    EXPECT_FALSE(view.isShowing(now));
    EXPECT_TRUE(box(paint(), 0).isNull());
}
