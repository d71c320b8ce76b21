#pragma once
// The AI tab: the user's image-service key and image model, the 3D engine with its own keys and model,
// the state of the key check, a way back to the built-in key and "Save" (the window's default button,
// so Return in a field saves, and does nothing while Save is disabled). Keys are typed into secure
// fields. Every user edit marks the form as changed; the model's own changes (a trim, an emptied key) do
// not.
#include "panels/SettingsPage.hpp"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace nodlet {

class SettingsModel;

class SettingsAITab : public SettingsPage {
    Q_OBJECT
  public:
    /// The image model ids on offer, in the order the picker lists them.
    static const std::vector<std::string>& imageModels();

    explicit SettingsAITab(SettingsModel& model, QWidget* parent = nullptr);

    QLineEdit* openAIKeyField() const { return openAIKey_; }
    QComboBox* imageModelPicker() const { return imageModel_; }
    QComboBox* enginePicker() const { return engine_; }
    QLineEdit* falKeyField() const { return falKey_; }
    QLineEdit* falModelField() const { return falModel_; }
    QLineEdit* meshyKeyField() const { return meshyKey_; }
    QPushButton* builtInKeyButton() const { return builtIn_; }
    QPushButton* saveButton() const { return save_; }
    /// The key check's line under the OpenAI section, and its symbol.
    QLabel* statusLabel() const { return status_; }
    QLabel* statusSymbol() const { return statusSymbol_; }
    /// The line above the form about the keyring: loading, or why it didn't tell what it holds.
    QLabel* keyringNotice() const { return keyringNotice_; }
    /// Everything but that line; hidden while the keyring is still being asked.
    QWidget* form() const { return form_; }
    /// The title a field shows beside it in its form.
    QString titleOf(QWidget* field) const;
    /// Whether the field's row is on show for the chosen engine.
    bool isRowShown(QWidget* field) const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void sync();
    void restyle();
    QLineEdit* secureField();

    SettingsModel& model_;
    QLabel* keyringNotice_ = nullptr;
    QWidget* form_ = nullptr;
    QFormLayout* openAIForm_ = nullptr;
    QFormLayout* engineForm_ = nullptr;
    QLineEdit* openAIKey_ = nullptr;
    QLabel* openAIKeyTitle_ = nullptr;
    QComboBox* imageModel_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* statusSymbol_ = nullptr;
    QComboBox* engine_ = nullptr;
    QLabel* openAIOnly_ = nullptr;
    QLineEdit* falKey_ = nullptr;
    QLineEdit* falModel_ = nullptr;
    QLineEdit* meshyKey_ = nullptr;
    QPushButton* builtIn_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace nodlet
