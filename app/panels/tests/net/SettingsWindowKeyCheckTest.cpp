// The AI tab while the key check talks to a loopback image service: Return does nothing while a check
// runs, and a refusal stays on show through edits until the next Save.
#include "panels/SettingsAITab.hpp"
#include "panels/SettingsWindow.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

// The order of the members is the order of setup: the environment and server first, then the
// installation that needs the server's address, then the model, then the window that refers to it.
// Destruction runs the other way, so the window goes before its model.
struct Desk {
    ScratchHome home;
    ScopedMemorySecretStore store;
    // The AI tab is present only while no order server is configured, so a value inherited from
    // the environment must be cleared.
    ScopedEnv noServer{"NODLET_API_BASE", std::nullopt};
    FakeServer server;
    Gate gate;
    ScopedInstallation installation{server.baseUrl()};
    SettingsModel model{Figures(1).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), ""))};
    SettingsWindow window{model, std::make_shared<RecordingRevealer>()};

    // Waits for the settings to load before showing the tab, so typing starts in a filled form.
    // The dereference relies on the AI tab being present.
    SettingsAITab& ai() {
        EXPECT_TRUE(waitUntil([&] { return model.aiLoaded() && !model.busy(); }));
        window.present(SettingsTab::ai);
        return *window.findChild<SettingsAITab*>();
    }
};

} // namespace

TEST(SettingsWindowKeyCheck, ReturnWhileCheckingDoesNothing) {
    Desk desk;
    desk.server.on("GET", "/v1/models", desk.gate.hold(FakeReply(200, "{}")));
    auto& ai = desk.ai();
    auto* field = ai.openAIKeyField();
    type(field, "sk-one");
    // Return in the field starts a save, just as the button does. The label and button are read
    // before the event loop turns, so both must change at once.
    press(field, Qt::Key_Return);
    EXPECT_EQ(ai.statusLabel()->text(), "Checking key with OpenAI…");
    EXPECT_FALSE(ai.saveButton()->isEnabled());
    // The request must be in flight before the next keys, or they would not test Return during a
    // check.
    ASSERT_TRUE(desk.server.waitForRequests(1, std::chrono::seconds(20)));
    press(field, Qt::Key_Return);
    press(field, Qt::Key_Enter);
    desk.gate.open();
    ASSERT_TRUE(waitUntil([&] { return !desk.model.busy(); }));
    EXPECT_EQ(desk.server.requestCount(), 1u) << "Return while checking sent no second check";
    EXPECT_EQ(ai.statusLabel()->text(), "Key works. Saved to your system keyring.");
    EXPECT_TRUE(ai.statusSymbol()->isVisible());
    // After a success Save is off again, unlike after a refusal, where it stays on for another
    // try.
    EXPECT_FALSE(ai.saveButton()->isEnabled());
}

TEST(SettingsWindowKeyCheck, ARefusalStaysOnShowUntilTheNextSave) {
    Desk desk;
    desk.server.on("GET", "/v1/models",
                   FakeReply(401, R"({"error": {"message": "Incorrect API key provided."}})"));
    auto& ai = desk.ai();
    auto* field = ai.openAIKeyField();
    type(field, "sk-bad");
    ai.saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !desk.model.busy(); }));
    const QString refusal = "Not saved. OpenAI said: Incorrect API key provided.";
    EXPECT_EQ(ai.statusLabel()->text(), refusal);
    EXPECT_TRUE(ai.saveButton()->isEnabled()) << "another try is possible";
    // Neither an added character nor an emptied field removes the refusal.
    type(field, "2");
    EXPECT_EQ(ai.statusLabel()->text(), refusal);
    clearByKeyboard(field);
    EXPECT_EQ(ai.statusLabel()->text(), refusal);
    // The label changes back within the click itself, as a blank key needs no answer.
    ai.saveButton()->click();
    EXPECT_EQ(ai.statusLabel()->text(), "Optional. Your own key is stored in your system keyring.")
        << "an empty key saves at once";
    ASSERT_TRUE(waitUntil([&] { return !desk.model.busy(); }));
    // The one request is the check of "sk-bad".
    EXPECT_EQ(desk.server.requestCount(), 1u);
}
