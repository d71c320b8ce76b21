#include "panels/SettingsWindow.hpp"

#include "panels/SettingsAITab.hpp"
#include "panels/SettingsGeneralTab.hpp"
#include "panels/SettingsModel.hpp"
#include "panels/SettingsPrivacyTab.hpp"
#include "panels/SettingsStyle.hpp"
#include "pipeline/NodletAPI.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace nodlet {

namespace {
constexpr int windowWidth = 500;
constexpr int tabIconSize = 16;
} // namespace

SettingsWindow::SettingsWindow(SettingsModel& model, std::shared_ptr<FileRevealer> revealer, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      model_(model) {
    setWindowTitle("NodletApp Settings");
    setModal(false);
    setSizeGripEnabled(false);
    setFixedWidth(windowWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(false);
    tabs_->setUsesScrollButtons(false);
    tabs_->setIconSize(QSize(tabIconSize, tabIconSize));
    layout->addWidget(tabs_);

    general_ = new SettingsGeneralTab(model_, this);
    ai_ = new SettingsAITab(model_, this);
    privacy_ = new SettingsPrivacyTab(std::move(revealer), this);
    tabs_->addTab(general_, "General");
    tabs_->addTab(ai_, "AI");
    tabs_->addTab(privacy_, "Privacy");
    updateIcons();

    // Connected after the pages are added, because the first addTab already emits currentChanged
    // and would overwrite the model's tab with General.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int) {
        fitHeight();
        if (syncing_) return;
        model_.setTab(currentTab());
    });
    connect(&model_, &SettingsModel::changed, this, &SettingsWindow::syncTabs);
    syncTabs();
}

SettingsWindow::~SettingsWindow() = default;

bool SettingsWindow::hasAITab() const {
    return tabs_->indexOf(ai_) >= 0;
}

SettingsTab SettingsWindow::currentTab() const {
    QWidget* page = tabs_->currentWidget();
    if (page == ai_) return SettingsTab::ai;
    if (page == privacy_) return SettingsTab::privacy;
    return SettingsTab::general;
}

// Inserting, removing or selecting a tab can emit currentChanged. Without syncing_, removing the
// AI tab while it is on show would store its neighbour as the user's choice.
void SettingsWindow::syncTabs() {
    syncing_ = true;
    // An order server does the generating when one is configured; then there are no keys to set.
    const bool paid = NodletAPI::configured().has_value();
    const bool wantAI = !paid;
    if (wantAI && !hasAITab()) {
        tabs_->insertTab(1, ai_, "AI");
        updateIcons();
    } else if (!wantAI && hasAITab()) {
        // removeTab does not delete the page, so the same ai_ can be inserted again later; its
        // icon goes with the tab, hence updateIcons after an insert.
        tabs_->removeTab(tabs_->indexOf(ai_));
    }
    privacy_->rebuild(paid);
    // If the model asks for the AI tab while there is none, General is shown but the model keeps
    // its choice, so the AI page comes up once the tab is back.
    QWidget* page = general_;
    if (model_.tab() == SettingsTab::ai && hasAITab()) page = ai_;
    if (model_.tab() == SettingsTab::privacy) page = privacy_;
    tabs_->setCurrentWidget(page);
    syncing_ = false;
    fitHeight();
}

void SettingsWindow::fitHeight() {
    for (auto* page : std::initializer_list<SettingsPage*>{general_, ai_, privacy_})
        page->setOnShow(page == tabs_->currentWidget());
    // Word-wrapped text needs its height for the width it really gets, which the size hints do not
    // know: ask the layout for the height at the window's width.
    // Size caches up the chain are otherwise refreshed only by posted events, after this has asked.
    if (QWidget* page = tabs_->currentWidget(); page && page->parentWidget())
        page->parentWidget()->updateGeometry();
    tabs_->updateGeometry();
    layout()->invalidate();
    // 500 points, or wider where a larger font needs it: every control and one-line text at its full
    // size hint, on every tab (the tabs' size hint is the largest page's), so the width stays put while
    // switching tabs.
    const int width = std::max(windowWidth, layout()->totalSizeHint().width());
    if (this->width() != width) setFixedWidth(width);
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                               : layout()->totalSizeHint().height();
    height = std::max(height, layout()->totalMinimumSize().height());
    setFixedHeight(height);
}

void SettingsWindow::updateIcons() {
    const QColor colour = palette().color(QPalette::WindowText);
    const qreal dpr = devicePixelRatioF();
    tabs_->setTabIcon(tabs_->indexOf(general_),
                      SettingsStyle::symbolIcon("gearshape", colour, tabIconSize, dpr));
    if (hasAITab())
        tabs_->setTabIcon(tabs_->indexOf(ai_),
                          SettingsStyle::symbolIcon("sparkles", colour, tabIconSize, dpr));
    tabs_->setTabIcon(tabs_->indexOf(privacy_),
                      SettingsStyle::symbolIcon("hand.raised", colour, tabIconSize, dpr));
}

void SettingsWindow::present(SettingsTab tab) {
    model_.setTab(tab);
    syncTabs();
    // An iconified window counts as visible, and raising it doesn't bring it back.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    if (!isVisible()) show();
    if (!placed_) {
        placed_ = true;
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    raise();
    activateWindow();
}

// Escape and the close button both end here. Hiding leaves the model as it is, unsaved edits
// included, and QDialog's finished and rejected signals are not sent.
void SettingsWindow::reject() {
    hide();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimised window, and
    // does not ask the keyring again.
    if (event->spontaneous()) return;
    model_.refreshStoredKey();
    syncTabs();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The tab icons are pixmaps with the colour painted in, so a new palette means drawing them
    // again.
    if (event->type() == QEvent::PaletteChange) updateIcons();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) fitHeight();
}

} // namespace nodlet
