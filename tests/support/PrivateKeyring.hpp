#pragma once
// Keyring tests that disturb their Secret Service (stop it, lock it) run in a session of their own: the
// test starts its own executable again, filtered to itself, inside a private session bus with a fresh
// unlocked gnome-keyring and a throw-away home, so no other test running at the same time sees it.
#include <sys/types.h>

#include <string>

namespace nodlet::test {

/// The opening of such a test. Outside the private session: runs `test` ("Suite.Name") again inside a
/// private session bus with its own gnome-keyring, fails the calling test with the child's output
/// unless it passed there, and returns true (the caller returns at once). Inside it: false, and the
/// caller goes on with its body.
bool reranInPrivateKeyring(const std::string& test);

/// Holds the process that owns the Secret Service's name on the session bus stopped (SIGSTOP) while it
/// lives: the name stays owned and every call to it goes unanswered. Continued when destroyed.
class FrozenSecretService {
  public:
    FrozenSecretService();
    ~FrozenSecretService();
    FrozenSecretService(const FrozenSecretService&) = delete;
    FrozenSecretService& operator=(const FrozenSecretService&) = delete;
    /// The stopped process; 0 when no process owns the name.
    pid_t pid() const { return pid_; }
    void thaw();

  private:
    pid_t pid_ = 0;
};

} // namespace nodlet::test
