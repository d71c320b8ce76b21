#pragma once
// The General tab: opening the program at login (with the reason when that could not be changed), and
// the Desktop section, whose placement and look-at-cursor apply to every figure at once. Only the
// user's own changes act; showing the tab or following the model never does.
#include "panels/SettingsPage.hpp"

class QCheckBox;
class QComboBox;
class QLabel;

namespace nodlet {

class SettingsModel;

class SettingsGeneralTab : public SettingsPage {
    Q_OBJECT
  public:
    explicit SettingsGeneralTab(SettingsModel& model, QWidget* parent = nullptr);

    QCheckBox* loginToggle() const { return login_; }
    QLabel* loginErrorLabel() const { return loginError_; }
    QComboBox* placementPicker() const { return placement_; }
    QCheckBox* cursorToggle() const { return cursor_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void sync();
    void restyle();

    SettingsModel& model_;
    QCheckBox* login_ = nullptr;
    QLabel* loginError_ = nullptr;
    QComboBox* placement_ = nullptr;
    QCheckBox* cursor_ = nullptr;
};

} // namespace nodlet
