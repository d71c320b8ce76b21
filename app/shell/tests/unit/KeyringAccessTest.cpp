// The GUI thread never waits on the keyring: its calls answer from what the keyring said before, or hand
// the work to the keyring's own thread and report the item as unknown; worker threads reach the
// prompting keyring directly.
#include "shell/KeyringAccess.hpp"
#include "support/MemorySecretStore.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace nodlet;

namespace {
// A store that holds every call until it is opened, as a keyring that doesn't answer would.
class GatedStore : public test::MemorySecretStore {
  public:
    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        wait();
        return MemorySecretStore::get(service, account);
    }
    void set(const std::string& service, const std::string& account, const std::string& value) override {
        wait();
        MemorySecretStore::set(service, account, value);
    }
    void remove(const std::string& service, const std::string& account) override {
        wait();
        MemorySecretStore::remove(service, account);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

template <typename F> void expectUnknown(F call) {
    EXPECT_THROW(call(), SecretStore::Unavailable);
}
} // namespace

TEST(KeyringAccess, GuiThreadCallsNeverWaitAndAnUnansweredReadIsUnknown) {
    const auto prompting = std::make_shared<test::MemorySecretStore>();
    const auto quiet = std::make_shared<GatedStore>();
    quiet->MemorySecretStore::set("NodletKeychain", "order:1", "TOKEN");
    KeyringAccess keyring(prompting, quiet);

    // Each call returns at once although the keyring holds every one of them.
    expectUnknown([&] { keyring.get("NodletKeychain", "order:1"); });
    expectUnknown([&] { keyring.get("NodletKeychain", "order:1"); });
    expectUnknown([&] { keyring.set("NodletKeychain", "order:2", "NEW"); });
    keyring.remove("NodletKeychain", "order:3");
    EXPECT_FALSE(keyring.settle(std::chrono::milliseconds(50)));

    quiet->open();
    ASSERT_TRUE(keyring.drain(std::chrono::seconds(30)));
    EXPECT_EQ(keyring.get("NodletKeychain", "order:1"), "TOKEN") << "the answer is there for the next call";
    EXPECT_EQ(quiet->peek("NodletKeychain", "order:2"), "NEW");
    EXPECT_EQ(keyring.get("NodletKeychain", "order:2"), "NEW");
    EXPECT_EQ(keyring.get("NodletKeychain", "order:3"), std::nullopt);
    EXPECT_EQ(prompting->calls(), 0) << "nothing the GUI thread asked may show the unlock prompt";
}

TEST(KeyringAccess, WorkerThreadsReachThePromptingKeyringAndTellTheGuiThread) {
    const auto prompting = std::make_shared<test::MemorySecretStore>();
    const auto quiet = std::make_shared<test::MemorySecretStore>();
    KeyringAccess keyring(prompting, quiet);

    std::thread([&] { keyring.set("NodletKeychain", "fal", "from-worker"); }).join();
    EXPECT_EQ(prompting->peek("NodletKeychain", "fal"), "from-worker");
    EXPECT_EQ(quiet->calls(), 0);
    EXPECT_EQ(keyring.get("NodletKeychain", "fal"), "from-worker");

    std::optional<std::string> read;
    std::thread([&] { read = keyring.get("NodletKeychain", "fal"); }).join();
    EXPECT_EQ(read, "from-worker");
    std::thread([&] { keyring.remove("NodletKeychain", "fal"); }).join();
    EXPECT_EQ(prompting->itemCount(), 0u);
    EXPECT_EQ(keyring.get("NodletKeychain", "fal"), std::nullopt);

    // A worker that finds the keyring unavailable leaves the item unknown on the GUI thread too.
    prompting->setAvailable(false);
    std::thread([&] {
        try {
            read = keyring.get("NodletKeychain", "fal");
        } catch (const SecretStore::Unavailable&) {
            read = "unknown";
        }
    }).join();
    EXPECT_EQ(read, "unknown");
    expectUnknown([&] { keyring.get("NodletKeychain", "fal"); });
}
