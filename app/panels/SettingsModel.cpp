#include "panels/SettingsModel.hpp"

#include "pipeline/Keychain.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Installation.hpp"
#include "platform/SecretStore.hpp"
#include "platform/SerialWorker.hpp"
#include "platform/Text.hpp"
#include "state/Prefs.hpp"

#include <QMetaObject>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nodlet {

namespace {

constexpr const char* openAIAccount = "openai";
/// The longest a quit waits on keyring work the model still has queued.
constexpr std::chrono::seconds quitWait{1};

// Whether the keyring holds an image-service key, after a load or a save: none when it didn't say.
std::optional<bool> storedOpenAIKey(const GenerationSettings& loaded) {
    if (loaded.unread(openAIAccount)) return std::nullopt;
    try {
        return Keychain::lookup(openAIAccount).has_value();
    } catch (const SecretStore::Absent&) {
        return false;
    } catch (const SecretStore::Unavailable&) {
        return std::nullopt;
    }
}

// A later load fills in what an earlier one couldn't read, without undoing the user's edits: a key field
// still empty takes the value now read.
void fillUnread(GenerationSettings& copy, const GenerationSettings& loaded) {
    const std::pair<const char*, std::string GenerationSettings::*> keys[] = {
        {"openai", &GenerationSettings::openAIKey},
        {"fal", &GenerationSettings::falKey},
        {"meshy", &GenerationSettings::meshyKey}};
    std::vector<std::string> stillUnread;
    for (const auto& [account, field] : keys) {
        if (!copy.unread(account)) continue;
        if (loaded.unread(account))
            stillUnread.emplace_back(account);
        else if ((copy.*field).empty())
            copy.*field = loaded.*field;
    }
    copy.unreadKeys = std::move(stillUnread);
    copy.keyringProblem = copy.unreadKeys.empty() ? std::string() : loaded.keyringProblem;
}

bool sameSettings(const GenerationSettings& a, const GenerationSettings& b) {
    return a.openAIKey == b.openAIKey && a.openAIModel == b.openAIModel && a.provider == b.provider &&
           a.falKey == b.falKey && a.falModel == b.falModel && a.meshyKey == b.meshyKey;
}

} // namespace

// The link from worker threads back to the model. The model clears it first thing in its destructor,
// under the lock, so a worker either posts while the model still exists (and Qt drops the queued call
// if the model is gone by the time it would run) or sees that there is no model any more.
struct SettingsModel::Guard {
    std::mutex mutex;
    SettingsModel* model = nullptr;

    void deliver(std::function<void(SettingsModel&)> work) {
        std::lock_guard lock(mutex);
        if (model == nullptr) return;
        SettingsModel* target = model;
        QMetaObject::invokeMethod(
            target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
    }
};

// Keyring work runs in order on one thread, so a save asked for later is also written later. Key checks
// run beside it, each on its own thread, since one may wait up to its time-out and a save must not
// wait behind it. The keyring thread holds its queue itself: when the model goes while the keyring
// doesn't answer, it is left to finish on its own instead of holding up the quit.
struct SettingsModel::Worker {
    SerialWorker keyring;

    struct Check {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Check> checks;

    ~Worker() {
        for (auto& check : checks)
            check.thread.request_stop();
        checks.clear(); // joins
        // Queued saves still run: a key the user saved is not dropped at exit, unless the keyring keeps
        // the quit waiting longer than this.
        keyring.finish(quitWait);
    }

    void startCheck(std::function<void(std::stop_token)> work) {
        std::erase_if(checks, [](const Check& c) { return c.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        checks.push_back({std::jthread([work = std::move(work), done](std::stop_token stop) {
                              work(stop);
                              done->store(true);
                          }),
                          done});
    }
};

SettingsModel::SettingsModel(FigureList nodlets, QObject* parent)
    : SettingsModel(std::move(nodlets), Options{}, parent) {}

SettingsModel::SettingsModel(FigureList nodlets, Options options, QObject* parent)
    : QObject(parent), nodlets_(std::move(nodlets)),
      loginItem_(options.loginItem ? *options.loginItem : LoginItem::forThisProgram()),
      guard_(std::make_shared<Guard>()), worker_(std::make_unique<Worker>()) {
    guard_->model = this;
    hasBuiltInKey_ = options.hasBuiltInKey ? options.hasBuiltInKey() : BundledKey::openAI().has_value();
    openAtLogin_ = loginItem_.isEnabled();
    placement_ = Prefs::layer();
    lookAtCursor_ = Prefs::lookAtCursor();

    ++pendingWork_;
    worker_->keyring.post([guard = guard_] {
        auto settings = GenerationSettings::load();
        const auto stored = storedOpenAIKey(settings);
        guard->deliver([settings = std::move(settings), stored](SettingsModel& m) {
            --m.pendingWork_;
            m.ai_ = settings;
            m.aiLoaded_ = true;
            m.keyringHasOpenAIKey_ = stored.value_or(false);
            m.keyringProblem_ = settings.keyringProblem;
            emit m.changed();
        });
    });
}

SettingsModel::~SettingsModel() {
    {
        std::lock_guard lock(guard_->mutex);
        guard_->model = nullptr;
    }
    worker_.reset();
}

void SettingsModel::setTab(SettingsTab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    emit changed();
}

void SettingsModel::editAI(const std::function<void(GenerationSettings&)>& edit) {
    if (!aiLoaded_) return;
    edit(ai_);
    aiDirty_ = true;
    emit changed();
}

void SettingsModel::setPlacement(DesktopLayer placement) {
    if (placement == placement_) return;
    placement_ = placement;
    emit changed();
}

void SettingsModel::setLookAtCursor(bool lookAtCursor) {
    if (lookAtCursor == lookAtCursor_) return;
    lookAtCursor_ = lookAtCursor;
    emit changed();
}

void SettingsModel::setOpenAtLogin(bool enabled) {
    try {
        loginItem_.setEnabled(enabled);
        loginError_.reset();
    } catch (const LoginItem::Failure& e) {
        loginError_ = "Only works from the installed NodletApp (" + std::string(e.what()) + ")";
    }
    readLoginItem();
}

void SettingsModel::readLoginItem() {
    openAtLogin_ = loginItem_.isEnabled();
    emit changed();
}

void SettingsModel::apply() {
    // Stored before the figures are visited, so the choice is kept even when none is on screen.
    Prefs::setLayer(placement_);
    const auto figures = nodlets_ ? nodlets_() : std::vector<std::shared_ptr<FigurePlacement>>{};
    for (const auto& figure : figures)
        if (figure) figure->applyPlacement(placement_, lookAtCursor_);
}

void SettingsModel::saveCopy(const GenerationSettings& copy) {
    ++pendingWork_;
    worker_->keyring.post(
        [guard = guard_, copy] {
            copy.save();
            const auto stored = storedOpenAIKey(copy);
            guard->deliver([stored](SettingsModel& m) {
                --m.pendingWork_;
                if (stored) m.keyringHasOpenAIKey_ = *stored;
                emit m.changed();
            });
        },
        true);
}

bool SettingsModel::settle(std::chrono::milliseconds limit) {
    return worker_->keyring.settle(limit);
}

void SettingsModel::saveAI() {
    if (!aiLoaded_) return;
    ai_.openAIKey = Text::trimWhitespaceAndNewlines(ai_.openAIKey);
    // Any check still in flight no longer decides anything: this save does.
    const auto check = ++lastCheck_;
    if (ai_.openAIKey.empty()) {
        saveCopy(ai_);
        aiDirty_ = false;
        keyCheck_ = KeyCheck::idle();
        emit changed();
        return;
    }
    keyCheck_ = KeyCheck::checking();
    ++pendingWork_;
    worker_->startCheck([guard = guard_, key = ai_.openAIKey, snapshot = ai_, check](std::stop_token stop) {
        std::optional<std::string> refusal;
        try {
            refusal = OpenAINodletImage::checkKey(key, Installation::current().imageServiceBase, stop);
        } catch (const Cancelled&) {
            return; // the model is going away
        } catch (const std::exception& e) {
            refusal = "Couldn’t reach OpenAI (" + std::string(e.what()) + ")";
        }
        guard->deliver([check, key, snapshot, refusal](SettingsModel& m) {
            --m.pendingWork_;
            m.finishCheck(check, key, snapshot, refusal);
        });
    });
    emit changed();
}

void SettingsModel::finishCheck(std::uint64_t check, const std::string& key,
                                const GenerationSettings& snapshot,
                                const std::optional<std::string>& refusal) {
    // A later save or "Use Built-in Key" has taken over: its outcome stands.
    if (check != lastCheck_ || keyCheck_.state != KeyCheck::State::checking) {
        emit changed();
        return;
    }
    // The form no longer holds the key that was checked: the answer is about a key that is not there,
    // so it neither saves nor shows; the form stays as edited, ready to be saved again.
    if (ai_.openAIKey != key) {
        keyCheck_ = KeyCheck::idle();
        emit changed();
        return;
    }
    if (refusal) {
        keyCheck_ = KeyCheck::rejected(*refusal);
        emit changed();
        return;
    }
    // What was checked is saved: the settings as they were when the check started, not edits made
    // while it ran, which keep the form marked as changed.
    saveCopy(snapshot);
    keyCheck_ = KeyCheck::ok();
    aiDirty_ = !sameSettings(ai_, snapshot);
    emit changed();
}

void SettingsModel::useBuiltInKey() {
    if (!aiLoaded_) return;
    ++lastCheck_;
    ai_.openAIKey.clear();
    saveCopy(ai_);
    aiDirty_ = false;
    keyCheck_ = KeyCheck::idle();
    emit changed();
}

void SettingsModel::refreshStoredKey() {
    ++pendingWork_;
    // Keys the keyring didn't tell before are asked again with the rest of the settings.
    const bool retry = !keyringProblem_.empty();
    worker_->keyring.post([guard = guard_, retry] {
        std::optional<GenerationSettings> loaded;
        if (retry) loaded = GenerationSettings::load();
        const auto stored = loaded ? storedOpenAIKey(*loaded) : storedOpenAIKey(GenerationSettings{});
        guard->deliver([loaded, stored](SettingsModel& m) {
            --m.pendingWork_;
            if (loaded && m.aiLoaded_) {
                fillUnread(m.ai_, *loaded);
                m.keyringProblem_ = m.ai_.keyringProblem;
            }
            // A keyring that doesn't say leaves the last answer standing.
            if (stored) m.keyringHasOpenAIKey_ = *stored;
            emit m.changed();
        });
    });
}

} // namespace nodlet
