#pragma once
// A page of the settings window's tabs. The window is as tall as the page on show needs for the
// window's width, wrapped text included; a page that is not on show asks for no height, so a long page
// never holds the window open while a short one is shown.
#include <QWidget>

namespace nodlet {

class SettingsPage : public QWidget {
  public:
    using QWidget::QWidget;

    void setOnShow(bool onShow) {
        if (onShow == onShow_) return;
        onShow_ = onShow;
        const auto policy = onShow ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        setSizePolicy(policy, policy);
        updateGeometry();
    }
    bool isOnShow() const { return onShow_; }

    int heightForWidth(int width) const override { return onShow_ ? QWidget::heightForWidth(width) : 0; }
    QSize sizeHint() const override { return onShow_ ? QWidget::sizeHint() : QSize(0, 0); }
    QSize minimumSizeHint() const override { return onShow_ ? QWidget::minimumSizeHint() : QSize(0, 0); }

  private:
    bool onShow_ = true;
};

} // namespace nodlet
