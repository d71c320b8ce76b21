// The caption model's timed hides on a manual main queue: a newer show or a hide cancels the pending
// one, and a hide that comes due after the model is gone does nothing.
#include "shell/CaptionModel.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

namespace {

struct CaptionFixture : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    /// Moves the queue's clock and runs what came due.
    void wait(double seconds) {
        queue->advance(seconds);
        queue->drain();
    }
};

} // namespace

using CaptionTimedHide = CaptionFixture;

TEST_F(CaptionTimedHide, TheLatestShowDecidesWhenTheCaptionHides) {
    struct Case {
        const char* name;
        std::optional<double> second; ///< duration of a show 1 s after a show for 4 s
        double visibleUntil;          ///< seconds after the first show; infinity: stays
    };
    const Case cases[] = {
        {"shorter", 3.0, 4.0},
        {"longer", 5.0, 6.0},
        {"untimed", std::nullopt, 1e9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionModel caption(queue);
        caption.show("Hello, you.", false, 4.0);
        wait(1.0);
        caption.show("Sculpting in 3D\u2026 40%", true, c.second);
        EXPECT_EQ(caption.text(), "Sculpting in 3D\u2026 40%");
        EXPECT_TRUE(caption.shimmering());
        double t = 1.0;
        for (const double step : {2.9, 0.2, 0.5, 1.3, 0.2, 100.0}) {
            wait(step);
            t += step;
            EXPECT_EQ(caption.visible(), t < c.visibleUntil - 1e-9) << "at " << t << " s";
        }
        EXPECT_EQ(caption.text(), "Sculpting in 3D\u2026 40%") << "hiding keeps the text";
        EXPECT_TRUE(caption.shimmering());
    }
}

TEST_F(CaptionTimedHide, HideCancelsThePendingHideAndTellsOnlyRealChanges) {
    CaptionModel caption(queue);
    int changes = 0;
    QObject::connect(&caption, &CaptionModel::changed, [&] { ++changes; });
    caption.hide();
    EXPECT_EQ(changes, 0) << "hiding a hidden caption changes nothing";

    caption.show("Click to make it you", false, 4.0);
    EXPECT_TRUE(caption.visible());
    caption.hide();
    EXPECT_FALSE(caption.visible());
    wait(1.0);
    caption.show("Hello, you.", false);
    wait(10.0);
    EXPECT_TRUE(caption.visible()) << "the cancelled hide must not take down the later caption";
    EXPECT_EQ(changes, 3);
}

TEST_F(CaptionTimedHide, AHideDueAfterTheModelIsGoneDoesNothing) {
    {
        CaptionModel caption(queue);
        caption.show("Hello, you.", false, 3.0);
    }
    wait(5.0); // must not touch the destroyed model
    EXPECT_EQ(queue->pending(), 0u);
}
