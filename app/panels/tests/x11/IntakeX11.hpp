#pragma once
// Helpers of the intake's tests under a real X server: waiting with a bound, driving the pointer and
// keyboard with xdotool, finding the card's parts, and sample photos.
#include "desktop/ScreenCoordinates.hpp"
#include "panels/IntakeWindow.hpp"
#include "support/TempDir.hpp"
#include "support/XProperties.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDrag>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace nodlet::test {

/// Where the window stands in the window manager's stacking order, bottom first; -1 when not listed.
inline int stackingIndex(WId window) {
    const auto list = property32(rootWindow(), "_NET_CLIENT_LIST_STACKING");
    const auto it = std::find(list.begin(), list.end(), std::uint32_t(window));
    return it == list.end() ? -1 : int(it - list.begin());
}

/// Runs the event loop until `done` holds or `seconds` pass; whether it held.
inline bool waitFor(const std::function<bool()>& done, double seconds = 10) {
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

/// xdotool with the arguments, waited for (bounded).
inline bool xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000)) return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

/// A left click at a point of the screen given in points with y up.
inline bool clickAt(ScreenPoint p, int button = 1) {
    const QPointF q = ScreenCoordinates::toQt(p);
    return xdotool({"mousemove", QString::number(int(q.x())), QString::number(int(q.y())), "click",
                    QString::number(button)});
}

/// A left click at the centre of a part of the card.
inline bool clickItem(QQuickItem* item) {
    const QPointF g = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
    return xdotool({"mousemove", QString::number(int(g.x())), QString::number(int(g.y())), "click", "1"});
}

/// The card's part of that object name, searched through the visual tree (a Repeater's items have no
/// QObject parent there).
inline QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

inline QQuickItem* part(IntakeWindow& w, const char* name) {
    return findItem(w.rootObject(), QString::fromLatin1(name));
}

/// Shown for QML: visible here and in every ancestor, and not faded out.
inline bool showing(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.01) return false;
    return item != nullptr;
}

/// A portrait-shaped sample photo: a face-coloured oval on a coloured ground.
inline std::string samplePhoto(const TempDir& dir, const std::string& name, QColor ground) {
    QImage image(300, 400, QImage::Format_RGB32);
    image.fill(ground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(238, 200, 170));
    p.drawEllipse(QRectF(80, 90, 140, 180));
    p.setBrush(ground.darker(160));
    p.drawEllipse(QRectF(40, 300, 220, 200));
    p.setBrush(QColor(60, 40, 30));
    p.drawEllipse(QRectF(120, 160, 16, 12));
    p.drawEllipse(QRectF(164, 160, 16, 12));
    p.end();
    const std::string path = dir.file(name);
    image.save(QString::fromStdString(path));
    return path;
}

/// Presents the panel and waits until it stands at its place, active.
inline bool presentAndSettle(IntakeWindow& w, const ScreenRect& figure) {
    w.present(figure);
    return waitFor([&] { return !w.animating() && w.isExposed(); }) && waitFor([&] { return w.isActive(); });
}

// A window that starts dragging the given files when pressed, as a file manager would.
class DragSource : public QRasterWindow {
  public:
    explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
        setFlags(Qt::FramelessWindowHint);
        setGeometry(40, 40, 120, 120);
    }
    bool finished = false;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(0, 0, width(), height()), Qt::darkGray);
    }
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction | Qt::MoveAction);
        finished = true;
    }

  private:
    QList<QUrl> urls_;
};

/// Drags the files from a source window onto the middle of `target` with the real pointer and drops
/// them there; whether the drag ended.
inline bool dragFiles(const std::vector<std::string>& paths, QQuickItem* target) {
    QList<QUrl> urls;
    for (const std::string& p : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(p));
    DragSource source(urls);
    source.show();
    if (!waitFor([&] { return source.isExposed(); })) return false;
    const QPointF to = target->mapToGlobal(QPointF(target->width() / 2, target->height() / 2));
    // The moves go in small steps, as a hand would, so that every window on the way sees the drag.
    QStringList script{"mousemove", "100", "100", "mousedown", "1", "sleep", "0.2"};
    for (int i = 1; i <= 8; ++i)
        script << "mousemove" << QString::number(100 + int((to.x() - 100) * i / 8))
               << QString::number(100 + int((to.y() - 100) * i / 8)) << "sleep"
               << "0.05";
    script << "mouseup"
           << "1";
    QProcess driver;
    driver.start(QStringLiteral("xdotool"), script);
    const bool ended = waitFor([&] { return source.finished; }, 20);
    driver.waitForFinished(10000);
    source.hide();
    return ended;
}

inline bool dismissAndSettle(IntakeWindow& w, const ScreenRect& figure) {
    w.dismiss(figure);
    return waitFor([&] { return !w.isVisible(); });
}

} // namespace nodlet::test
