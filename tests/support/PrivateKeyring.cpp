/*
 * Starts the running test program again through a shell, inside its own session bus, and turns the
 * exit status into a test expectation. An environment variable tells the second run that it is the
 * child, so it runs the test body instead of starting another. Separately, a guard object finds
 * the secret service's process through the bus and suspends it until thawed.
 */
#include "support/PrivateKeyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace nodlet::test {

namespace {
constexpr const char* childFlag = "NODLET_PRIVATE_KEYRING_CHILD";

/// The child's exit status (0 when the test passed there); its output is appended to `output`.
int runInPrivateKeyring(const std::string& test, std::string& output) {
    char pattern[] = "/tmp/nodlet-private-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return -1;
    const std::string root = pattern;
    // Resolved here because inside the command /proc/self/exe would name the shell or another
    // helper.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::create_directories(root + "/run");
    std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
    // The inner sh receives the executable as $0 and the test name as $1, and exec replaces that
    // shell, so the test's exit status is the one passed back. The final 2>&1 sends errors into
    // the same pipe as the output.
    const std::string command =
        "env -u DISPLAY -u GNOME_KEYRING_CONTROL -u OPENAI_API_KEY -u FAL_KEY -u MESHY_API_KEY " +
        std::string(childFlag) + "=1 HOME='" + root + "/home' XDG_CONFIG_HOME='" + root +
        "/home/.config' XDG_DATA_HOME='" + root + "/data' XDG_RUNTIME_DIR='" + root +
        "/run' dbus-run-session -- sh -c 'printf %s private-pass | gnome-keyring-daemon --unlock "
        "--components=secrets >/dev/null && exec \"$0\" --gtest_filter=\"$1\"' '" +
        self + "' '" + test + "' 2>&1";
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output.append(buffer.data(), n);
        status = ::pclose(pipe);
    }
    // With an error code remove_all doesn't throw on a file it can't delete, so a failed cleanup
    // leaves the test's result as it was.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool reranInPrivateKeyring(const std::string& test) {
    if (std::getenv(childFlag) != nullptr) return false; // the child: the test body runs here
    std::string output;
    // EXPECT_EQ doesn't return from the function, so a failed child still reaches the return true
    // and the caller skips its body.
    EXPECT_EQ(runInPrivateKeyring(test, output), 0) << output;
    return true;
}

// Leaves pid_ at 0 when there is no session bus, no owner of the name, or the signal can't be
// sent.
FrozenSecretService::FrozenSecretService() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return;
    }
    // The bus daemon itself answers this question, so the secret service needn't respond. The wait
    // is at most 5 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        if (pid > 0 && ::kill(pid_t(pid), SIGSTOP) == 0) pid_ = pid_t(pid);
    }
    g_clear_error(&error);
    g_object_unref(bus);
}

FrozenSecretService::~FrozenSecretService() {
    thaw();
}

// Clearing pid_ makes a second call harmless, so the destructor can follow an explicit thaw.
void FrozenSecretService::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
}

} // namespace nodlet::test
