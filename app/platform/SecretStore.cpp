#include "platform/SecretStore.hpp"

#include <algorithm>
#include <condition_variable>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace nodlet {

namespace {

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so renaming
// the schema or an attribute would leave items already stored out of reach. The null entry ends
// the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.nodlet.Keychain",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Owns one reference to a GObject and drops it at the end of the scope. It can't be copied,
// because two owners would drop the same reference twice.
template <typename T> struct GPtr {
    T* p = nullptr;
    GPtr() = default;
    explicit GPtr(T* v) : p(v) {}
    GPtr(const GPtr&) = delete;
    GPtr& operator=(const GPtr&) = delete;
    ~GPtr() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
};

// Frees the GError when the scope ends, also when fail throws; fail has copied the message into
// the exception by then.
struct ErrorBox {
    GError* e = nullptr;
    ~ErrorBox() {
        if (e) g_error_free(e);
    }
    // GLib expects the location to hold null on entry, so use a fresh box for each call.
    GError** out() { return &e; }
};

// Owns the attribute table that searches and new items share, so both use the same two keys. The
// null argument ends libsecret's variable argument list.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(),
                                        nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
};

// Cancels the call's GCancellable when the time limit passes, so that no keyring call can hang the
// process (a service that owns its name and never replies, a prompt nobody answers). The limit can be
// moved while the call runs: an unlock prompt waits on a person, every other step only on the service.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), until_(std::chrono::steady_clock::now() + limit) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!finished_) {
                if (done_.wait_until(lock, until_) == std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= until_) {
                    g_cancellable_cancel(cancellable_);
                    return;
                }
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    /// The call now ends at the latest `limit` from now.
    void restart(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            until_ = std::chrono::steady_clock::now() + limit;
        }
        done_.notify_all();
    }
    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

  private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::chrono::steady_clock::time_point until_;
    bool finished_ = false;
    std::thread watcher_;
};

// libsecret keeps one service proxy per process; calls are rare and short, so they go one at a time. The
// wait for the call before counts against a call's own time limit: behind a call the keyring doesn't
// answer, the next one is not answered either, and says so when its own time is up, not one limit later.
std::timed_mutex& callLock() {
    static std::timed_mutex m;
    return m;
}

std::unique_lock<std::timed_mutex> takeTurn(const std::string& what,
                                            std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(callLock(), until);
    if (!lock.owns_lock())
        throw SecretStore::NotAnswering(what + ": the system keyring did not answer in time");
    return lock;
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

[[noreturn]] void fail(const std::string& what, const Deadline& deadline, const GError* error) {
    if (deadline.expired())
        throw SecretStore::NotAnswering(what + ": the system keyring did not answer in time");
    if (error != nullptr && error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        throw SecretStore::Absent(what + ": " + error->message);
    throw SecretStore::Unavailable(what + ": " +
                                   (error != nullptr ? error->message : "the system keyring refused"));
}

// One keyring call: serialised with the others, bounded by its deadline, on the process's service proxy.
class KeyringCall {
  public:
    KeyringCall(std::string what, const LibsecretStore::Options& options,
                std::chrono::steady_clock::time_point until)
        : guard_(takeTurn(what, until)), what_(std::move(what)), options_(options),
          deadline_(leftUntil(until)) {
        ErrorBox error;
        service_.p = secret_service_get_sync(SECRET_SERVICE_NONE, deadline_.cancellable(), error.out());
        if (service_.p == nullptr) {
            // No session bus to reach a keyring on, unless the time ran out first.
            if (!deadline_.expired())
                throw SecretStore::Absent(what_ + ": " +
                                          (error.e != nullptr ? error.e->message : "no session bus"));
            fail(error.e);
        }
    }

    GCancellable* cancellable() const { return deadline_.cancellable(); }
    SecretService* service() const { return service_.get(); }
    [[noreturn]] void fail(const GError* error) const { nodlet::fail(what_, deadline_, error); }
    // For conditions detected here, where there is no GError to quote.
    [[noreturn]] void refuse(const std::string& why) const {
        throw SecretStore::Unavailable(what_ + ": " + why);
    }

    /// The items of this service and account, locked ones included (their secrets are not loaded).
    std::unique_ptr<GList, void (*)(GList*)>
    search(const std::string& serviceName, const std::string& account, SecretSearchFlags flags) const {
        Attributes attributes(serviceName, account);
        ErrorBox error;
        GList* items = secret_service_search_sync(service_.get(), schema(), attributes.table, flags,
                                                  cancellable(), error.out());
        // A null list can mean no match or a failure; the error tells them apart.
        if (error.e != nullptr) fail(error.e);
        return {items, [](GList* l) { g_list_free_full(l, g_object_unref); }};
    }

    /// Unlocks `object` (an item or a collection) when prompts are allowed; otherwise a locked object fails.
    void ensureUnlocked(gpointer object, bool locked) const {
        if (!locked) return;
        if (!options_.allowPrompt) refuse("the system keyring is locked");
        GList objects{object, nullptr, nullptr};
        ErrorBox error;
        GList* unlocked = nullptr;
        // Only the prompt may take a person's time; what follows it is again the service's.
        deadline_.restart(std::max(options_.timeout, options_.promptTimeout));
        const gint count =
            secret_service_unlock_sync(service_.get(), &objects, cancellable(), &unlocked, error.out());
        deadline_.restart(options_.timeout);
        g_list_free_full(unlocked, g_object_unref);
        if (count < 1) fail(error.e);
    }

  private:
    std::unique_lock<std::timed_mutex> guard_;
    std::string what_;
    LibsecretStore::Options options_;
    mutable Deadline deadline_;
    GPtr<SecretService> service_;
};

} // namespace

std::optional<std::string> LibsecretStore::get(const std::string& serviceName, const std::string& account) {
    const KeyringCall call("Couldn't read from the system keyring", options_,
                           std::chrono::steady_clock::now() + options_.timeout);
    const auto items = call.search(serviceName, account, SECRET_SEARCH_NONE);
    if (items == nullptr) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items->data);
    call.ensureUnlocked(item, secret_item_get_locked(item));
    ErrorBox loadError;
    if (!secret_item_load_secret_sync(item, call.cancellable(), loadError.out())) call.fail(loadError.e);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> text;
    if (bytes != nullptr && g_utf8_validate(bytes, gssize(length), nullptr)) text.emplace(bytes, length);
    secret_value_unref(value);
    return text;
}

void LibsecretStore::set(const std::string& serviceName, const std::string& account,
                         const std::string& value) {
    const KeyringCall call("Couldn't save to the system keyring", options_,
                           std::chrono::steady_clock::now() + options_.timeout);
    ErrorBox aliasError;
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(call.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                         call.cancellable(), aliasError.out()));
    if (aliasError.e != nullptr) call.fail(aliasError.e);
    if (collection.get() == nullptr) call.refuse("the system keyring has no default collection");
    call.ensureUnlocked(collection.get(), secret_collection_get_locked(collection.get()));
    Attributes attributes(serviceName, account);
    SecretValue* secret = secret_value_new(value.data(), gssize(value.size()), "text/plain");
    const std::string label = serviceName + ": " + account;
    ErrorBox error;
    // REPLACE swaps the secret of an existing item with these attributes in the same call, so a failure
    // never leaves the account without its earlier value.
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes.table, label.c_str(),
                                                  secret, SECRET_ITEM_CREATE_REPLACE, call.cancellable(),
                                                  error.out()));
    secret_value_unref(secret);
    if (item.get() == nullptr) call.fail(error.e);
}

void LibsecretStore::remove(const std::string& serviceName, const std::string& account) {
    const KeyringCall call("Couldn't delete from the system keyring", options_,
                           std::chrono::steady_clock::now() + options_.timeout);
    const auto items = call.search(serviceName, account, SECRET_SEARCH_ALL);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        call.ensureUnlocked(item, secret_item_get_locked(item));
        ErrorBox deleteError;
        if (!secret_item_delete_sync(item, call.cancellable(), deleteError.out())) call.fail(deleteError.e);
    }
}

namespace {
std::mutex& sharedLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<SecretStore>& sharedSlot() {
    static std::shared_ptr<SecretStore> store;
    return store;
}
} // namespace

std::shared_ptr<SecretStore> SecretStore::shared() {
    std::lock_guard guard(sharedLock());
    auto& slot = sharedSlot();
    // Created on first use with the default options: no prompts and a limit of 5000 ms.
    if (!slot) slot = std::make_shared<LibsecretStore>();
    return slot;
}

void SecretStore::use(std::shared_ptr<SecretStore> store) {
    std::lock_guard guard(sharedLock());
    // An empty pointer clears the slot, and the next shared() builds a new LibsecretStore. Callers
    // that hold the previous store keep it alive.
    sharedSlot() = std::move(store);
}

} // namespace nodlet
