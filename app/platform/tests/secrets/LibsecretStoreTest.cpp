// Runs against a real Secret Service: scripts/test.sh starts a private session bus with an unlocked
// gnome-keyring and no display.
#include "platform/SecretStore.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <unistd.h>

using namespace nodlet;

namespace {
const std::string service = "NodletKeychainTest";

std::string account(const char* name) {
    return std::string(name) + "-" + std::to_string(::getpid());
}

// Counts the items with these attributes straight through libsecret, locked ones included.
int itemCount(const std::string& acct) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer)service.c_str());
    g_hash_table_insert(attributes, (gpointer) "account", (gpointer)acct.c_str());
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(svc, nullptr);
    GList* items = secret_service_search_sync(svc, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const int n = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    g_hash_table_unref(attributes);
    return n;
}
} // namespace

TEST(LibsecretStore, SetGetReplaceAndRemove) {
    LibsecretStore store;
    const std::string acct = account("keys");
    EXPECT_EQ(store.get(service, acct), std::nullopt);
    store.set(service, acct, "sk-first");
    EXPECT_EQ(store.get(service, acct), "sk-first");
    store.set(service, acct, "sk-second ünïcode ");
    EXPECT_EQ(store.get(service, acct), "sk-second ünïcode ");
    EXPECT_EQ(itemCount(acct), 1) << "a second set replaces the item rather than adding one";
    // Other accounts of the same service stay apart.
    const std::string other = account("other");
    store.set(service, other, "sk-other");
    EXPECT_EQ(store.get(service, acct), "sk-second ünïcode ");
    store.remove(service, acct);
    EXPECT_EQ(store.get(service, acct), std::nullopt);
    EXPECT_EQ(itemCount(acct), 0);
    store.remove(service, acct); // nothing left to delete is no failure
    EXPECT_EQ(store.get(service, other), "sk-other");
    store.remove(service, other);
}
