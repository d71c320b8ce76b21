#include "shell/FramePump.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace nodlet {

FramePump& FramePump::shared() {
    static FramePump* pump = new FramePump; // lives as long as the process: windows leave it at any time
    return *pump;
}

FramePump::FramePump() {
    clock_.start();
    double rate = 60.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const double r = screen->refreshRate();
        if (r >= 30.0 && r <= 240.0) rate = r;
    }
    timer_.setTimerType(Qt::PreciseTimer);
    // Never faster than the screen shows frames (16 ms at 60 Hz would draw frames that are never seen);
    // a timer that fires late fires once, so a slow frame queues none behind it.
    timer_.setInterval(std::max(1, int(std::ceil(1000.0 / rate))));
    connect(&timer_, &QTimer::timeout, this, &FramePump::tick);
}

void FramePump::add(Client* client) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
    wake();
}

void FramePump::remove(Client* client) {
    std::erase(clients_, client);
}

void FramePump::wake() {
    if (timer_.isActive()) return;
    timer_.start();
    emit started();
}

double FramePump::now() const {
    return double(clock_.nsecsElapsed()) / 1e9;
}

void FramePump::tick() {
    const double time = now();
    bool any = false;
    // A frame may take a window away (its figure removed from a queued call is not run here, but be safe
    // against a client leaving during the turn all the same).
    const std::vector<Client*> clients = clients_;
    for (Client* client : clients) {
        if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
        if (!client->wantsFrame()) continue;
        any = true;
        client->drawFrame(time);
        ++frames_;
    }
    if (!any) timer_.stop();
}

} // namespace nodlet
