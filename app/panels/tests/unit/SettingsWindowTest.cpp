// The settings window under Qt's offscreen platform: its tabs, what the user's changes do (and that
// showing the window does nothing), the AI tab's fields and buttons, and the privacy texts.
#include "panels/SettingsWindow.hpp"
#include "panels/SettingsAITab.hpp"
#include "panels/SettingsGeneralTab.hpp"
#include "panels/SettingsPrivacyTab.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "state/Prefs.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

// Drives a real SettingsWindow with clicks and key presses, then reads the effect from the model,
// the defaults, the key store, the recording figures and the recording revealer. A test builds a
// Desk, calls open to get a loaded model with a window over it, and presents the tab it wants.
// What has to be in place when the model loads, such as a stored key or a default, is set before
// open. Where the model may still be working, settle waits for it before the checks.
QStringList tabTitles(const SettingsWindow& window) {
    QStringList titles;
    for (int i = 0; i < window.tabs()->count(); ++i)
        titles << window.tabs()->tabText(i);
    return titles;
}

// A window over its own model, keyring and home; no order server unless a test sets one, and an image
// service where nothing listens, since nothing here may ask it.
struct Desk {
    // Member order matters here. The home, key store and environment are in place before the model
    // is made and outlive it, and the window, declared after the model it is built over, is
    // destroyed first.
    ScratchHome home;
    ScopedMemorySecretStore store;
    // A server address in the environment of whoever runs the tests would take the AI tab away and
    // change the privacy texts.
    ScopedEnv noServer{"NODLET_API_BASE", std::nullopt};
    ScopedInstallation installation{"http://127.0.0.1:" + std::to_string(closedPort())};
    Figures figures{2};
    std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
    std::unique_ptr<SettingsModel> model;
    std::unique_ptr<SettingsWindow> window;

    // Call this once for each Desk: a second call would replace the model while the window built
    // over the old one still exists. The references returned by general, ai and privacy need it
    // too, since window is null until then.
    SettingsWindow& open(bool builtInKey = false, std::string executable = {}) {
        model = std::make_unique<SettingsModel>(
            figures.list(),
            options(builtInKey, LoginItem(LoginItem::defaultEntryPath(), std::move(executable))));
        // Waiting for the load keeps a test's first edit from racing the keys as they arrive. It
        // has to be an EXPECT, because googletest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(waitUntil([&] { return model->aiLoaded() && !model->busy(); }));
        window = std::make_unique<SettingsWindow>(*model, revealer);
        return *window;
    }
    SettingsGeneralTab& general() { return *window->findChild<SettingsGeneralTab*>(); }
    SettingsAITab& ai() { return *window->findChild<SettingsAITab*>(); }
    SettingsPrivacyTab& privacy() { return *window->findChild<SettingsPrivacyTab*>(); }
    // Waits until the model reports no work in progress; a timeout fails the test but lets it run
    // on.
    void settle() {
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }));
    }
};

} // namespace

TEST(SettingsWindow, TheAITabIsThereOnlyWithoutAnOrderServer) {
    Desk desk;
    auto& window = desk.open();
    window.present(SettingsTab::ai);
    EXPECT_EQ(tabTitles(window), (QStringList{"General", "AI", "Privacy"}));
    EXPECT_EQ(window.currentTab(), SettingsTab::ai);
    EXPECT_EQ(window.windowTitle(), "NodletApp Settings");
    EXPECT_EQ(window.width(), 500);
    EXPECT_FALSE(window.isModal());

    // Looked up again each time the window opens.
    window.hide();
    // Set while the window is hidden, so it is the next present that has to notice the change.
    ScopedEnv server("NODLET_API_BASE", "https://x.test");
    window.present(SettingsTab::ai);
    EXPECT_EQ(tabTitles(window), (QStringList{"General", "Privacy"}));
    EXPECT_EQ(window.currentTab(), SettingsTab::general) << "asked for AI while it is absent";
    // With the AI tab gone Privacy sits at index 1 instead of 2, so a fixed mapping from tab to
    // index would open the wrong page or none.
    window.present(SettingsTab::privacy);
    EXPECT_EQ(window.currentTab(), SettingsTab::privacy);
    EXPECT_EQ(desk.model->tab(), SettingsTab::privacy);
}

TEST(SettingsWindow, TextsAndControlsFitAtLargerFonts) {
    // The application font belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const QFont original = QApplication::font();
    // 0 stands for the font as it is: the size is changed only for values above zero.
    for (const int points : {0, 11, 14, 18}) {
        SCOPED_TRACE(points);
        QFont font = original;
        if (points > 0) font.setPointSize(points);
        // Set before the Desk is made, so that the window is built and laid out with this font
        // from the start.
        QApplication::setFont(font);
        Desk desk;
        auto& window = desk.open();
        for (const auto tab : {SettingsTab::general, SettingsTab::ai, SettingsTab::privacy}) {
            window.present(tab);
            // Lets pending layout and resize events run; without this the widths below could be
            // those from before the tab change.
            QCoreApplication::processEvents();
            EXPECT_GE(window.width(), 500);
            const QRect inside = window.rect();
            for (QWidget* w : window.findChildren<QWidget*>()) {
                // Pages of the tabs not in front are hidden and may not have been laid out, so
                // their widgets are passed over.
                if (!w->isVisible() || !w->isVisibleTo(&window)) continue;
                // These widgets cannot wrap their text, so one narrower than its size hint would
                // cut it off. A label with word wrap can grow downwards instead and is held only
                // to the bounds check below.
                const bool fixedText = qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
                                       (qobject_cast<QLabel*>(w) && !qobject_cast<QLabel*>(w)->wordWrap());
                QString what = w->metaObject()->className();
                if (auto* label = qobject_cast<QLabel*>(w)) what += " " + label->text();
                if (auto* button = qobject_cast<QAbstractButton*>(w)) what += " " + button->text();
                if (auto* combo = qobject_cast<QComboBox*>(w)) what += " " + combo->currentText();
                if (fixedText) {
                    EXPECT_GE(w->width(), w->sizeHint().width()) << what.toStdString();
                }
                // Widget positions are relative to the parent, so the corner is mapped to the
                // window before the two rectangles are compared.
                const QRect where(w->mapTo(&window, QPoint(0, 0)), w->size());
                EXPECT_TRUE(inside.contains(where)) << what.toStdString();
            }
        }
    }
    QApplication::setFont(original);
}

TEST(SettingsWindow, ShowingTheWindowChangesNothing) {
    Desk desk;
    // The login toggle fails for a copy that is not installed. With an installed one the entry
    // could be written, so its absence below shows that nothing tried.
    InstalledCopy installed;
    auto& window = desk.open(false, installed.executable);
    for (const auto tab : {SettingsTab::general, SettingsTab::ai, SettingsTab::privacy}) {
        window.present(tab);
        desk.settle();
    }
    // Closing and opening again is part of the check: filling the controls a second time must not
    // count as a change either.
    window.reject();
    EXPECT_FALSE(window.isVisible()) << "closing hides the window";
    window.present(SettingsTab::general);
    desk.settle();
    for (const auto& figure : desk.figures.all)
        EXPECT_TRUE(figure->calls.empty());
    // Showing the picker's current row must not store it as though the user had picked it.
    EXPECT_FALSE(Defaults::standard().contains("placement"));
    EXPECT_FALSE(Files::exists(LoginItem::defaultEntryPath()));
    // Keys that were read while loading must not be written back.
    EXPECT_EQ(desk.store->writes(), 0);
    EXPECT_FALSE(desk.model->aiDirty());
    EXPECT_TRUE(desk.revealer->revealed.empty());
}

TEST(SettingsWindow, PlacementAndCursorChangesReachEveryFigure) {
    Desk desk;
    auto& window = desk.open();
    window.present(SettingsTab::general);
    auto& general = desk.general();
    // A key press takes the path of a user's choice. Calling setCurrentIndex from code would not
    // emit the combo box's activated signal. One step down leads from the first row to the second.
    press(general.placementPicker(), Qt::Key_Down);
    EXPECT_EQ(general.placementPicker()->currentText(), "Above Desktop Icons");
    EXPECT_EQ(Prefs::layer(), DesktopLayer::aboveIcons);
    general.cursorToggle()->click();
    EXPECT_FALSE(general.cursorToggle()->isChecked());
    // Each change sends both settings, so the first call carries the cursor value still true, and
    // the second repeats the layer already chosen. A change that sent a default for the other
    // setting would show up here.
    for (const auto& figure : desk.figures.all)
        EXPECT_EQ(figure->calls, (std::vector<RecordingFigure::Call>{{DesktopLayer::aboveIcons, true},
                                                                     {DesktopLayer::aboveIcons, false}}));
    QStringList rows;
    for (int i = 0; i < general.placementPicker()->count(); ++i)
        rows << general.placementPicker()->itemText(i);
    EXPECT_EQ(rows, (QStringList{"Behind Desktop Icons (lifts on hover)", "Above Desktop Icons",
                                 "Float Above All Windows"}));
}

TEST(SettingsWindow, AFailedLoginToggleSpringsBackAndSaysWhy) {
    Desk desk;
    TempDir buildTree;
    // The file exists but lies in a build folder, which is what makes switching on the login item
    // fail.
    auto& window = desk.open(false, buildTree.write("build/nodlet", ""));
    window.present(SettingsTab::general);
    auto& general = desk.general();
    EXPECT_EQ(general.loginToggle()->text(), "Open NodletApp at login");
    EXPECT_FALSE(general.loginErrorLabel()->isVisible());
    // The click itself checks the box, so finding it unchecked right after means that the failure
    // was handled within the click and the box set back.
    general.loginToggle()->click();
    EXPECT_FALSE(general.loginToggle()->isChecked());
    EXPECT_TRUE(general.loginErrorLabel()->isVisible());
    EXPECT_EQ(general.loginErrorLabel()->text(),
              "Only works from the installed NodletApp (this copy is not installed)");
}

TEST(SettingsWindow, TheKeyFieldsTitleStatusAndBuiltInKeyButtonFollowTheKeys) {
    // The first three fields are the situation: a built-in key exists, the field holds text, the
    // keyring holds a key. The rest is what the tab must show for it.
    struct Case {
        bool builtIn, typed, inKeyring;
        const char* title;
        const char* idle;
        bool button;
    };
    const char* builtInTitle = "Using built-in key (optional: paste your own)";
    const char* builtInIdle = "Using the built-in key. Paste your own to use it instead.";
    const char* ownIdle = "Optional. Your own key is stored in your system keyring.";
    // The title depends on builtIn alone. The status speaks of the built-in key when there is one
    // and the field is empty. The button needs a built-in key and something to remove, typed or
    // stored: with {true, false, true} the field is empty, yet the stored key is enough to show
    // it.
    const Case cases[] = {
        {false, false, false, "OpenAI API key", ownIdle, false},
        {false, false, true, "OpenAI API key", ownIdle, false},
        {false, true, false, "OpenAI API key", ownIdle, false},
        {false, true, true, "OpenAI API key", ownIdle, false},
        {true, false, false, builtInTitle, builtInIdle, false},
        {true, false, true, builtInTitle, builtInIdle, true},
        {true, true, false, builtInTitle, ownIdle, true},
        {true, true, true, builtInTitle, ownIdle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "built-in " << c.builtIn << ", typed " << c.typed << ", keyring " << c.inKeyring);
        Desk desk;
        // Stored before open, since the model reads the keyring while it loads.
        if (c.inKeyring) desk.store->set(Keychain::service, "openai", "sk-stored");
        auto& window = desk.open(c.builtIn);
        window.present(SettingsTab::ai);
        desk.settle();
        auto& ai = desk.ai();
        auto* field = ai.openAIKeyField();
        // A stored key has filled the field by now. Clearing it without saving leaves the keyring
        // as it is, which is how the rows with an empty field and a stored key come about.
        clearByKeyboard(field);
        if (c.typed) type(field, "s");
        EXPECT_EQ(ai.titleOf(field), c.title);
        EXPECT_EQ(ai.statusLabel()->text(), c.idle);
        EXPECT_EQ(ai.builtInKeyButton()->isVisible(), c.button);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    }
}

TEST(SettingsWindow, UseBuiltInKeyEmptiesTheKeyAndGoesAway) {
    Desk desk;
    desk.store->set(Keychain::service, "openai", "sk-stored");
    auto& window = desk.open(true);
    window.present(SettingsTab::ai);
    desk.settle();
    auto& ai = desk.ai();
    EXPECT_EQ(ai.openAIKeyField()->text(), "sk-stored");
    ASSERT_TRUE(ai.builtInKeyButton()->isVisible());
    ai.builtInKeyButton()->click();
    // The store is looked at only after the model has finished its work.
    desk.settle();
    EXPECT_EQ(ai.openAIKeyField()->text(), "");
    EXPECT_EQ(desk.store->peek(Keychain::service, "openai"), std::nullopt);
    EXPECT_FALSE(ai.builtInKeyButton()->isVisible());
    EXPECT_EQ(ai.statusLabel()->text(), "Using the built-in key. Paste your own to use it instead.");
    // The key has already left the store, so there is nothing left for Save to do.
    EXPECT_FALSE(ai.saveButton()->isEnabled());
    EXPECT_FALSE(desk.model->aiDirty()) << "the model's own emptying does not mark the form";
}

TEST(SettingsWindow, EveryEditEnablesSaveAndHiddenEngineFieldsKeepTheirValues) {
    Desk desk;
    // An id that the picker does not list, set before open so that the model loads it.
    Defaults::standard().setString("openAIModel", "gpt-image-9");
    auto& window = desk.open();
    window.present(SettingsTab::ai);
    auto& ai = desk.ai();
    EXPECT_EQ(ai.titleOf(ai.imageModelPicker()), "Image model");
    EXPECT_EQ(ai.titleOf(ai.enginePicker()), "Engine");
    EXPECT_EQ(ai.imageModelPicker()->currentIndex(), -1) << "an id not on offer selects no row";
    QStringList ids;
    for (int i = 0; i < ai.imageModelPicker()->count(); ++i)
        ids << ai.imageModelPicker()->itemText(i);
    EXPECT_EQ(ids,
              (QStringList{"gpt-image-2", "gpt-image-2.6-sunburst", "gpt-image-2.6-flare", "gpt-image-1.5"}));
    QStringList engines;
    for (int i = 0; i < ai.enginePicker()->count(); ++i)
        engines << ai.enginePicker()->itemText(i);
    EXPECT_EQ(engines, (QStringList{"OpenAI only (photo → nodlet)", "fal (TRELLIS / Hunyuan3D)", "Meshy"}));
    // An unlisted model id must not mark the form as edited just by being shown.
    EXPECT_FALSE(ai.saveButton()->isEnabled());
    EXPECT_TRUE(ai.saveButton()->isDefault());

    // The engine starts on the first row, so one step down is fal and the next is Meshy.
    press(ai.enginePicker(), Qt::Key_Down);
    EXPECT_EQ(desk.model->ai().provider, MeshProvider::fal);
    EXPECT_TRUE(ai.saveButton()->isEnabled());
    EXPECT_TRUE(ai.isRowShown(ai.falKeyField()));
    EXPECT_TRUE(ai.isRowShown(ai.falModelField()));
    EXPECT_FALSE(ai.isRowShown(ai.meshyKeyField()));
    EXPECT_EQ(ai.titleOf(ai.falKeyField()), "fal key");
    EXPECT_EQ(ai.titleOf(ai.falModelField()), "fal model id");
    EXPECT_EQ(ai.falKeyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ai.falModelField()->echoMode(), QLineEdit::Normal);
    // Typed while the fal row is shown; the row is hidden by the next step, and the text must
    // outlive that.
    type(ai.falKeyField(), "fk");
    press(ai.enginePicker(), Qt::Key_Down);
    EXPECT_EQ(ai.titleOf(ai.meshyKeyField()), "Meshy API key");
    EXPECT_TRUE(ai.isRowShown(ai.meshyKeyField()));
    EXPECT_FALSE(ai.isRowShown(ai.falKeyField()));
    // Two steps, from Meshy past fal and back to OpenAI.
    press(ai.enginePicker(), Qt::Key_Up);
    press(ai.enginePicker(), Qt::Key_Up);
    EXPECT_EQ(desk.model->ai().provider, MeshProvider::openai);
    EXPECT_EQ(desk.model->ai().falKey, "fk") << "switching engines keeps what was typed";
    // The picker has had no row selected all along, and that empty choice must not be written over
    // the stored id.
    EXPECT_EQ(desk.model->ai().openAIModel, "gpt-image-9") << "kept until the user picks a model";
}

TEST(SettingsWindow, EachFieldsEditEnablesSave) {
    struct Case {
        const char* name;
        std::function<void(SettingsAITab&)> edit;
    };
    // The fal and Meshy fields are edited with the OpenAI engine still selected, so an edit counts
    // whichever engine is chosen.
    const Case cases[] = {
        {"image-service key", [](SettingsAITab& ai) { type(ai.openAIKeyField(), "k"); }},
        {"image model", [](SettingsAITab& ai) { press(ai.imageModelPicker(), Qt::Key_Down); }},
        {"fal key", [](SettingsAITab& ai) { type(ai.falKeyField(), "k"); }},
        {"fal model id", [](SettingsAITab& ai) { type(ai.falModelField(), "x"); }},
        {"Meshy key", [](SettingsAITab& ai) { type(ai.meshyKeyField(), "k"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Desk for each case, or the edit of one would leave Save enabled for the next.
        Desk desk;
        auto& window = desk.open();
        window.present(SettingsTab::ai);
        EXPECT_FALSE(desk.ai().saveButton()->isEnabled());
        c.edit(desk.ai());
        EXPECT_TRUE(desk.model->aiDirty());
        EXPECT_TRUE(desk.ai().saveButton()->isEnabled());
    }
}

TEST(SettingsWindow, PrivacyParagraphsForBothModes) {
    const std::string policy = "openai.com/policies/api-data-usage-policies";
    // Compared word for word, so a change to the wording has to be made here as well. These are
    // the texts without an order server.
    const std::vector<PrivacyParagraph> local{
        {"Your photos",
         "When you make a nodlet, the photos you choose are sent to OpenAI to create your figure. They "
         "are used only for that request. OpenAI’s API data policy applies: "
         "openai.com/policies/api-data-usage-policies."},
        {"What stays on your computer",
         "Your photos and finished nodlets are saved only on this computer, in your "
         "data folder. Nothing is uploaded anywhere else."},
        {"No tracking", "Nodlet has no accounts, analytics, ads or tracking of any kind."},
        {"Deleting your data",
         "Right-click a nodlet and choose Remove This Nodlet, or delete the folder below."},
    };
    // With a server the photo and tracking texts differ and a payments paragraph comes second. The
    // other two are taken from the local list, so the modes cannot drift apart there.
    const std::vector<PrivacyParagraph> paid{
        {"Your photos", "When you make a nodlet, the photos you choose are sent securely to the Nodlet "
                        "server and to OpenAI to "
                        "create your figure. They are used only for that request and are never stored on our "
                        "server. OpenAI’s API "
                        "data policy applies: openai.com/policies/api-data-usage-policies."},
        {"Payments", "Payments are handled by Stripe. We never see or store your card details."},
        local[1],
        {"No tracking",
         "Nodlet has no accounts, analytics, ads or tracking of any kind. Finished images are deleted "
         "from our server within 24 hours."},
        local[3],
    };
    EXPECT_EQ(privacyParagraphs(false, "Nodlet", policy), local);
    EXPECT_EQ(privacyParagraphs(true, "Nodlet", policy), paid);

    // The tab words them for the mode of the moment.
    Desk desk;
    auto& window = desk.open();
    window.present(SettingsTab::privacy);
    EXPECT_EQ(desk.privacy().paragraphs(), local);
    // paragraphs() tells what the tab means to show; the labels tell what it does show. The first
    // text is looked up among them to tie the two together.
    QStringList shown;
    for (auto* label : desk.privacy().findChildren<QLabel*>())
        shown << label->text();
    EXPECT_TRUE(shown.contains(QString::fromStdString(local[0].text)));
    window.hide();
    // Changed while the window is hidden, so the new wording must come from presenting the tab
    // again.
    ScopedEnv server("NODLET_API_BASE", "https://x.test");
    window.present(SettingsTab::privacy);
    EXPECT_EQ(desk.privacy().paragraphs(), paid);
}

TEST(SettingsWindow, TheFilesButtonMakesTheModelsFolderAndShowsIt) {
    Desk desk;
    auto& window = desk.open();
    window.present(SettingsTab::privacy);
    const std::string folder = desk.home.dataHome() + "/NodletApp/Models";
    // The folder must be absent at first; otherwise finding it after the click would not show that
    // the button made it.
    EXPECT_FALSE(Files::isDirectory(folder));
    auto* button = desk.privacy().filesButton();
    EXPECT_EQ(button->text(), "Show My Nodlet Files in the File Manager");
    button->click();
    EXPECT_TRUE(Files::isDirectory(folder));
    // Comparing the whole list also catches a folder that is shown twice.
    EXPECT_EQ(desk.revealer->revealed, std::vector<std::string>{folder});
}
