#pragma once
// Secrets (service keys, order tokens) kept by the system keyring: generic items identified by the two
// attributes "service" and "account". There is deliberately no plain-text fallback: without a keyring,
// reads and writes fail with SecretStore::Unavailable and callers carry on without the secret.
#include "platform/Error.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace nodlet {

class SecretStore {
  public:
    /// The keyring could not be reached, is locked (and may not prompt), refused the request or did not
    /// answer in time. what() says which, and never contains a secret.
    class Unavailable : public Error {
      public:
        using Error::Error;
    };
    /// The service did not answer within its time (it may be stopped or hung): what it holds is unknown.
    class NotAnswering : public Unavailable {
      public:
        using Unavailable::Unavailable;
    };
    /// There is no keyring to ask (no session bus, or no Secret Service on it): nothing is stored.
    class Absent : public Unavailable {
      public:
        using Unavailable::Unavailable;
    };

    virtual ~SecretStore() = default;

    /// The stored text, or none when there is no such item (or its bytes are not UTF-8).
    /// Throws Unavailable.
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    /// Stores `value` as the one item of this service and account, replacing any earlier one in the same
    /// call. Throws Unavailable (the earlier item then stays as it was).
    virtual void set(const std::string& service, const std::string& account, const std::string& value) = 0;
    /// Deletes the items of this service and account; nothing to delete is no failure. Throws Unavailable.
    virtual void remove(const std::string& service, const std::string& account) = 0;

    /// The process-wide store: the system keyring unless replaced with use().
    static std::shared_ptr<SecretStore> shared();
    /// Replaces the process-wide store (tests use an in-memory one); none restores the system keyring.
    static void use(std::shared_ptr<SecretStore> store);
};

/// The system keyring through libsecret (the Secret Service over the session bus). Every call ends within
/// the time limit: without a session bus or a Secret Service it fails in milliseconds, and a call the
/// service does not answer in time is cancelled. A locked keyring is unlocked only when prompts are
/// allowed (the desktop program, whose user can answer one); otherwise, as on the command line, the call
/// fails at once instead of waiting on a password dialog.
class LibsecretStore : public SecretStore {
  public:
    struct Options {
        bool allowPrompt = false;
        /// How long the service may take to answer a call (a few seconds: a keyring that says nothing for
        /// longer is taken as not answering, and the user is told so instead of waiting).
        std::chrono::milliseconds timeout{3000};
        /// How long an unlock prompt may stay open, when prompts are allowed.
        std::chrono::milliseconds promptTimeout{0};
    };

    LibsecretStore() = default;
    explicit LibsecretStore(Options options) : options_(options) {}

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& value) override;
    void remove(const std::string& service, const std::string& account) override;

  private:
    Options options_;
};

} // namespace nodlet
