// Which keyring a call reaches depends on the thread it is made on: the GUI thread must never wait on an
// unlock prompt, worker threads may.
#include "shell/KeyringAccess.hpp"
#include "support/MemorySecretStore.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace nodlet;

TEST(KeyringAccess, GuiThreadCallsNeverReachThePromptingKeyring) {
    const auto prompting = std::make_shared<test::MemorySecretStore>();
    const auto quiet = std::make_shared<test::MemorySecretStore>();
    KeyringAccess keyring(prompting, quiet);

    keyring.set("NodletKeychain", "openai", "from-gui");
    std::thread([&] { keyring.set("NodletKeychain", "fal", "from-worker"); }).join();

    EXPECT_EQ(quiet->peek("NodletKeychain", "openai"), "from-gui");
    EXPECT_EQ(quiet->peek("NodletKeychain", "fal"), std::nullopt);
    EXPECT_EQ(prompting->peek("NodletKeychain", "fal"), "from-worker");
    EXPECT_EQ(prompting->peek("NodletKeychain", "openai"), std::nullopt);

    std::optional<std::string> read;
    std::thread([&] { read = keyring.get("NodletKeychain", "fal"); }).join();
    EXPECT_EQ(read, "from-worker");
    std::thread([&] { keyring.remove("NodletKeychain", "fal"); }).join();
    EXPECT_EQ(prompting->itemCount(), 0u);
    EXPECT_EQ(keyring.get("NodletKeychain", "openai"), "from-gui");
}
