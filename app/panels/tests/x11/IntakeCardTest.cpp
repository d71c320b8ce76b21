// The intake card's parts as a user meets them: what shows for each billing state, the photo tiles,
// the promo row, and drops onto the card.
#include "IntakeX11.hpp"

#include "panels/FilePicker.hpp"
#include "support/QtApp.hpp"

#include <QQmlProperty>
#include <filesystem>

namespace nodlet {
namespace {

using namespace test;

// Shows a real IntakeWindow next to this fixed figure rectangle and works it through X11 with the
// mouse, the keyboard and dropped files. Tests usually prepare the model, call presentAndSettle,
// find the card's elements by name with part and compare what they show with what the model holds.
// Elements fade and input arrives through the event loop, so most checks after an action wait for
// a condition instead of reading at once. The fixture gives each test its own window, folder and
// scripted file picker, and takes the card down again afterwards.
const ScreenRect figure{900, 200, 280, 360};

// Answers at once in place of a file dialog and notes each request, so the length of asked is the
// number of times a dialog would have opened.
class ScriptedPicker : public FilePicker {
  public:
    std::optional<std::vector<std::string>> pick(bool multiple) override {
        asked.push_back(multiple);
        return answer;
    }
    std::vector<bool> asked;
    // While this is unset pick returns nullopt, so a test that expects a photo to be picked sets
    // it first.
    std::optional<std::vector<std::string>> answer;
};

class IntakeCardTest : public ::testing::Test {
  protected:
    // Qt wants the graphics API chosen before the first QQuickWindow is made. The fixture has a
    // window as a member, so SetUp would be too late; this runs before any fixture object exists.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override {
        picker = std::make_shared<ScriptedPicker>();
        panel.model().setFilePicker(picker);
    }
    void TearDown() override {
        // A failed ASSERT can leave a test with the card still open, so it is taken down here
        // whatever the outcome.
        if (panel.isVisible()) dismissAndSettle(panel, figure);
        // Moves the pointer to a corner away from the figure, so the next card does not open under
        // it and start out hovered.
        xdotool({"mousemove", "5", "5"});
    }
    QString createLabel() { return QQmlProperty::read(part(panel, "createLabel"), "text").toString(); }
    bool createEnabled() { return QQmlProperty::read(part(panel, "createButton"), "active").toBool(); }
    // An element that comes and goes counts as shown once it has faded in, and as gone once out.
    bool settledAs(const char* name, bool shown) {
        // An element that cannot be found counts as unsettled for either answer, so a misspelt
        // name ends in a timeout and not in a pass for "gone".
        QQuickItem* item = part(panel, name);
        if (!item) return false;
        return shown ? showing(item) && item->property("fade").toDouble() >= 1.0 : !item->isVisible();
    }

    // Declared before the panel and so destroyed after it: the photo files stay on disk for as
    // long as the window may read them.
    TempDir dir;
    IntakeWindow panel;
    std::shared_ptr<ScriptedPicker> picker;
};

TEST_F(IntakeCardTest, whatShowsForEachBillingState) {
    struct Case {
        const char* name;
        std::function<void(IntakeModel&)> set;
        bool promo, error;
        QString label;
        bool enabled;
    };
    // A billing error or a running check hides the promo row even though both cases allow a promo,
    // and either one also turns the create button off.
    const std::vector<Case> table{
        {"noServer", [](IntakeModel&) {}, false, false, "Create with 1 photo", true},
        {"promoOffered",
         [](IntakeModel& m) {
             m.setCanUsePromo(true);
             m.setPrice("€9");
         },
         true, false, "Create for €9", true},
        {"billingError",
         [](IntakeModel& m) {
             m.setCanUsePromo(true);
             m.setBillingError("The shop is closed right now.");
         },
         false, true, "Temporarily unavailable", false},
        {"billingLoading",
         [](IntakeModel& m) {
             m.setCanUsePromo(true);
             m.setBillingLoading(true);
         },
         false, false, "Checking availability…", false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        IntakeModel& m = panel.model();
        // A readable photo in each case, so that a disabled button can be put down to billing and
        // not to an empty card.
        m.setPhoto(0, samplePhoto(dir, "a.png", Qt::darkCyan));
        c.set(m);
        ASSERT_TRUE(presentAndSettle(panel, figure));
        EXPECT_TRUE(showing(part(panel, "handle")));
        EXPECT_TRUE(showing(part(panel, "title")));
        EXPECT_TRUE(showing(part(panel, "photoRow")));
        EXPECT_TRUE(showing(part(panel, "createButton")));
        // Both states go into one condition, since one row may still be fading when the other is
        // done.
        EXPECT_TRUE(
            waitFor([&] { return settledAs("promoRow", c.promo) && settledAs("billingError", c.error); }));
        EXPECT_FALSE(part(panel, "notice")->isVisible());
        EXPECT_EQ(createLabel(), c.label);
        EXPECT_EQ(createEnabled(), c.enabled);
        // The window fits the card, whatever shows.
        EXPECT_TRUE(waitFor([&] {
            // The natural height can be fractional while the window geometry is in whole pixels,
            // hence the cut to int.
            return panel.cardGeometry().height() == int(panel.naturalSize().height()) &&
                   panel.geometry().contains(panel.cardGeometry());
        }));
        ASSERT_TRUE(dismissAndSettle(panel, figure));
        // All cases share one model. Left in place, the error of the third case would still be
        // showing in the fourth, which is about loading.
        m.resetPromo();
        m.setBillingError(std::nullopt);
        m.setBillingLoading(false);
        m.setPrice(std::nullopt);
    }
}

TEST_F(IntakeCardTest, retryAndNoticeDismissReachTheModel) {
    int reloads = 0;
    panel.model().onReloadBilling = [&] { ++reloads; };
    panel.model().setBillingError("The shop is closed right now.");
    panel.model().setNotice("Try a photo with more light.");
    ASSERT_TRUE(presentAndSettle(panel, figure));
    // Both rows must have finished fading in before they are clicked.
    ASSERT_TRUE(waitFor([&] { return settledAs("notice", true) && settledAs("billingError", true); }));
    ASSERT_TRUE(clickItem(part(panel, "tryAgain")));
    ASSERT_TRUE(waitFor([&] { return reloads == 1; }));
    ASSERT_TRUE(clickItem(part(panel, "noticeDismiss")));
    // The model drops the notice first and the element fades out afterwards, so the two are waited
    // for one after the other.
    ASSERT_TRUE(waitFor([&] { return !panel.model().notice(); }));
    EXPECT_TRUE(waitFor([&] { return settledAs("notice", false); }));
}

TEST_F(IntakeCardTest, tilesPickWhenEmptyAndRemoveWhenFilled) {
    IntakeModel& m = panel.model();
    const std::string chosen = samplePhoto(dir, "chosen.png", Qt::darkGreen);
    m.setPhoto(1, samplePhoto(dir, "b.png", Qt::darkRed));
    // A photo that has gone since it was added: the tile says so, and a click picks another for its slot.
    const std::string gone = samplePhoto(dir, "gone.png", Qt::darkBlue);
    // The file is there when the slot is set and gone before the card opens, so the loss has to be
    // discovered later than setPhoto.
    m.setPhoto(2, gone);
    std::filesystem::remove(gone);
    picker->answer = std::vector<std::string>{chosen};
    ASSERT_TRUE(presentAndSettle(panel, figure));

    QQuickItem* slot1 = part(panel, "slot1");
    QQuickItem* slot2 = part(panel, "slot2");
    EXPECT_TRUE(slot1->property("filled").toBool());
    EXPECT_TRUE(showing(findItem(slot1, "removeControl")));
    // The slot still holds its path but does not count as filled, and the remove control is
    // offered all the same.
    EXPECT_FALSE(slot2->property("filled").toBool());
    EXPECT_TRUE(showing(findItem(slot2, "removeControl")));
    EXPECT_TRUE(waitFor([&] { return showing(findItem(slot2, "brokenLook")); }));
    EXPECT_EQ(m.problem(2), PhotoProblem::missing);
    // Two slots hold a path, but just one of the files can be read.
    EXPECT_EQ(createLabel(), "Create with 1 photo");

    ASSERT_TRUE(clickItem(slot1)); // a filled tile: nothing
    ASSERT_TRUE(clickItem(part(panel, "slot0")));
    ASSERT_TRUE(waitFor([&] { return picker->asked.size() == 1; }));
    // A tile asks for a single file, as it has one slot to fill.
    EXPECT_EQ(picker->asked, std::vector<bool>{false});
    EXPECT_EQ(m.photos()[0], chosen);

    ASSERT_TRUE(clickItem(slot2));
    ASSERT_TRUE(waitFor([&] { return picker->asked.size() == 2; }));
    EXPECT_EQ(m.photos()[2], chosen);

    ASSERT_TRUE(clickItem(findItem(slot1, "removeControl")));
    ASSERT_TRUE(waitFor([&] { return !m.photos()[1]; }));
    EXPECT_TRUE(waitFor([&] { return showing(findItem(slot1, "emptyLook")); }));
    // Two requests in all, for slots 0 and 2: neither the click on the filled tile nor its remove
    // control opened the picker.
    EXPECT_EQ(picker->asked.size(), 2u);
}

TEST_F(IntakeCardTest, imagesDroppedOnTheCardFillTheEmptySlots) {
    IntakeModel& m = panel.model();
    const std::string held = samplePhoto(dir, "held.png", Qt::darkYellow);
    m.setPhoto(1, held);
    const std::string a = samplePhoto(dir, "a.png", Qt::darkCyan);
    const std::string b = samplePhoto(dir, "b.png", Qt::darkMagenta);
    const std::string c = samplePhoto(dir, "c.png", Qt::darkGray);
    ASSERT_TRUE(presentAndSettle(panel, figure));
    ASSERT_TRUE(dragFiles({a, b, c}, part(panel, "title")));
    // Slot 1 is taken, so a goes to slot 0 and b to slot 2 in the order of the drop. There is no
    // room for c, and the held photo is not replaced.
    EXPECT_EQ(m.photos(), (IntakeModel::Photos{a, held, b}));
    // The highlight for a drag over the card must go out once the files are dropped.
    EXPECT_FALSE(part(panel, "cardDrop")->property("targeted").toBool());
}

TEST_F(IntakeCardTest, thePromoFieldTakesTheCodeAndItsReturn) {
    IntakeModel& m = panel.model();
    std::vector<std::string> applied;
    int creates = 0;
    m.onApplyPromo = [&](const std::string& code) { applied.push_back(code); };
    m.onCreate = [&](const std::vector<std::string>&) { ++creates; };
    m.setPhoto(0, samplePhoto(dir, "a.png", Qt::darkCyan));
    m.setCanUsePromo(true);
    m.setPromoError("Unknown code");
    ASSERT_TRUE(presentAndSettle(panel, figure));
    ASSERT_TRUE(waitFor([&] { return settledAs("promoRow", true); }));
    ASSERT_TRUE(clickItem(part(panel, "promoInvite")));
    ASSERT_TRUE(waitFor([&] { return part(panel, "promoField")->hasActiveFocus(); }));
    EXPECT_TRUE(m.promoOpen());
    EXPECT_EQ(m.promoError(), "Unknown code"); // opening the field is no edit

    // The blanks are typed on purpose: the model keeps the entry as typed, "  ab12 ", while the
    // code handed to onApplyPromo is trimmed to "ab12" with its case unchanged.
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "  ab12 "}));
    ASSERT_TRUE(waitFor([&] { return m.promoEntry() == "  ab12 "; }));
    // The first real edit clears the old error, which opening the field did not.
    EXPECT_FALSE(m.promoError());
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return !applied.empty(); }));
    EXPECT_EQ(applied, std::vector<std::string>{"ab12"});
    EXPECT_EQ(creates, 0); // the field's Return is the code's, not the create button's

    m.setPromoChecking(true);
    ASSERT_TRUE(waitFor(
        [&] { return QQmlProperty::read(part(panel, "applyButton"), "text").toString() == "Checking…"; }));
    // A Return during the check must not send the code a second time; the count of applied codes
    // further down is still 1.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    // Accepted: the row shows the code, and removing it brings the invitation back.
    m.setPromoChecking(false);
    // The create label follows the price in the promo, here "Free", which reads as "Create for
    // free".
    m.setPromo(NodletAPI::Promo{"AB12", 100, "Free"});
    m.setPromoOpen(false);
    // The code settles in while the field fades out; the card takes its new size after that.
    ASSERT_TRUE(waitFor([&] {
        // The opacity is compared with exactly 1.0 because the end of the fade is meant, not some
        // point close to it.
        return showing(part(panel, "promoApplied")) && part(panel, "promoApplied")->opacity() == 1.0 &&
               !part(panel, "promoEntry")->isVisible();
    }));
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(createLabel(), "Create for free");
    ASSERT_TRUE(waitFor([&] {
        return panel.cardGeometry().height() == int(panel.naturalSize().height()) &&
               panel.geometry().contains(panel.cardGeometry());
    }));
    ASSERT_TRUE(clickItem(part(panel, "removeCode")));
    ASSERT_TRUE(waitFor([&] { return showing(part(panel, "promoInvite")); }));
    // Removing the code also empties the entry, so the field does not open again with the old text
    // in it.
    EXPECT_FALSE(m.promo());
    EXPECT_EQ(m.promoEntry(), "");
}

// The create button's region of the window, some frames apart.
std::pair<QImage, QImage> buttonTwice(IntakeWindow& panel) {
    QQuickItem* button = part(panel, "createButton");
    // The button's own coordinates are turned into those of the window, because the grabbed image
    // covers the whole window. The margin of 2 on each side takes in the edge of the border.
    const QRectF r = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    const QRect area = r.toAlignedRect().adjusted(-2, -2, 2, 2);
    const QImage first = panel.grabWindow().copy(area);
    int frames = 0;
    auto counter = QObject::connect(&panel, &QQuickWindow::frameSwapped, [&] { ++frames; });
    waitFor([&] {
        // A window with nothing moving draws no frames, so without asking for an update each time
        // the still button would not get to 12.
        panel.update();
        return frames >= 12;
    });
    // The handler refers to the local counter and must not outlive this function.
    QObject::disconnect(counter);
    return {first, panel.grabWindow().copy(area)};
}

TEST_F(IntakeCardTest, theBorderTurnsOnlyWhileTheButtonCanBePressed) {
    ASSERT_TRUE(presentAndSettle(panel, figure));
    // The card is empty, which is why the button cannot be pressed.
    ASSERT_FALSE(createEnabled());
    const auto [still1, still2] = buttonTwice(panel);
    // The images are compared pixel for pixel, so even a slight movement of the border would show.
    EXPECT_EQ(still1, still2);

    panel.model().setPhoto(0, samplePhoto(dir, "a.png", Qt::darkCyan));
    ASSERT_TRUE(waitFor([&] { return createEnabled(); }));
    const auto [turning1, turning2] = buttonTwice(panel);
    EXPECT_NE(turning1, turning2);
}

TEST_F(IntakeCardTest, returnAppliesInTheCodeFieldAndCreatesEverywhereElse) {
    IntakeModel& m = panel.model();
    std::vector<std::string> applied;
    int creates = 0, cancels = 0;
    m.onApplyPromo = [&](const std::string& code) { applied.push_back(code); };
    m.onCreate = [&](const std::vector<std::string>&) { ++creates; };
    m.onCancel = [&] { ++cancels; };
    m.setPhoto(0, samplePhoto(dir, "a.png", Qt::darkCyan));
    m.setCanUsePromo(true);
    m.setPrice("$4.99");
    ASSERT_TRUE(presentAndSettle(panel, figure));
    ASSERT_TRUE(waitFor([&] { return settledAs("promoRow", true); }));
    ASSERT_EQ(createLabel(), "Create for $4.99");
    // Nothing has been clicked yet: the card must take the keyboard as soon as it is shown.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return creates == 1; }));

    // Return in the code field applies the code, and only that.
    ASSERT_TRUE(clickItem(part(panel, "promoInvite")));
    ASSERT_TRUE(waitFor([&] { return part(panel, "promoField")->hasActiveFocus(); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "SAVE25"}));
    ASSERT_TRUE(waitFor([&] { return m.promoEntry() == "SAVE25"; }));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return applied.size() == 1; }));
    // The create count is read after the code has arrived, so a Return that did both would be seen
    // here.
    EXPECT_EQ(creates, 1);

    // Accepted: Return creates now, again and again, and never sends the code again.
    m.setPromo(NodletAPI::Promo{"SAVE25", 25, "$3.74"});
    m.setPromoOpen(false);
    ASSERT_TRUE(waitFor([&] { return showing(part(panel, "promoApplied")); }));
    ASSERT_EQ(createLabel(), "Create for $3.74");
    // The field that had the focus is on its way out. The key must reach the card and not the old
    // field, which would send the code again.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return creates == 2; }));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return creates == 3; }));
    EXPECT_EQ(applied.size(), 1u);

    // A click on the card leaves the keyboard with it; Escape closes.
    ASSERT_TRUE(clickItem(part(panel, "title")));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return creates == 4; }));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    EXPECT_EQ(applied.size(), 1u);
}

TEST_F(IntakeCardTest, anAcceptedCodeSettlesIntoTheCardWithASpring) {
    IntakeModel& m = panel.model();
    m.setPhoto(0, samplePhoto(dir, "a.png", Qt::darkCyan));
    m.setCanUsePromo(true);
    // The field starts open with the code in it, so the change recorded below goes straight from
    // the entry to the accepted code.
    m.setPromoOpen(true);
    m.setPromoEntry("SAVE25");
    ASSERT_TRUE(presentAndSettle(panel, figure));
    ASSERT_TRUE(waitFor([&] { return settledAs("promoRow", true) && showing(part(panel, "promoField")); }));
    QQuickItem* applied = part(panel, "promoApplied");
    QQuickItem* entry = part(panel, "promoEntry");
    // Every frame of the change, as the window draws it.
    std::vector<std::pair<double, double>> seen; // the applied code's opacity and scale
    // Connected before the promo is set, so the first frame of the change is caught. Qt emits
    // afterAnimating on the GUI thread, so the list needs no lock.
    auto watch = QObject::connect(&panel, &QQuickWindow::afterAnimating,
                                  [&] { seen.emplace_back(applied->opacity(), applied->scale()); });
    m.setPromo(NodletAPI::Promo{"SAVE25", 25, "$3.74"});
    m.setPromoOpen(false);
    ASSERT_TRUE(
        waitFor([&] { return applied->opacity() == 1.0 && applied->scale() == 1.0 && !entry->isVisible(); }));
    // The recording ends here, before the list is read.
    QObject::disconnect(watch);
    // One frame with both values partway proves an animation: a jump from hidden to shown would
    // leave just the end values. The scale has to be above 0.9, so a frame at the starting size
    // does not count.
    const bool between = std::any_of(seen.begin(), seen.end(), [](const auto& s) {
        return s.first > 0.05 && s.first < 0.95 && s.second > 0.9 && s.second < 1.0;
    });
    EXPECT_TRUE(between) << "the code fades in and grows from 0.9";
    EXPECT_GE(seen.size(), 5u);
    // Only the lower end is checked for each frame, because a spring may swing past 1.0 before it
    // comes to rest.
    for (const auto& [opacity, scale] : seen)
        EXPECT_GE(scale, 0.9);
    EXPECT_TRUE(waitFor([&] {
        return panel.cardGeometry().height() == int(panel.naturalSize().height()) &&
               panel.geometry().contains(panel.cardGeometry());
    }));
}

TEST_F(IntakeCardTest, aSlotSaysWhatIsWrongWithItsFileAndOnlyPhotosThatReadCount) {
    IntakeModel& m = panel.model();
    std::vector<std::vector<std::string>> created;
    m.onCreate = [&](const std::vector<std::string>& p) { created.push_back(p); };
    const std::string good = samplePhoto(dir, "good.png", Qt::darkCyan);
    const std::string fake = dir.write("fake.png", std::string("not a picture, only words"));
    const std::string vanish = samplePhoto(dir, "vanish.jpg", Qt::darkMagenta);
    // The paths go to slots 0, 1 and 2 in this order. The file that is no picture still takes a
    // slot, where the card can say what is wrong with it.
    m.add({good, fake, vanish});
    ASSERT_TRUE(presentAndSettle(panel, figure));
    QQuickItem* slot1 = part(panel, "slot1");
    ASSERT_TRUE(waitFor([&] { return showing(findItem(slot1, "brokenLook")); }));
    EXPECT_EQ(m.problem(1), PhotoProblem::notImage);
    EXPECT_EQ(QQmlProperty::read(findItem(slot1, "problemText"), "text").toString(),
              QString::fromStdString(IntakeModel::problemText(PhotoProblem::notImage)));
    EXPECT_EQ(QQmlProperty::read(findItem(slot1, "fileName"), "text").toString(), "fake.png");
    EXPECT_TRUE(showing(findItem(slot1, "removeControl")));
    // Three slots are taken and two of them can be read.
    EXPECT_EQ(createLabel(), "Create with 2 photos");

    // Gone while the card shows it: Create finds out, the slot says so, and nothing starts.
    std::filesystem::remove(vanish);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return m.problem(2) == PhotoProblem::missing; }));
    // This Return ended with the slot marked. Starting with the photos left over would have left
    // out one the user had chosen, without a word.
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(waitFor([&] { return showing(findItem(part(panel, "slot2"), "brokenLook")); }));
    EXPECT_EQ(createLabel(), "Create with 1 photo");
    // The loss is known and shown by now, so the same key goes ahead with what is left.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return created.size() == 1; }));
    // The list handed over holds just the readable photo; the words-only file in slot 1 is left
    // out although its slot is still taken.
    EXPECT_EQ(created.front(), std::vector<std::string>{good});

    // The broken tile's remove control empties the slot; a click on it picks a replacement.
    ASSERT_TRUE(clickItem(findItem(slot1, "removeControl")));
    ASSERT_TRUE(waitFor([&] { return !m.photos()[1]; }));
    const std::string replacement = samplePhoto(dir, "replacement.png", Qt::darkGreen);
    picker->answer = std::vector<std::string>{replacement};
    // Slot 2 still holds the path of the vanished file, and a click replaces it without removing
    // it first.
    ASSERT_TRUE(clickItem(part(panel, "slot2")));
    ASSERT_TRUE(waitFor([&] { return m.photos()[2] == replacement; }));
    EXPECT_TRUE(waitFor([&] { return part(panel, "slot2")->property("filled").toBool(); }));
    EXPECT_EQ(m.problem(2), PhotoProblem::none);
    // The photo in slot 0 and the replacement in slot 2; slot 1 is empty.
    EXPECT_EQ(createLabel(), "Create with 2 photos");
}

TEST_F(IntakeCardTest, aHugePhotoIsDecodedOnceAtTheTilesSize) {
    // 16000 by 12000 pixels, one byte each while it is made; a colour JPEG decodes the same way.
    const std::string huge = dir.file("huge.jpg");
    {
        // 16000 times 12000 is 192 million bytes at one byte per pixel, where a 32-bit format
        // would need 768 million. The inner block frees them before the card decodes the file.
        QImage image(16000, 12000, QImage::Format_Grayscale8);
        ASSERT_FALSE(image.isNull());
        image.fill(128);
        ASSERT_TRUE(image.save(QString::fromStdString(huge), "JPEG", 60));
    }
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture anything
    // and the list has to be static. Being static, it would also keep its entries if the test ran
    // again in the same process, hence the clear.
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            warnings.push_back(text.toStdString());
        });
    // Set after the handler is installed, so that warnings from the first look at the file are
    // collected too.
    panel.model().setPhoto(0, huge);
    // Opened and closed three times: a decode for each showing would bring the count below to 3.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(presentAndSettle(panel, figure));
        ASSERT_TRUE(dismissAndSettle(panel, figure));
    }
    qInstallMessageHandler(previous);
    QQuickItem* photo = findItem(part(panel, "slot0"), "photo");
    EXPECT_EQ(photo->property("decodes").toInt(), 1);
    const QSize size = photo->property("imageSize").toSize();
    const qreal dpr = panel.effectiveDevicePixelRatio();
    // The photo is 4 to 3 and the tile is taller than that shape, so the height of 128 decides the
    // scale. Two pixels are left for rounding up.
    EXPECT_GE(size.height(), int(128 * dpr)) << "it still covers the tile";
    EXPECT_LE(size.height(), int(128 * dpr) + 2);
    // The width follows the height and rounds up: 128 gives 170.67 and so 171. Taking off 0.01
    // keeps a whole result whole: 129 gives 172, which a tiny floating-point excess could
    // otherwise lift to 173.
    EXPECT_EQ(size.width(), int(std::ceil(size.height() * 16000.0 / 12000.0 - 0.01)));
    // Such a warning would mean that a decode at or near the full size had been tried and refused.
    for (const std::string& w : warnings)
        EXPECT_EQ(w.find("allocation limit"), std::string::npos) << w;
}

} // namespace
} // namespace nodlet
