#pragma once
// One pump for every figure window: a timer at the screen's refresh at most (60 Hz when it tells none;
// the interval rounded up to whole milliseconds) that asks each enrolled window whether it wants a frame
// and lets it draw. It stops itself in the first turn in
// which no window wants one, so figures at rest draw nothing and wake nothing; a window that starts to
// move again wakes it.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <vector>

namespace nodlet {

class FramePump : public QObject {
    Q_OBJECT
  public:
    class Client {
      public:
        virtual ~Client() = default;
        /// Something moves, glows, animates or waits to be drawn once.
        virtual bool wantsFrame() const = 0;
        /// Draws one frame at `time`, seconds on the pump's clock.
        virtual void drawFrame(double time) = 0;
    };

    /// The process's pump (made on first use, on the GUI thread).
    static FramePump& shared();

    void add(Client* client);
    void remove(Client* client);
    /// A client may want frames now: starts the timer unless it runs.
    void wake();

    /// Seconds since the pump was made: the time every figure's frames are stamped with.
    double now() const;
    bool isRunning() const { return timer_.isActive(); }
    /// Milliseconds between frames.
    int interval() const { return timer_.interval(); }
    /// Frames drawn by all clients together since the start (benchmarks read it).
    std::uint64_t framesDrawn() const { return frames_; }

  signals:
    /// The timer started after a stop: something began to move.
    void started();

  private:
    FramePump();
    void tick();

    QTimer timer_;
    QElapsedTimer clock_;
    std::vector<Client*> clients_;
    std::uint64_t frames_ = 0;
};

} // namespace nodlet
