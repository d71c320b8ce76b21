#include "panels/SettingsModel.hpp"

#include "pipeline/Keychain.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Installation.hpp"
#include "platform/Text.hpp"
#include "state/Prefs.hpp"

#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace nodlet {

namespace {

constexpr const char* openAIAccount = "openai";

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
// wait behind it.
struct SettingsModel::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;

    struct Check {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Check> checks;

    Worker() : thread([this] { run(); }) {}

    ~Worker() {
        for (auto& check : checks)
            check.thread.request_stop();
        checks.clear(); // joins
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join(); // queued saves still run: a key the user saved is never dropped at exit
    }

    void enqueue(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(work));
        }
        wake.notify_one();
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

  private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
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
    worker_->enqueue([guard = guard_] {
        auto settings = GenerationSettings::load();
        const bool stored = Keychain::get(openAIAccount).has_value();
        guard->deliver([settings = std::move(settings), stored](SettingsModel& m) {
            --m.pendingWork_;
            m.ai_ = settings;
            m.aiLoaded_ = true;
            m.keyringHasOpenAIKey_ = stored;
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
    worker_->enqueue([guard = guard_, copy] {
        copy.save();
        const bool stored = Keychain::get(openAIAccount).has_value();
        guard->deliver([stored](SettingsModel& m) {
            --m.pendingWork_;
            m.keyringHasOpenAIKey_ = stored;
            emit m.changed();
        });
    });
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
    worker_->enqueue([guard = guard_] {
        const bool stored = Keychain::get(openAIAccount).has_value();
        guard->deliver([stored](SettingsModel& m) {
            --m.pendingWork_;
            m.keyringHasOpenAIKey_ = stored;
            emit m.changed();
        });
    });
}

} // namespace nodlet
