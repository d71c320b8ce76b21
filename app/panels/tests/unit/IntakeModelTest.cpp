// The intake model's slot operations, the file picker path, the promo reset and the card's actions.
#include "panels/IntakeModel.hpp"
#include "panels/FilePicker.hpp"

#include <gtest/gtest.h>
#include <map>

namespace nodlet {
namespace {

using Slots = std::array<std::optional<std::string>, 3>;
using Paths = std::vector<std::string>;
const std::nullopt_t none = std::nullopt;

// Writes all three slots, empty ones included, so a second fill leaves nothing of the first: after
// {none, B, none}, filling {C, none, A} empties slot 1.
void fill(IntakeModel& model, const Slots& values) {
    for (int i = 0; i < 3; ++i)
        model.setPhoto(i, values[std::size_t(i)]);
}

struct SlotCase {
    const char* name;
    Slots before;
    Paths paths;
    std::optional<int> putAt; ///< none: add
    Slots after;
};

class SlotOperations : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotOperations, fillOnlyWithImagesInOrder) {
    const SlotCase& c = GetParam();
    IntakeModel model;
    fill(model, c.before);
    if (c.putAt)
        model.put(c.paths, *c.putAt);
    else
        model.add(c.paths);
    EXPECT_EQ(model.photos(), c.after);
}

// add fills empty slots from the left and steps over taken ones: x.jpg and y.jpeg land in slots 0
// and 2 around B.png. put starts at its slot and replaces what is there: x, y and z put at 1 give
// slots 1 and 2 to x and y, and z is dropped. Paths that aren't images use up no slot, and
// Face.JPG counts despite its capitals. The lambda names each test after its row, so row names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotOperations,
    ::testing::Values(
        SlotCase{"addFourIntoEmpty",
                 {},
                 {"/p/a.png", "/p/b.jpg", "/p/c.heic", "/p/d.webp"},
                 none,
                 {"/p/a.png", "/p/b.jpg", "/p/c.heic"}},
        SlotCase{"addTwoAroundFilledMiddle",
                 {none, "/p/B.png", none},
                 {"/p/x.jpg", "/p/y.jpeg"},
                 none,
                 {"/p/x.jpg", "/p/B.png", "/p/y.jpeg"}},
        SlotCase{"addToFullChangesNothing",
                 {"/a.png", "/b.png", "/c.png"},
                 {"/d.png"},
                 none,
                 {"/a.png", "/b.png", "/c.png"}},
        SlotCase{"addSkipsTextAndNoExtension",
                 {},
                 {"/p/notes.txt", "/p/photo", "/p/doc.pdf", "/p/Face.JPG"},
                 none,
                 {"/p/Face.JPG", none, none}},
        SlotCase{"addKeepsDuplicates", {}, {"/p/a.png", "/p/a.png"}, none, {"/p/a.png", "/p/a.png", none}},
        SlotCase{"putNonImagesLeavesEmptySlot", {}, {"/p/notes.txt", "/p/photo"}, 1, {}},
        SlotCase{"putNonImagesLeavesFilledSlot",
                 {none, "/p/B.png", none},
                 {"/p/notes.txt"},
                 1,
                 {none, "/p/B.png", none}},
        SlotCase{"putThreeAtOneWithZeroFilled",
                 {"/p/A.png", none, none},
                 {"/p/x.png", "/p/y.png", "/p/z.png"},
                 1,
                 {"/p/A.png", "/p/x.png", "/p/y.png"}},
        SlotCase{"putReplacesFilledSlot",
                 {"/p/A.png", "/p/B.png", "/p/C.png"},
                 {"/p/x.png"},
                 2,
                 {"/p/A.png", "/p/B.png", "/p/x.png"}},
        SlotCase{
            "putSkipsNonImagesBeforeFirstImage", {}, {"/p/a.txt", "/p/b.png"}, 2, {none, none, "/p/b.png"}},
        SlotCase{"putOutsideTheSlotsIsIgnored", {}, {"/p/a.png"}, 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A picker that gives the same prepared answer whenever asked and keeps the flag it was asked
// with, so no dialog opens in the tests.
class ScriptedPicker : public FilePicker {
  public:
    explicit ScriptedPicker(std::optional<Paths> answer) : answer_(std::move(answer)) {}
    std::optional<Paths> pick(bool multiple) override {
        asked.push_back(multiple);
        return answer_;
    }
    std::vector<bool> asked;

  private:
    std::optional<Paths> answer_;
};

struct ChooseCase {
    const char* name;
    Slots before;
    std::optional<Paths> answer; ///< none: cancelled
    std::optional<int> slot;
    Slots after;
};

class Choose : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(Choose, asksOnceAndFillsAsPicked) {
    const ChooseCase& c = GetParam();
    IntakeModel model;
    fill(model, c.before);
    auto picker = std::make_shared<ScriptedPicker>(c.answer);
    model.setFilePicker(picker);
    model.choose(c.slot);
    EXPECT_EQ(model.photos(), c.after);
    // One file for a slot, several for the empty slots.
    EXPECT_EQ(picker->asked, std::vector<bool>{!c.slot.has_value()});
}

// A cancelled pick leaves the slot's old photo in place. The picker's answer is still filtered by
// the model, so notes.txt leaves slot 0 empty. With no slot given the files go the way of add: of
// four, 1.png and 2.png take slots 0 and 2 around B.png and the rest are dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, Choose,
    ::testing::Values(
        ChooseCase{"cancelledChangesNothing", {none, none, "/p/C.png"}, none, 2, {none, none, "/p/C.png"}},
        ChooseCase{
            "slotTwoReplaced", {none, none, "/p/C.png"}, Paths{"/p/new.png"}, 2, {none, none, "/p/new.png"}},
        ChooseCase{"typedNonImageRefused", {}, Paths{"/p/notes.txt"}, 0, {}},
        ChooseCase{"noSlotFourFiles",
                   {none, "/p/B.png", none},
                   Paths{"/p/1.png", "/p/2.png", "/p/3.png", "/p/4.png"},
                   none,
                   {"/p/1.png", "/p/B.png", "/p/2.png"}},
        ChooseCase{"noSlotCancelled", {"/p/A.png", none, none}, none, none, {"/p/A.png", none, none}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntakeModel, filledIsTheFilledSlotsInOrder) {
    IntakeModel model;
    EXPECT_TRUE(model.filled().empty());
    fill(model, {none, "/p/B.png", none});
    EXPECT_EQ(model.filled(), Paths{"/p/B.png"});
    fill(model, {"/p/C.png", none, "/p/A.png"});
    // Slot order, not name order: C.png in slot 0 comes before A.png in slot 2. The inner
    // parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(model.filled(), (Paths{"/p/C.png", "/p/A.png"}));
}

// Gives promo fields and other fields a value before the reset, so a promo field that is missed or
// another field that is wiped shows up.
TEST(IntakeModel, resetPromoClearsOnlyThePromoState) {
    IntakeModel model;
    fill(model, {"/p/A.png", none, none});
    model.setPrice("€9");
    model.setPrepaid(true);
    model.setBillingLoading(true);
    model.setBillingError("down");
    model.setResumeTitle("Resume");
    model.setNotice("Try another photo");
    model.setCanUsePromo(true);
    model.setPromo(NodletAPI::Promo{"AB", 20, "€7"});
    model.setPromoEntry("AB");
    model.setPromoOpen(true);
    model.setPromoChecking(true);
    model.setPromoError("no");

    model.resetPromo();

    EXPECT_FALSE(model.canUsePromo());
    EXPECT_FALSE(model.promo());
    EXPECT_EQ(model.promoEntry(), "");
    EXPECT_FALSE(model.promoOpen());
    EXPECT_FALSE(model.promoChecking());
    EXPECT_FALSE(model.promoError());
    EXPECT_EQ(model.photos(), (Slots{"/p/A.png", none, none}));
    EXPECT_EQ(model.price(), "€9");
    EXPECT_TRUE(model.prepaid());
    EXPECT_TRUE(model.billingLoading());
    EXPECT_EQ(model.billingError(), "down");
    EXPECT_EQ(model.resumeTitle(), "Resume");
    EXPECT_EQ(model.notice(), "Try another photo");
}

// Two files mean two signals, not one for the whole add.
TEST(IntakeModel, eachSlotWriteIsItsOwnChange) {
    IntakeModel model;
    int changes = 0;
    // The lambda runs directly inside the emit, so the count is final when add returns and no
    // event loop is needed.
    QObject::connect(&model, &IntakeModel::photosChanged, [&] { ++changes; });
    model.add({"/p/a.png", "/p/b.png"});
    EXPECT_EQ(changes, 2);
    // The string list keeps its three places: an empty slot is an empty string, so indexes still
    // match the slots.
    EXPECT_EQ(model.photoList(), (QStringList{"/p/a.png", "/p/b.png", ""}));
}

struct ApplyCase {
    const char* name;
    std::string entry;
    bool checking;
    std::vector<std::string> submitted;
};

class ApplyPromo : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyPromo, submitsTheTrimmedCodeOnlyWhenThereIsOne) {
    const ApplyCase& c = GetParam();
    IntakeModel model;
    std::vector<std::string> submitted;
    // Collects the codes instead of keeping the last one, so a call with an empty string differs
    // from no call.
    model.onApplyPromo = [&](const std::string& code) { submitted.push_back(code); };
    model.setPromoEntry(c.entry);
    model.setPromoChecking(c.checking);
    model.applyPromo();
    EXPECT_EQ(submitted, c.submitted);
    EXPECT_EQ(model.promoEntry(), c.entry); // the field keeps what was typed
}

// The submitted code is trimmed, the field is not: "  AB \n" goes out as "AB". U+2028, the Unicode
// line separator, counts as white space too, so trimming ASCII blanks alone would submit it. While
// a check is running, another apply is ignored.
INSTANTIATE_TEST_SUITE_P(Table, ApplyPromo,
                         ::testing::Values(ApplyCase{"trimmed", "  AB \n", false, {"AB"}},
                                           ApplyCase{"spacesOnly", "   \t ", false, {}},
                                           ApplyCase{"lineBreaksOnly", "\n\u2028", false, {}},
                                           ApplyCase{"whileChecking", "AB", true, {}},
                                           ApplyCase{"empty", "", false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntakeModel, editingTheCodeClearsTheRefusal) {
    IntakeModel model;
    model.setPromoError("Unknown code");
    model.setPromoEntry("AB"); // the controller's or the initial value: no user edit
    EXPECT_EQ(model.promoError(), "Unknown code");
    // The user's path: it stores the text as setPromoEntry does and also drops the refusal, which
    // belonged to the old code.
    model.editPromoEntry("ABC");
    EXPECT_EQ(model.promoEntry(), "ABC");
    EXPECT_FALSE(model.promoError());
}

TEST(IntakeModel, removingACodeClearsItAndTheEntryButLeavesTheRowState) {
    IntakeModel model;
    model.setPromo(NodletAPI::Promo{"AB", 100, "Free"});
    model.setPromoEntry("AB");
    model.removePromo();
    EXPECT_FALSE(model.promo());
    EXPECT_EQ(model.promoEntry(), "");
    EXPECT_FALSE(model.promoOpen());
}

TEST(IntakeModel, createSendsTheFilledPhotosOnlyWhileEnabled) {
    IntakeModel model;
    std::vector<Paths> created;
    model.onCreate = [&](const Paths& p) { created.push_back(p); };
    model.create(); // no photo: disabled
    fill(model, {none, "/p/B.png", "/p/C.png"});
    model.setBillingLoading(true);
    model.create();
    model.setBillingLoading(false);
    model.create();
    // Three calls, one delivery: the call without photos and the one during loading are dropped,
    // not queued until create is enabled.
    EXPECT_EQ(created, std::vector<Paths>{(Paths{"/p/B.png", "/p/C.png"})});
}

TEST(IntakeModel, brokenPhotosAreNotCountedAndAreFoundOutAtCreate) {
    IntakeModel model;
    std::vector<Paths> created;
    model.onCreate = [&](const Paths& p) { created.push_back(p); };
    // Plays the file system for checkPhoto. The lambda holds it by reference, so changing an entry
    // later is seen by the next check, and a path without an entry makes at() throw and fails the
    // test.
    std::map<std::string, PhotoProblem> disk{{"/p/a.png", PhotoProblem::none},
                                             {"/p/fake.png", PhotoProblem::notImage},
                                             {"/p/vanish.jpg", PhotoProblem::none}};
    model.checkPhoto = [&](const std::string& path) { return disk.at(path); };
    model.add({"/p/a.png", "/p/fake.png", "/p/vanish.jpg"});
    // The card read the files: one is no image.
    model.report(1, "/p/fake.png", PhotoProblem::notImage);
    model.report(2, "/p/other.jpg", PhotoProblem::missing); // about a file the slot no longer holds
    EXPECT_EQ(model.problem(1), PhotoProblem::notImage);
    EXPECT_EQ(model.problem(2), PhotoProblem::none);
    // A slot with a problem keeps its file, so filled still has three paths, while usable and the
    // button's count leave it out: 3 - 1 = 2.
    EXPECT_EQ(model.usable(), (Paths{"/p/a.png", "/p/vanish.jpg"}));
    EXPECT_EQ(model.filled().size(), 3u);
    EXPECT_EQ(model.createLabelText().toStdString(), "Create with 2 photos");
    EXPECT_EQ(model.photoProblemList()[1].toStdString(), IntakeModel::problemText(PhotoProblem::notImage));
    EXPECT_TRUE(model.photoProblemList()[0].isEmpty());

    // One has gone since: the create finds it, tells the slot, and starts nothing.
    disk["/p/vanish.jpg"] = PhotoProblem::missing;
    model.create();
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(model.problem(2), PhotoProblem::missing);
    EXPECT_EQ(model.createLabelText().toStdString(), "Create with 1 photo");
    // The missing file is now on record, so this call goes ahead with the one photo left; the call
    // before it stopped on a newly found problem.
    model.create();
    EXPECT_EQ(created, std::vector<Paths>{{"/p/a.png"}});

    // Another file in the slot is taken as it is until read.
    model.setPhoto(1, "/p/b.png");
    // The problem belonged to fake.png, not to the slot, so it goes with the file.
    EXPECT_EQ(model.problem(1), PhotoProblem::none);
    for (PhotoProblem p : {PhotoProblem::missing, PhotoProblem::unreadable, PhotoProblem::notImage})
        EXPECT_FALSE(IntakeModel::problemText(p).empty());
    EXPECT_TRUE(IntakeModel::problemText(PhotoProblem::none).empty());
}

// A code and a photo are set first so that applyPromo and create get past their own checks and
// reach the callbacks, which this test leaves unset. It passes when none of the four calls throws
// or crashes.
TEST(IntakeModel, defaultCallbacksDoNothing) {
    IntakeModel model;
    model.setPromoEntry("AB");
    fill(model, {"/p/a.png", none, none});
    model.applyPromo();
    model.create();
    model.cancel();
    model.reloadBilling();
    SUCCEED();
}

} // namespace
} // namespace nodlet
