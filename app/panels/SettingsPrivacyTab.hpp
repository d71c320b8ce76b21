#pragma once
// The Privacy tab: the privacy policy in titled paragraphs, worded for the mode of the moment (with an
// order server, what it does with the photos and payments; without one, the image service alone), and
// the button that shows the models folder in the file manager.
#include "panels/SettingsPage.hpp"

#include <memory>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace nodlet {

class FileRevealer;

struct PrivacyParagraph {
    std::string title;
    std::string text;
    bool operator==(const PrivacyParagraph&) const = default;
};

/// The policy's paragraphs: five with an order server (`paid`), four without. `orderServerName` names the
/// server in the paid wording; `policyAddress` is the image service's data policy, without a scheme.
std::vector<PrivacyParagraph> privacyParagraphs(bool paid, const std::string& orderServerName,
                                                const std::string& policyAddress);

class SettingsPrivacyTab : public SettingsPage {
    Q_OBJECT
  public:
    SettingsPrivacyTab(std::shared_ptr<FileRevealer> revealer, QWidget* parent = nullptr);

    /// Words the paragraphs for the mode (`paid`: an order server is configured) and the installation's
    /// names of the moment; does nothing when the wording is already that one.
    void rebuild(bool paid);
    QPushButton* filesButton() const { return files_; }
    /// The paragraphs on show.
    const std::vector<PrivacyParagraph>& paragraphs() const { return shown_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void restyle();

    std::shared_ptr<FileRevealer> revealer_;
    QVBoxLayout* policy_ = nullptr;
    QPushButton* files_ = nullptr;
    std::vector<PrivacyParagraph> shown_;
    bool built_ = false;
};

} // namespace nodlet
