#pragma once
// The settings window: "NodletApp Settings", 500 points wide and as tall as the tab on show, with the
// tabs General, AI (only while no order server is configured, asked again on every show and model
// change) and Privacy. Not modal; closing it only hides it, so it keeps its model and its place.
#include "panels/SettingsTab.hpp"

#include <QDialog>

#include <memory>

class QTabWidget;

namespace nodlet {

class FileRevealer;
class SettingsModel;
class SettingsGeneralTab;
class SettingsAITab;
class SettingsPrivacyTab;

class SettingsWindow : public QDialog {
    Q_OBJECT
  public:
    /// The window over `model`, which must outlive it. `revealer` shows the models folder for the
    /// Privacy tab's button; by default the desktop's file manager.
    explicit SettingsWindow(SettingsModel& model, std::shared_ptr<FileRevealer> revealer = nullptr,
                            QWidget* parent = nullptr);
    ~SettingsWindow() override;

    SettingsModel& model() const { return model_; }
    /// Switches to `tab` (General when the AI tab is absent), shows the window (centred on the screen
    /// the first time), raises it and gives it the keyboard.
    void present(SettingsTab tab);

    /// The tab on show; General when asked for AI while the AI tab is absent.
    SettingsTab currentTab() const;
    /// Whether the AI tab is present.
    bool hasAITab() const;
    QTabWidget* tabs() const { return tabs_; }

    /// Closing and Escape hide the window and nothing else.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void syncTabs();
    void fitHeight();
    void updateIcons();

    SettingsModel& model_;
    QTabWidget* tabs_ = nullptr;
    SettingsGeneralTab* general_ = nullptr;
    SettingsAITab* ai_ = nullptr;
    SettingsPrivacyTab* privacy_ = nullptr;
    bool syncing_ = false;
    bool placed_ = false;
};

} // namespace nodlet
