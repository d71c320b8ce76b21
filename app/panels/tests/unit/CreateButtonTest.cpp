// The create button's label and enabled state, the turning border's angle and the discount text.
#include "panels/CreateButton.hpp"
#include "panels/IntakeModel.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

// `name` becomes the end of the test's name, so it must be unique in its table and made of
// letters, digits or underscores.
struct LabelCase {
    const char* name;
    CreateButton::Input input;
    std::string label;
    bool enabled;
};

class CreateLabel : public ::testing::TestWithParam<LabelCase> {};

// The label and the enabled state are separate results: a price without a photo still reads
// "Create for €9.99", but the button is disabled.
TEST_P(CreateLabel, followsTheFirstRuleThatApplies) {
    const LabelCase& c = GetParam();
    EXPECT_EQ(CreateButton::label(c.input), c.label);
    EXPECT_EQ(CreateButton::enabled(c.input), c.enabled);
}

using In = CreateButton::Input;
// The rows fix the order: loading comes before unavailable, then the resume title, then the price,
// then the photo count. The count shows only for a partly filled set, so 0 of 3 and 3 of 3 both
// read "Create my nodlet". "Free" and "free" give "for free", while "FREE" keeps its capitals.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateLabel,
    ::testing::Values(LabelCase{"nothing", In{0, 3, {}, false, false, {}}, "Create my nodlet", false},
                      LabelCase{"onePhoto", In{1, 3, {}, false, false, {}}, "Create with 1 photo", true},
                      LabelCase{"twoPhotos", In{2, 3, {}, false, false, {}}, "Create with 2 photos", true},
                      LabelCase{"threePhotos", In{3, 3, {}, false, false, {}}, "Create my nodlet", true},
                      LabelCase{"loadingAndUnavailable", In{2, 3, "€9", true, true, "Resume"},
                                "Checking availability…", false},
                      LabelCase{"unavailable", In{2, 3, "€9", false, true, "Resume"},
                                "Temporarily unavailable", false},
                      LabelCase{"resumeOverPrice", In{1, 3, "€9", false, false, "Resume your nodlet"},
                                "Resume your nodlet", true},
                      LabelCase{"free", In{1, 3, "Free", false, false, {}}, "Create for free", true},
                      LabelCase{"freeOtherCase", In{1, 3, "free", false, false, {}}, "Create for free", true},
                      LabelCase{"FREEUpper", In{1, 3, "FREE", false, false, {}}, "Create for FREE", true},
                      LabelCase{"price", In{3, 3, "€9.99", false, false, {}}, "Create for €9.99", true},
                      LabelCase{"priceWithoutPhotoDisabled", In{0, 3, "€9.99", false, false, {}},
                                "Create for €9.99", false}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of what the model is told. The photo and the base price of €9 are the same for every
// row, so they are set in the test body.
struct FeedCase {
    const char* name;
    bool prepaid;
    std::optional<NodletAPI::Promo> promo;
    std::optional<std::string> resume;
    std::string label;
};

class CardFeedsButton : public ::testing::TestWithParam<FeedCase> {};

// This goes through IntakeModel instead of calling label() directly, so it tests which price and
// resume title the model lets through.
TEST_P(CardFeedsButton, promoPriceAndPrepaidDecideWhatShows) {
    const FeedCase& c = GetParam();
    IntakeModel model;
    model.setPhoto(0, "/p/a.png");
    model.setPrice("€9");
    model.setPrepaid(c.prepaid);
    model.setPromo(c.promo);
    model.setResumeTitle(c.resume);
    EXPECT_EQ(model.createLabelText().toStdString(), c.label);
}

// Prepaid hides the price, the promo and the resume title, leaving the photo count. Otherwise a
// promo price beats the resume title, although a plain price loses to it.
INSTANTIATE_TEST_SUITE_P(
    Table, CardFeedsButton,
    ::testing::Values(
        FeedCase{"price", false, {}, {}, "Create for €9"},
        FeedCase{"promoPrice", false, NodletAPI::Promo{"AB", 50, "€4.50"}, {}, "Create for €4.50"},
        FeedCase{"promoOverResume", false, NodletAPI::Promo{"AB", 50, "€4.50"}, "Resume", "Create for €4.50"},
        FeedCase{"resume", false, {}, "Resume", "Resume"},
        FeedCase{"prepaidNoPrice", true, {}, {}, "Create with 1 photo"},
        FeedCase{"prepaidWithPromo", true, NodletAPI::Promo{"AB", 50, "€4.50"}, "Resume",
                 "Create with 1 photo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The angle is 90 times the seconds since t0, reduced to one turn. Four seconds make 360 and so
// read 0, and one second before t0 makes -90, which must wrap up to 270 and not stay negative.
TEST(CreateButton, borderTurnsNinetyDegreesASecondFromTheReferenceDate) {
    const double t0 = 978307200.0;
    EXPECT_DOUBLE_EQ(CreateButton::borderAngle(t0), 0.0);
    EXPECT_DOUBLE_EQ(CreateButton::borderAngle(t0 + 1), 90.0);
    EXPECT_DOUBLE_EQ(CreateButton::borderAngle(t0 + 4), 0.0);
    EXPECT_DOUBLE_EQ(CreateButton::borderAngle(t0 - 1), 270.0);
    // Today's clock is some 7e10 degrees in: still reduced to a turn, and a second is still 90°.
    const double now = 1.8e9;
    const double a = CreateButton::borderAngle(now);
    EXPECT_GE(a, 0.0);
    EXPECT_LT(a, 360.0);
    // Adding 360 before the reduction keeps the difference positive when the turn wraps: from 300
    // to 30 gives -270 + 360 = 90. Doubles near 7e10 are about 1.5e-5 apart, so the comparison
    // needs a tolerance.
    EXPECT_NEAR(std::fmod(CreateButton::borderAngle(now + 1) - a + 360.0, 360.0), 90.0, 1e-4);
}

// From 100 percent up the text is the free one, and 99 is the last value shown as a percentage.
// Zero and negative values are printed as they are.
TEST(PromoCode, discountText) {
    const std::vector<std::pair<std::int64_t, std::string>> table{
        {100, "Free nodlet"}, {150, "Free nodlet"}, {99, "99% off"}, {0, "0% off"}, {-5, "-5% off"}};
    for (const auto& [percent, text] : table)
        EXPECT_EQ(PromoCode::discountText(percent), text) << percent;
}

// A code of blanks alone cannot be applied, while blanks around "AB" do no harm. The second
// argument blocks even a good code when true.
TEST(PromoCode, applyButtonTrimsOnlySpacesAndTabs) {
    EXPECT_FALSE(PromoCode::canApply(" \t ", false));
    EXPECT_TRUE(PromoCode::canApply(" AB ", false));
    EXPECT_FALSE(PromoCode::canApply("AB", true));
}

} // namespace
} // namespace nodlet
