// A Secret Service that owns its name and never answers (gnome-keyring stopped with SIGSTOP): every call
// ends after the store's own time limit, not the bus's 25 s, as "not answering", and an item stored
// before is still there once the service runs again. Runs in a private keyring session of its own.
#include "platform/SecretStore.hpp"
#include "support/PrivateKeyring.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace nodlet;
using namespace nodlet::test;

namespace {
const std::string service = "NodletKeychainTest";

template <typename F> std::chrono::steady_clock::duration expectNotAnswering(F call) {
    const auto start = std::chrono::steady_clock::now();
    try {
        call();
        ADD_FAILURE() << "a stopped keyring answered";
    } catch (const SecretStore::NotAnswering& e) {
        EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a time-out: " << e.what();
    }
    return std::chrono::steady_clock::now() - start;
}
} // namespace

TEST(LibsecretHung, EveryCallEndsWithinItsOwnTimeLimitAndNothingIsLost) {
    if (reranInPrivateKeyring("LibsecretHung.*")) return;
    LibsecretStore::Options options;
    options.timeout = std::chrono::milliseconds(700);
    LibsecretStore store(options);
    store.set(service, "kept", "sk-before");
    ASSERT_EQ(store.get(service, "kept"), "sk-before");
    {
        FrozenSecretService frozen;
        ASSERT_GT(frozen.pid(), 0) << "no process owns the Secret Service's name";
        // Far below the bus's own 25 s; the margin is for a busy machine.
        const auto limit = std::chrono::seconds(10);
        EXPECT_LT(expectNotAnswering([&] { store.get(service, "kept"); }), limit);
        EXPECT_LT(expectNotAnswering([&] { store.set(service, "kept", "sk-after"); }), limit);
        EXPECT_LT(expectNotAnswering([&] { store.remove(service, "kept"); }), limit);
        // A fresh connection to the service (another process's first call) ends as soon.
        EXPECT_LT(expectNotAnswering([&] { LibsecretStore(options).get(service, "kept"); }), limit);
    }
    EXPECT_EQ(store.get(service, "kept"), "sk-before");
}
