// Its own executable, so that no earlier test of the process has connected to a bus: the calls below must
// find none.
#include "platform/SecretStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace nodlet;

TEST(LibsecretStore, WithoutASessionBusEveryCallFailsQuickly) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-nodlet-runtime", 1);
    LibsecretStore store;
    const auto start = std::chrono::steady_clock::now();
    // No keyring at all, which is not one that might hold something: nothing is stored in it.
    EXPECT_THROW(store.get("NodletKeychainTest", "nobus"), SecretStore::Absent);
    EXPECT_THROW(store.set("NodletKeychainTest", "nobus", "sk-x"), SecretStore::Absent);
    EXPECT_THROW(store.remove("NodletKeychainTest", "nobus"), SecretStore::Absent);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Far below the call time limit (5 s): nothing waited on a bus or service that is not there.
    EXPECT_LT(elapsed, std::chrono::seconds(1));
}
