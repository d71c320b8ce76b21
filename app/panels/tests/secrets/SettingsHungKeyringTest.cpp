// The settings against a keyring that stops answering (a real gnome-keyring held with SIGSTOP, in a
// private session of its own): the AI tab says it is loading, then that the keyring isn't answering,
// within a few seconds; a save made meanwhile never deletes a key it couldn't read; the keys come back
// once the keyring answers again; and the window's model goes without waiting on the keyring.
#include "panels/SettingsAITab.hpp"
#include "panels/SettingsModel.hpp"
#include "panels/SettingsWindow.hpp"
#include "pipeline/GenerationSettings.hpp"
#include "pipeline/Keychain.hpp"
#include "support/PrivateKeyring.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

TEST(SettingsHungKeyring, ASaveWhileTheKeyringIsSilentKeepsEveryStoredKey) {
    if (reranInPrivateKeyring("SettingsHungKeyring.*")) return;
    static int argc = 1;
    static char name[] = "settings-hung-keyring";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ScratchHome home;
    ASSERT_TRUE(Keychain::set(std::string("sk-stored"), "openai"));
    ASSERT_TRUE(Keychain::set(std::string("mk-stored"), "meshy"));

    FrozenSecretService frozen;
    ASSERT_GT(frozen.pid(), 0);
    {
        auto model = std::make_unique<SettingsModel>(
            Figures(1).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
        auto window = std::make_unique<SettingsWindow>(*model);
        window->present(SettingsTab::ai);
        auto* tab = window->findChild<SettingsAITab*>();
        ASSERT_NE(tab, nullptr);
        // Still asking: the tab says so instead of showing an empty form.
        EXPECT_FALSE(model->aiLoaded());
        EXPECT_TRUE(tab->keyringNotice()->isVisible());
        EXPECT_TRUE(tab->keyringNotice()->text().contains("Loading"))
            << tab->keyringNotice()->text().toStdString();
        EXPECT_FALSE(tab->form()->isVisible());

        // One time-out of a few seconds, not one of the bus's 25 s per key.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil([&] { return model->aiLoaded(); }, std::chrono::seconds(15)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
        EXPECT_EQ(model->keyringProblem(), GenerationSettings::keyringNotAnswering);
        EXPECT_TRUE(tab->keyringNotice()->isVisible());
        EXPECT_TRUE(tab->keyringNotice()->text().startsWith(GenerationSettings::keyringNotAnswering));
        EXPECT_TRUE(tab->form()->isVisible());
        EXPECT_EQ(model->ai().openAIKey, "");

        // The keyring comes back; only the image model is changed and saved.
        frozen.thaw();
        model->editAI([](GenerationSettings& ai) { ai.openAIModel = "gpt-image-1.5"; });
        model->saveAI();
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
        EXPECT_EQ(Keychain::get("openai"), "sk-stored");
        EXPECT_EQ(Keychain::get("meshy"), "mk-stored");

        // Shown again, the window asks again and finds the keys it couldn't read.
        window->hide();
        window->present(SettingsTab::ai);
        ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->keyringProblem().empty(); }));
        EXPECT_EQ(model->ai().openAIKey, "sk-stored");
        EXPECT_EQ(model->ai().meshyKey, "mk-stored");
        EXPECT_EQ(model->ai().openAIModel, "gpt-image-1.5");
        EXPECT_FALSE(tab->keyringNotice()->isVisible());

        // A model whose keyring work hangs goes within about a second (a quit never waits longer).
        FrozenSecretService again;
        ASSERT_GT(again.pid(), 0);
        model->editAI([](GenerationSettings& ai) { ai.openAIModel = "gpt-image-2"; });
        model->saveAI();
        window.reset();
        const auto before = std::chrono::steady_clock::now();
        model.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    }
}
