// The service keys and order tokens through the real system keyring (a private gnome-keyring started by
// scripts/test.sh).
#include "pipeline/Keychain.hpp"
#include "pipeline/PaidOrder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace nodlet;

// The process id in the account name keeps runs that share a keyring apart, so the first lookup
// can expect nothing. Deletion is tested twice, once with an empty string and once with nullopt,
// and a value is stored again in between so that the second deletion has something to remove.
TEST(Keychain, StoresReplacesAndDeletesOnAnEmptyValue) {
    const std::string account = "test-" + std::to_string(::getpid());
    EXPECT_EQ(Keychain::get(account), std::nullopt);
    EXPECT_TRUE(Keychain::set(std::string("  sk-one "), account));
    EXPECT_EQ(Keychain::get(account), "  sk-one ") << "the keyring keeps the text untrimmed";
    EXPECT_TRUE(Keychain::set(std::string("sk-two"), account));
    EXPECT_EQ(Keychain::get(account), "sk-two");
    EXPECT_TRUE(Keychain::set(std::string(), account));
    EXPECT_EQ(Keychain::get(account), std::nullopt);
    EXPECT_TRUE(Keychain::set(std::string("sk-three"), account));
    EXPECT_TRUE(Keychain::set(std::nullopt, account));
    EXPECT_EQ(Keychain::get(account), std::nullopt);
}

TEST(Keychain, AnOrdersTokenMovesIntoTheKeyringAndBack) {
    const std::string id = "ord_" + std::to_string(::getpid()) + "TEST";
    // store() moves the token into the keyring and returns JSON without it, so load() can recover
    // it only through the order id.
    const auto stored = PaidOrder::fromJson(nlohmann::json{{"orderId", id}, {"token", "AB12"}}).store();
    EXPECT_FALSE(stored.contains("token"));
    EXPECT_EQ(Keychain::get(PaidOrder::tokenAccount(id)), "AB12");
    EXPECT_EQ(PaidOrder::load(nlohmann::json::parse(stored.dump())).token, "AB12");
    PaidOrder::forgetToken(id);
    EXPECT_EQ(Keychain::get(PaidOrder::tokenAccount(id)), std::nullopt);
}
