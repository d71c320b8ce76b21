// Where the intake panel stands, how it grows and shrinks, and which clicks close it.
#include "panels/IntakeGeometry.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

using namespace IntakeGeometry;

// A 1440 x 900 screen with a 30-point panel along its top, and a second one to its right.
const ScreenInfo main{{0, 0, 1440, 900}, {0, 0, 1440, 870}};
// Y grows upward here, so this screen's usable area starts 40 points above its bottom edge and
// reaches the top, 40 + 984 = 1024.
const ScreenInfo second{{1440, 0, 1280, 1024}, {1440, 40, 1280, 984}};

// One placement to try. The panel's width is fixed at 436 in the test body, so a case gives its
// height alone.
struct PlaceCase {
    const char* name;
    ScreenRect figure;
    double height;
    ScreenRect frame;
};

// The expected x and y come from the figure, while width and height pass through unchanged, even
// when the panel is taller than the screen.
class Place : public ::testing::TestWithParam<PlaceCase> {};

// The panel goes left of the figure, overlapping it by 30: 800 - 436 + 30 = 394. For a figure at x
// 100 that gives -306, off the screen, so it goes right instead, at 100 + 280 - 30 = 350. The y is
// then held inside the visible frame: a figure at y 700 would give 880 - 250 + 43.2 = 673.2, cut
// to 870 - 500 = 370. At height 1000 the top edge wins and the bottom hangs out at 870 - 1000 =
// -130.
TEST_P(Place, besideTheFigureWithinTheVisibleFrame) {
    const PlaceCase& c = GetParam();
    // The screen order matters for a figure touching neither screen: the first one listed then
    // supplies the frame, and x is left off-screen at -1750.
    EXPECT_EQ(place(c.figure, 436, c.height, {main, second}), c.frame);
}

// Figure 280 x 360: middle y + 0.12 h = mid + 43.2.
INSTANTIATE_TEST_SUITE_P(
    Table, Place,
    ::testing::Values(PlaceCase{"leftWhenThereIsRoom",
                                {800, 200, 280, 360},
                                500,
                                {800 - 436 + 30, 380 - 250 + 0.12 * 360, 436, 500}},
                      PlaceCase{"rightNearTheLeftEdge",
                                {100, 200, 280, 360},
                                500,
                                {100 + 280 - 30, 380 - 250 + 0.12 * 360, 436, 500}},
                      PlaceCase{"bottomClamp", {800, -200, 280, 360}, 500, {394, 0, 436, 500}},
                      PlaceCase{"topClampBelowThePanel", {800, 700, 280, 360}, 500, {394, 370, 436, 500}},
                      PlaceCase{"tooTallAlignsTheTop", {800, 200, 280, 360}, 1000, {394, -130, 436, 1000}},
                      PlaceCase{
                          "secondScreensFrame", {1500, 0, 280, 360}, 500, {1500 + 280 - 30, 40, 436, 500}},
                      PlaceCase{"noScreenTouchedUsesTheMain",
                                {-2000, 200, 280, 360},
                                500,
                                {-2000 + 280 - 30, 380 - 250 + 0.12 * 360, 436, 500}}),
    [](const auto& info) { return std::string(info.param.name); });

// The head point is the figure's middle x and 72 % of its height up from the bottom: 200 + 259.2 =
// 459.2. Growing starts and shrinking ends centred on it.
TEST(IntakeGeometry, growsFromAndShrinksToTheHead) {
    const ScreenRect figure{800, 200, 280, 360};
    EXPECT_EQ(headPoint(figure), (ScreenPoint{940, 200 + 0.72 * 360}));
    // The start frame is 0.3 of the final size, 400 x 500 giving 120 x 150, so the proportions
    // hold while the panel grows.
    const ScreenRect start = growStart(figure, 400, 500);
    EXPECT_DOUBLE_EQ(start.width, 120);
    EXPECT_DOUBLE_EQ(start.height, 150);
    EXPECT_DOUBLE_EQ(start.midX(), 940);
    EXPECT_DOUBLE_EQ(start.midY(), 200 + 0.72 * 360);
    // The shrink target has a fixed size of 40 x 40, so its corner lies 20 left of and 20 below
    // the head point.
    EXPECT_EQ(shrinkEnd(figure), (ScreenRect{920, 200 + 0.72 * 360 - 20, 40, 40}));
    // An overshooting curve carries the frame past its place, then back.
    const ScreenRect to{0, 0, 400, 500};
    EXPECT_EQ(interpolate(start, to, 1.0), to);
    // Progress above 1 must not be clamped: from width 120 to 400, a straight blend at 1.05 gives
    // 120 + 280 * 1.05 = 414.
    EXPECT_GT(interpolate(start, to, 1.05).width, 400);
}

// A series of mouse events and the number of cancels it should cause in total.
struct ClickCase {
    const char* name;
    std::vector<std::pair<char, ScreenPoint>> events; ///< 'p'/'r' left press/release, 'R' right press
    // The answer the ignore callback gives for each point, standing for a click the figure takes
    // for itself.
    bool ignoreAll;
    // Stops the rule after its start and before the first event, as when the panel is already
    // closing.
    bool stopFirst;
    int cancels;
};

class Clicks : public ::testing::TestWithParam<ClickCase> {};

// A left click is judged on release, from the distance to its press: a move of (3, 3), about 4.24,
// still cancels, while 5 counts as a drag. A right click is judged on press and takes no ignore
// callback, so a claim by the figure cannot hold it back.
TEST_P(Clicks, cancelOnlyForShortClicksOutside) {
    const ClickCase& c = GetParam();
    const ScreenRect panel{100, 100, 400, 500};
    OutsideClicks rule;
    rule.start();
    if (c.stopFirst) rule.stop();
    int cancels = 0;
    auto ignore = [&](ScreenPoint) { return c.ignoreAll; };
    for (const auto& [kind, at] : c.events) {
        bool cancel = false;
        if (kind == 'p') cancel = rule.press(OutsideClicks::Button::left, at, panel);
        if (kind == 'r') cancel = rule.release(OutsideClicks::Button::left, at, panel, ignore);
        if (kind == 'R') cancel = rule.press(OutsideClicks::Button::right, at, panel);
        // Adding up the cancels shows a double one as well as a missing one.
        cancels += cancel ? 1 : 0;
    }
    EXPECT_EQ(cancels, c.cancels);
}

// The panel covers x from 100 up to but not including 500: a release at 100 is inside, one at 500
// is outside. A release uses up its press, so a second release on its own does nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Clicks,
    ::testing::Values(
        ClickCase{"shortClickOutside", {{'p', {700, 300}}, {'r', {703, 303}}}, false, false, 1},
        ClickCase{"dragOfFive", {{'p', {700, 300}}, {'r', {705, 300}}}, false, false, 0},
        ClickCase{"releaseInsidePanel", {{'p', {99, 300}}, {'r', {100, 300}}}, false, false, 0},
        ClickCase{"releaseOnPanelsFarEdgeIsOutside", {{'p', {500, 300}}, {'r', {500, 300}}}, false, false, 1},
        ClickCase{"claimedByTheFigure", {{'p', {700, 300}}, {'r', {700, 300}}}, true, false, 0},
        ClickCase{"releaseWithoutPress", {{'r', {700, 300}}}, false, false, 0},
        ClickCase{
            "onePressOneCancel", {{'p', {700, 300}}, {'r', {700, 300}}, {'r', {700, 300}}}, false, false, 1},
        ClickCase{"rightPressOutsideEvenWhenClaimed", {{'R', {700, 300}}}, true, false, 1},
        ClickCase{"rightPressInside", {{'R', {200, 300}}}, false, false, 0},
        ClickCase{"afterDismiss", {{'p', {700, 300}}, {'r', {700, 300}}, {'R', {700, 300}}}, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nodlet
