// A locked keyring must never hold a headless process on a password prompt. The test runs itself again
// inside a private session bus with its own gnome-keyring (so locking it disturbs no other test), stores
// an item, locks the collection and expects every call to fail at once, saying the keyring is locked.
#include "platform/SecretStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>
#include <string>
#include <unistd.h>

using namespace nodlet;

namespace {
// Its presence in the environment, not its value, tells a run that it is the child.
constexpr const char* childFlag = "NODLET_LOCKED_KEYRING_CHILD";
const std::string service = "NodletKeychainTest";

// A failed ASSERT leaves only this helper, not the test, but the recorded failure still gives the
// child run a non-zero exit status.
void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(svc, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    // A one-element list on the stack: it needs no freeing and holds no reference of its own, so
    // the collection is released separately below.
    GList objects{collection, nullptr, nullptr};
    // The return value is the number of objects locked, hence 1 for the single collection.
    const gint locked = secret_service_lock_sync(svc, &objects, nullptr, nullptr, &error);
    EXPECT_EQ(locked, 1) << (error ? error->message : "");
    EXPECT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(svc);
}

// The message has to mention the lock, so an Unavailable for some other reason, such as a missing
// bus, does not pass.
template <typename F> void expectLockedFailure(F call) {
    try {
        call();
        ADD_FAILURE() << "a locked keyring answered";
    } catch (const SecretStore::Unavailable& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
}

void childBody() {
    // The daemon reads the password from standard input, so unlocking needs no prompt. The shell
    // reports the status of the last command in the pipe, which is the daemon.
    ASSERT_EQ(
        std::system("printf %s child-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null"),
        0);
    LibsecretStore store;
    // A working round trip first shows that the failures below come from the lock and not from a
    // broken setup.
    store.set(service, "locked", "sk-before");
    ASSERT_EQ(store.get(service, "locked"), "sk-before");
    lockDefaultCollection();
    const auto start = std::chrono::steady_clock::now();
    expectLockedFailure([&] { store.get(service, "locked"); });
    expectLockedFailure([&] { store.set(service, "locked", "sk-after"); });
    // Creating an item is tried as well as replacing one, since no existing item is there to be
    // found locked.
    expectLockedFailure([&] { store.set(service, "fresh", "sk-new"); });
    expectLockedFailure([&] { store.remove(service, "locked"); });
    // One limit covers all four calls together, so a single call stuck on a prompt breaks it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
} // namespace

TEST(LibsecretStore, ALockedKeyringFailsAtOnceWithoutAPrompt) {
    if (std::getenv(childFlag) != nullptr) {
        childBody();
        return;
    }
    char pattern[] = "/tmp/nodlet-locked-keyring-XXXXXX";
    // mkdtemp writes the final name into the array, which is why pattern is not a pointer to a
    // literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    // Resolved here because inside the command the link would name whichever program reads it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::create_directories(root + "/run");
    std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
    // With HOME and the XDG directories under the scratch root, the child's keyring starts empty
    // and apart from the user's. The two removed variables would lead to the outer display and
    // keyring daemon. The filter limits the child to this one test, which then takes the branch
    // above.
    const std::string command =
        "env -u DISPLAY -u GNOME_KEYRING_CONTROL " + std::string(childFlag) + "=1 HOME='" + root +
        "' XDG_DATA_HOME='" + root + "/data' XDG_RUNTIME_DIR='" + root + "/run' dbus-run-session -- '" +
        self + "' --gtest_filter=LibsecretStore.ALockedKeyringFailsAtOnceWithoutAPrompt 2>&1";
    const int status = std::system(command.c_str());
    std::filesystem::remove_all(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child run failed (status " << status << ")";
}
