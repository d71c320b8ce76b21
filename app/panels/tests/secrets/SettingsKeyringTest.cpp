// The AI tab's save through the real system keyring (a private gnome-keyring started by
// scripts/test.sh): a key accepted by a loopback image service is stored, and another process that
// opens the settings finds it there.
#include "panels/SettingsModel.hpp"
#include "pipeline/Keychain.hpp"
#include "support/Process.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace nodlet;
using namespace nodlet::test;

namespace {
constexpr const char* childVariable = "NODLET_TEST_KEY_TO_FIND";

std::map<std::string, std::string> childEnvironment(const std::string& expected) {
    std::map<std::string, std::string> env{{childVariable, expected}, {"LANG", "C.UTF-8"}};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "HOME", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "PATH"})
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}
} // namespace

// The second process: this program started again with the key to find in its environment opens the
// settings as a fresh start of the program would, says whether the key was there, and ends before any
// test runs.
const bool secondProcess = [] {
    const char* expected = std::getenv(childVariable);
    if (!expected) return false;
    static int argc = 1;
    static char name[] = "settings-reader";
    static char* argv[] = {name, nullptr};
    int status = 1;
    {
        QCoreApplication app(argc, argv);
        SettingsModel model(Figures(1).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
        const bool loaded = waitUntil([&] { return model.aiLoaded() && !model.busy(); });
        if (loaded && model.ai().openAIKey == expected && model.keyringHasOpenAIKey())
            status = 0;
        else
            std::fprintf(stderr, "the second process found no such key (loaded: %d)\n", int(loaded));
    }
    std::fflush(stderr);
    std::_Exit(status);
}();

TEST(SettingsKeyring, SavedKeyIsReadBackByAnotherProcess) {
    ScratchHome home;
    ScopedEnv noKey("OPENAI_API_KEY", std::nullopt);
    FakeServer server;
    server.on("GET", "/v1/models", FakeReply(200, "{}"));
    ScopedInstallation installation(server.baseUrl());
    const std::string key = "sk-settings-" + std::to_string(::getpid());
    {
        SettingsModel model(Figures(1).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
        ASSERT_TRUE(waitUntil([&] { return model.aiLoaded() && !model.busy(); }));
        model.editAI([&](GenerationSettings& ai) { ai.openAIKey = key + "\n"; });
        model.saveAI();
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        ASSERT_EQ(model.keyCheck(), SettingsModel::KeyCheck::ok());
        EXPECT_TRUE(model.keyringHasOpenAIKey());
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto child =
        runProcess({self, "--gtest_filter=SettingsKeyring.OpensWithTheStoredKey"},
                   ProcessOptions{childEnvironment(key), std::nullopt, std::chrono::seconds(60)});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    Keychain::set(std::nullopt, "openai");
}
