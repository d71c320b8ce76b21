// The settings window on a real X server with a window manager, in the desktop's light and dark
// palettes: every tab laid out whole at 500 points wide, on screen, and written out as a picture
// (screenshots/settings-<tab>-<scheme>.png in the build folder) for a person to look at.
#include "panels/SettingsAITab.hpp"
#include "panels/SettingsPrivacyTab.hpp"
#include "panels/SettingsStyle.hpp"
#include "panels/SettingsWindow.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTabWidget>
#include <QWindow>

#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

QPalette darkPalette() {
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(60, 60, 64));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(53, 132, 228));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    return p;
}

// Every widget of the page on show lies inside the window, and wrapped text has all the height it needs.
void expectNothingCutOff(const SettingsWindow& window) {
    QWidget* page = window.tabs()->currentWidget();
    const QRect inside = window.rect();
    for (auto* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(r))
            << w->metaObject()->className() << " "
            << (qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text().toStdString() : std::string());
        if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap() && !label->text().isEmpty())
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        else
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->metaObject()->className();
    }
}

} // namespace

TEST(SettingsWindowLook, EveryTabIsWholeOnScreenInLightAndDark) {
    ScratchHome home;
    ScopedMemorySecretStore store;
    ScopedEnv noServer("NODLET_API_BASE", std::nullopt);
    FakeServer service;
    service.on(
        "GET", "/v1/models",
        FakeReply(
            401,
            R"({"error": {"message": "Incorrect API key provided: sk-abc. You can find your API key at https://platform.openai.com/account/api-keys."}})"));
    ScopedInstallation installation(service.baseUrl());
    const QPalette original = QApplication::palette();
    QDir().mkpath(NODLET_BINARY_DIR "/screenshots");

    SettingsModel model(Figures(1).list(),
                        options(true, LoginItem(LoginItem::defaultEntryPath(), "/nowhere/nodlet")));
    ASSERT_TRUE(waitUntil([&] { return model.aiLoaded() && !model.busy(); }));
    model.setOpenAtLogin(true); // fails from here: the error line is part of the picture
    auto revealer = std::make_shared<RecordingRevealer>();
    SettingsWindow window(model, revealer);

    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : original);
        for (const auto& [tab, name] :
             {std::pair{SettingsTab::general, "general"}, std::pair{SettingsTab::ai, "ai"},
              std::pair{SettingsTab::privacy, "privacy"}}) {
            SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
            window.present(tab);
            ASSERT_TRUE(
                waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
            // Some content on show: a refusal on the AI tab, with its symbol and a message that wraps.
            if (tab == SettingsTab::ai) {
                auto* ai = window.findChild<SettingsAITab*>();
                type(ai->openAIKeyField(), "sk-abc");
                ai->saveButton()->click();
                ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
                EXPECT_TRUE(ai->statusSymbol()->isVisible());
            }
            // The window manager carries out the new height in its own time.
            ASSERT_TRUE(waitUntil([&] { return window.height() == window.maximumHeight(); }))
                << window.height() << " of " << window.maximumHeight();
            QApplication::processEvents();
            EXPECT_EQ(window.width(), 500);
            EXPECT_EQ(window.currentTab(), tab);
            const QRect screen = window.screen()->availableGeometry();
            EXPECT_TRUE(screen.contains(window.frameGeometry())) << "the whole window is on screen";
            expectNothingCutOff(window);
            EXPECT_EQ(SettingsStyle::isDark(window.palette()), dark)
                << "the window follows the desktop's scheme";
            const QString file = QString(NODLET_BINARY_DIR "/screenshots/settings-%1-%2.png")
                                     .arg(name, dark ? "dark" : "light");
            EXPECT_TRUE(window.grab().save(file));
        }
    }
    // The whole screen once, with the window manager's frame around the window.
    window.screen()->grabWindow(0).save(NODLET_BINARY_DIR "/screenshots/settings-desktop.png");
    window.hide();
    QApplication::setPalette(original);
}
