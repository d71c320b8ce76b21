#pragma once
// The main queue of the desktop application: work posted from any thread runs on the Qt event loop of
// the GUI thread, in posting order; delayed work waits on a precise single-shot timer there. Work that is
// still queued when the queue (or the application) goes away never runs.
#include "platform/MainQueue.hpp"

#include <memory>

class QObject;

namespace nodlet {

class QtMainQueue : public MainQueue {
  public:
    /// Make on the GUI thread, after the QApplication.
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(std::function<void()> work) override;
    void postAfter(double seconds, std::function<void()> work) override;

  private:
    // Lives on the GUI thread; every queued call and timer is bound to it, so they die with it.
    std::unique_ptr<QObject> receiver_;
};

} // namespace nodlet
