#pragma once
// The state behind the settings window: the tab on show, a working copy of the generation settings that
// the AI tab edits, the login item, the placement and look-at-cursor choice for every figure, and the
// image-service key check. One model lives as long as its window; reopening the window shows the values
// it holds, not freshly loaded ones.
//
// Everything here runs on the GUI thread except the work that can block: keyring reads and writes (one
// of them may raise the keyring's unlock prompt) run in order on a worker of the model's own, and so does
// the key check; their results come back to the GUI thread as queued calls, which Qt drops once the model
// is gone. What the keyring holds is asked when the model is made, each time the window opens and after
// every save, never per keystroke.
#include "panels/FigurePlacement.hpp"
#include "panels/LoginItem.hpp"
#include "panels/SettingsTab.hpp"
#include "pipeline/GenerationSettings.hpp"
#include "state/DesktopLayer.hpp"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nodlet {

class SettingsModel : public QObject {
    Q_OBJECT
  public:
    /// The state of the image-service key check.
    struct KeyCheck {
        enum class State { rejected, idle, checking, ok };
        State state = State::idle;
        std::string message; ///< for rejected: the service's text, or why it could not be reached

        static KeyCheck idle() { return {}; }
        static KeyCheck checking() { return {State::checking, {}}; }
        static KeyCheck ok() { return {State::ok, {}}; }
        static KeyCheck rejected(std::string message) { return {State::rejected, std::move(message)}; }
        bool operator==(const KeyCheck&) const = default;
    };

    struct Options {
        /// Whether the installation ships a built-in image-service key; by default BundledKey::openAI().
        /// Asked once, when the model is made. The model never holds the key itself.
        std::function<bool()> hasBuiltInKey;
        /// The login item; by default the running program's.
        std::optional<LoginItem> loginItem;
    };

    /// Reads the login item, the placement and look-at-cursor at once, and starts loading the generation
    /// settings from the environment, the preferences and the keyring; until they arrive aiLoaded() is
    /// false and the working copy holds the defaults.
    explicit SettingsModel(FigureList nodlets, QObject* parent = nullptr);
    SettingsModel(FigureList nodlets, Options options, QObject* parent = nullptr);
    /// Waits for keyring writes already asked for (a save is not dropped at exit), but never longer than
    /// a second: a keyring that doesn't answer is left to finish them on its own. A key check in flight is
    /// stopped and its answer dropped.
    ~SettingsModel() override;

    SettingsTab tab() const { return tab_; }
    void setTab(SettingsTab tab);

    /// The working copy the AI tab edits.
    const GenerationSettings& ai() const { return ai_; }
    /// Whether the working copy has been read from the keyring yet (the AI tab stays disabled until).
    bool aiLoaded() const { return aiLoaded_; }
    /// A user's edit of the working copy: applies it and marks the copy as changed. Ignored until loaded.
    void editAI(const std::function<void(GenerationSettings&)>& edit);
    /// The working copy holds edits that are not saved yet.
    bool aiDirty() const { return aiDirty_; }
    const KeyCheck& keyCheck() const { return keyCheck_; }

    bool hasBuiltInKey() const { return hasBuiltInKey_; }
    /// Whether the keyring held an image-service key when it was last asked.
    bool keyringHasOpenAIKey() const { return keyringHasOpenAIKey_; }
    /// The user has a key of their own: typed in the form or stored in the keyring.
    bool userHasOwnKey() const { return !ai_.openAIKey.empty() || keyringHasOpenAIKey_; }
    /// Keyring work or a key check is under way.
    bool busy() const { return pendingWork_ > 0; }
    /// Why the keyring didn't tell what it holds ("The system keyring isn’t answering."), when it didn't
    /// at the last load; keys it didn't tell are unknown, and a save leaves them as they are stored.
    const std::string& keyringProblem() const { return keyringProblem_; }
    /// Waits at most `limit` for the saves already asked for (reads are not waited for); returns
    /// whether they are done.
    bool settle(std::chrono::milliseconds limit);

    bool openAtLogin() const { return openAtLogin_; }
    /// "Only works from the installed NodletApp (…)" after a failed change of the login item; none after
    /// a successful one.
    const std::optional<std::string>& loginError() const { return loginError_; }

    DesktopLayer placement() const { return placement_; }
    void setPlacement(DesktopLayer placement);
    bool lookAtCursor() const { return lookAtCursor_; }
    void setLookAtCursor(bool lookAtCursor);

    /// Turns the login item on or off, then reads its real state back (so a failure shows it unchanged).
    void setOpenAtLogin(bool enabled);
    /// Stores the placement, then gives every figure on screen the placement and look-at-cursor.
    void apply();
    /// Trims the image-service key; an empty one saves the whole copy at once, any other is checked with
    /// the image service first and the copy, as it was when the check started, is saved only when the
    /// service accepts it and the form still holds that key. A refusal saves nothing.
    void saveAI();
    /// Empties the user's image-service key and saves, so that runs use the built-in key.
    void useBuiltInKey();
    /// Asks the keyring again whether it holds an image-service key (the window does so on every show).
    void refreshStoredKey();

  signals:
    /// Any field changed.
    void changed();

  private:
    struct Worker;
    struct Guard;

    void saveCopy(const GenerationSettings& copy);
    void finishCheck(std::uint64_t check, const std::string& key, const GenerationSettings& snapshot,
                     const std::optional<std::string>& refusal);
    void readLoginItem();

    FigureList nodlets_;
    LoginItem loginItem_;
    SettingsTab tab_ = SettingsTab::general;
    GenerationSettings ai_;
    bool aiLoaded_ = false;
    bool aiDirty_ = false;
    bool openAtLogin_ = false;
    std::optional<std::string> loginError_;
    DesktopLayer placement_ = DesktopLayer::behindIcons;
    bool lookAtCursor_ = true;
    KeyCheck keyCheck_;
    bool hasBuiltInKey_ = false;
    bool keyringHasOpenAIKey_ = false;
    std::string keyringProblem_;
    int pendingWork_ = 0;
    std::uint64_t lastCheck_ = 0;
    std::shared_ptr<Guard> guard_;
    std::unique_ptr<Worker> worker_;
};

} // namespace nodlet
