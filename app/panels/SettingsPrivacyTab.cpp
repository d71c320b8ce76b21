/*
 * Builds the policy wording as a list of titled paragraphs, then turns that list into labels
 * inside a section box. The new list is first compared with the one on show, so the labels are
 * replaced just when the wording differs. Styling is a separate pass that finds the labels by
 * object name; it runs after each replacement and again when the palette or font changes.
 */
#include "panels/SettingsPrivacyTab.hpp"

#include "panels/FileRevealer.hpp"
#include "panels/SettingsStyle.hpp"
#include "pipeline/NodletAPI.hpp"
#include "platform/Installation.hpp"
#include "state/Prefs.hpp"

#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nodlet {

// The result depends on the arguments alone, which lets rebuild compare lists. Names are spliced
// into running text: "Example" as the server name reads "the Example server".
std::vector<PrivacyParagraph> privacyParagraphs(bool paid, const std::string& orderServerName,
                                                const std::string& policyAddress) {
    std::vector<PrivacyParagraph> out;
    if (paid) {
        out.push_back({"Your photos",
                       "When you make a nodlet, the photos you choose are sent securely to the " +
                           orderServerName +
                           " server and to OpenAI to create your figure. They are used only for that request "
                           "and are never stored on our server. OpenAI’s API data policy applies: " +
                           policyAddress + "."});
        out.push_back(
            {"Payments", "Payments are handled by Stripe. We never see or store your card details."});
    } else {
        out.push_back(
            {"Your photos", "When you make a nodlet, the photos you choose are sent to OpenAI to create "
                            "your figure. They are used only for that request. OpenAI’s API data "
                            "policy applies: " +
                                policyAddress + "."});
    }
    out.push_back({"What stays on your computer",
                   "Your photos and finished nodlets are saved only on this computer, in your data folder. "
                   "Nothing is uploaded anywhere else."});
    out.push_back(
        {"No tracking", paid ? "Nodlet has no accounts, analytics, ads or tracking of any kind. Finished "
                               "images are deleted from our server within 24 hours."
                             : "Nodlet has no accounts, analytics, ads or tracking of any kind."});
    // "The folder below" means the button under the policy box, so the wording relies on the
    // constructor's order of sections.
    out.push_back({"Deleting your data",
                   "Right-click a nodlet and choose Remove This Nodlet, or delete the folder below."});
    return out;
}

SettingsPrivacyTab::SettingsPrivacyTab(std::shared_ptr<FileRevealer> revealer, QWidget* parent)
    : SettingsPage(parent), revealer_(revealer ? std::move(revealer) : FileRevealer::desktop()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    policy_ = new QVBoxLayout;
    policy_->setSpacing(10);
    policy_->setContentsMargins(14, 12 + 4, 14, 12 + 4);
    column->addWidget(SettingsStyle::section("Privacy Policy", policy_, this));

    auto* filesForm = SettingsStyle::formLayout();
    column->addWidget(SettingsStyle::section(QString(), filesForm, this));
    files_ = new QPushButton("Show My Nodlet Files in the File Manager", this);
    // Buttons in a QDialog are auto-default, so without this the Return key could open the file
    // manager.
    files_->setAutoDefault(false);
    filesForm->addRow(files_);
    column->addStretch(1);

    connect(files_, &QPushButton::clicked, this, [this] {
        // Asking for the folder makes it, so a user who has made no figure yet still sees where they go.
        revealer_->reveal(Prefs::modelsDirectory());
    });
    // Comes last because rebuild fills policy_, which must exist by then.
    rebuild(NodletAPI::configured().has_value());
}

// The settings window calls this whenever its model changes, so without the early return each edit
// would replace the labels and lose any text selected in them.
void SettingsPrivacyTab::rebuild(bool paid) {
    const Installation installation = Installation::current();
    auto paragraphs =
        privacyParagraphs(paid, installation.orderServerDisplayName, installation.dataPolicyURL);
    if (built_ && paragraphs == shown_) return;
    built_ = true;
    shown_ = std::move(paragraphs);
    // takeAt hands over ownership, so both levels are emptied by hand. The labels must be deleted
    // themselves, since deleting a layout leaves its widgets alive and the old text would stay in
    // the box.
    while (auto* item = policy_->takeAt(0)) {
        if (auto* layout = item->layout()) {
            while (auto* inner = layout->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item->widget();
        delete item;
    }
    for (const auto& p : shown_) {
        auto* paragraph = new QVBoxLayout;
        paragraph->setSpacing(3);
        auto* title = new QLabel(QString::fromStdString(p.title), this);
        title->setTextFormat(Qt::PlainText);
        title->setObjectName("privacyTitle");
        auto* text = new QLabel(QString::fromStdString(p.text), this);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setObjectName("privacyText");
        paragraph->addWidget(title);
        paragraph->addWidget(text);
        policy_->addLayout(paragraph);
    }
    restyle();
}

// Sizes start from the tab's font, not the label's, so repeated runs do not shrink the text: 13
// pixels give 12 each time, where scaling the label's own font again would give 11.
void SettingsPrivacyTab::restyle() {
    for (auto* label : findChildren<QLabel*>("privacyTitle"))
        label->setFont(SettingsStyle::scaledFont(font(), 12.0 / 13.0, QFont::DemiBold));
    for (auto* label : findChildren<QLabel*>("privacyText")) {
        label->setFont(SettingsStyle::scaledFont(font(), 12.0 / 13.0));
        // A colour set on the label stops following the window's palette, hence the new run from
        // changeEvent.
        SettingsStyle::setTextColour(*label, SettingsStyle::secondaryText(palette()));
    }
}

void SettingsPrivacyTab::changeEvent(QEvent* event) {
    SettingsPage::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) restyle();
}

} // namespace nodlet
