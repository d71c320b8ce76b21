/*
 * Builds the general settings page: the login toggle with its error line, the desktop placement
 * and the cursor option. Choices go straight to SettingsModel, with no Save step, and sync()
 * copies the model's state back into the widgets, both on the model's changed signal and right
 * after the login toggle. The constructor therefore creates every widget before it connects
 * signals and fills them in.
 */
#include "panels/SettingsGeneralTab.hpp"

#include "panels/SettingsModel.hpp"
#include "panels/SettingsStyle.hpp"
#include "state/DesktopLayer.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace nodlet {

SettingsGeneralTab::SettingsGeneralTab(SettingsModel& model, QWidget* parent)
    : SettingsPage(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* startForm = SettingsStyle::formLayout();
    startForm->setVerticalSpacing(4);
    column->addWidget(SettingsStyle::section(QString(), startForm, this));
    login_ = new QCheckBox("Open NodletApp at login", this);
    startForm->addRow(login_);
    loginError_ = new QLabel(this);
    loginError_->setWordWrap(true);
    // The error text comes from outside the form, so it is shown literally, without interpreting
    // markup.
    loginError_->setTextFormat(Qt::PlainText);
    loginError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    startForm->addRow(loginError_);

    auto* desktopForm = SettingsStyle::formLayout();
    column->addWidget(SettingsStyle::section("Desktop", desktopForm, this));
    placement_ = new QComboBox(this);
    // Each row carries its layer's number as data, so selection does not depend on the order of
    // the list.
    for (const auto layer : DesktopLayers::all)
        placement_->addItem(QString::fromUtf8(DesktopLayers::title(layer).data(),
                                              qsizetype(DesktopLayers::title(layer).size())),
                            int(layer));
    desktopForm->addRow("Placement", placement_);
    cursor_ = new QCheckBox("Watch the cursor", this);
    desktopForm->addRow(cursor_);
    column->addStretch(1);

    // The toggle asks for the change and then shows what the login item really is, so a failure puts
    // it back where it was.
    connect(login_, &QCheckBox::clicked, this, [this](bool checked) {
        // sync() is called directly because the box has already flipped itself on the click; it
        // must be set back even if the model reports no change.
        model_.setOpenAtLogin(checked);
        sync();
    });
    connect(placement_, &QComboBox::activated, this, [this](int index) {
        const auto layer = DesktopLayer(placement_->itemData(index).toInt());
        // activated also fires for the row already selected; this avoids applying the same
        // placement again.
        if (layer == model_.placement()) return;
        model_.setPlacement(layer);
        // The setter comes first, so that apply() works with the new placement.
        model_.apply();
    });
    connect(cursor_, &QCheckBox::clicked, this, [this](bool checked) {
        if (checked == model_.lookAtCursor()) return;
        model_.setLookAtCursor(checked);
        model_.apply();
    });
    connect(&model_, &SettingsModel::changed, this, &SettingsGeneralTab::sync);
    // Unlike on the AI tab, restyle() does not fill in values here, so both calls are needed.
    restyle();
    sync();
}

void SettingsGeneralTab::sync() {
    // The blockers last for the whole function, so no widget reports values that merely come from
    // the model.
    const QSignalBlocker blockLogin(login_), blockPlacement(placement_), blockCursor(cursor_);
    login_->setChecked(model_.openAtLogin());
    const auto& error = model_.loginError();
    // Without an error the label is hidden and emptied, so an old message cannot linger after a
    // later success.
    loginError_->setVisible(error.has_value());
    loginError_->setText(error ? QString::fromStdString(*error) : QString());
    // The lookup goes by the stored number; a layer not in the list would give -1 and leave
    // nothing selected.
    placement_->setCurrentIndex(placement_->findData(int(model_.placement())));
    cursor_->setChecked(model_.lookAtCursor());
}

// Only the error line has a font and colour derived from the tab's own, so it alone must be redone
// when those change.
void SettingsGeneralTab::restyle() {
    loginError_->setFont(SettingsStyle::scaledFont(font(), 0.85));
    SettingsStyle::setTextColour(*loginError_, SettingsStyle::secondaryText(palette()));
}

void SettingsGeneralTab::changeEvent(QEvent* event) {
    SettingsPage::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) restyle();
}

} // namespace nodlet
