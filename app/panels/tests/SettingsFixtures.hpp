#pragma once
// What the settings tests share: figures that record what they are asked to do, an installation whose
// image service is a loopback server, an installed copy of the program laid out in a temporary prefix,
// a gate that holds a service's answer until the test lets it go, and a bounded wait that keeps the Qt
// event loop turning (the model's results arrive as queued calls).
#include "panels/FigurePlacement.hpp"
#include "panels/FileRevealer.hpp"
#include "panels/LoginItem.hpp"
#include "panels/SettingsModel.hpp"
#include "support/FakeServer.hpp"
#include "support/TempDir.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nodlet::test {

/// Turns the event loop until `done` holds; false when it still does not after `limit`.
template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RecordingFigure : public FigurePlacement {
  public:
    struct Call {
        DesktopLayer layer;
        bool lookAtCursor;
        bool operator==(const Call&) const = default;
    };
    void applyPlacement(DesktopLayer layer, bool lookAtCursor) override {
        calls.push_back({layer, lookAtCursor});
    }
    std::vector<Call> calls;
};

struct Figures {
    std::vector<std::shared_ptr<RecordingFigure>> all;
    explicit Figures(int count) {
        for (int i = 0; i < count; ++i)
            all.push_back(std::make_shared<RecordingFigure>());
    }
    FigureList list() const {
        return [figures = all] {
            return std::vector<std::shared_ptr<FigurePlacement>>(figures.begin(), figures.end());
        };
    }
};

class RecordingRevealer : public FileRevealer {
  public:
    void reveal(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

/// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

/// An installation whose image service is at `imageServiceBase`.
class ScopedInstallation {
  public:
    explicit ScopedInstallation(const std::string& imageServiceBase)
        : file_(dir_.write("installation.json", R"({"imageServiceBase": ")" + imageServiceBase + R"("})")),
          env_("NODLET_INSTALLATION", file_) {}

  private:
    TempDir dir_;
    std::string file_;
    ScopedEnv env_;
};

/// <prefix>/bin/nodlet beside <prefix>/share/nodlet, as an installation lays the program out. The prefix
/// holds a space, so the entry's Exec must quote the path.
struct InstalledCopy {
    TempDir dir;
    std::string prefix = dir.file("My Programs");
    std::string executable = dir.write("My Programs/bin/nodlet", "#!/bin/sh\n");
    std::string resources = dir.write("My Programs/share/nodlet/installation.json", "{}");
};

/// Holds every answer of a route until open() (or the end of the test), so a test can act while a
/// request is in flight. Waiting is bounded, so a forgotten gate never hangs the run.
class Gate {
  public:
    ~Gate() { open(); }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    FakeServer::Handler hold(FakeReply reply) {
        return [this, reply](const RecordedRequest&) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
            return reply;
        };
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

/// A key pressed and released on `widget` as the keyboard would deliver it: an event the widget
/// ignores goes on to its parents, up to the window.
inline void press(QWidget* widget, Qt::Key key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &up);
}

/// Types `text` into `widget` one character at a time.
inline void type(QWidget* widget, const QString& text) {
    for (const QChar c : text)
        press(widget, Qt::Key(c.toUpper().unicode()), QString(c));
}

/// Selects everything in the focused field and deletes it, as the user would.
inline void clearByKeyboard(QWidget* widget) {
    QKeyEvent all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, "a");
    QApplication::sendEvent(widget, &all);
    press(widget, Qt::Key_Backspace);
}

inline SettingsModel::Options options(bool builtInKey, LoginItem loginItem) {
    SettingsModel::Options o;
    o.hasBuiltInKey = [builtInKey] { return builtInKey; };
    o.loginItem = std::move(loginItem);
    return o;
}

} // namespace nodlet::test
