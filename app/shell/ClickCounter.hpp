#pragma once
// Counts the clicks of a multiple click: Qt reports a double click but nothing past it, while a figure
// must tell a triple click from a double one. A press that follows the previous one within the
// platform's double-click interval and distance continues the count; any other starts again at 1.
#include <QPointF>
#include <cstdint>

namespace nodlet {

class ClickCounter {
  public:
    /// `interval` in milliseconds, `distance` the largest Manhattan distance in pixels.
    ClickCounter(int interval, int distance) : interval_(interval), distance_(distance) {}

    /// A press at `time` (milliseconds, as the events carry it) and `at` (global pixels): its count.
    int press(std::uint64_t time, QPointF at) {
        const bool follows = count_ > 0 && time >= last_ && time - last_ <= std::uint64_t(interval_) &&
                             (at - lastAt_).manhattanLength() <= distance_;
        count_ = follows ? count_ + 1 : 1;
        last_ = time;
        lastAt_ = at;
        return count_;
    }
    int count() const { return count_; }

  private:
    int interval_;
    int distance_;
    int count_ = 0;
    std::uint64_t last_ = 0;
    QPointF lastAt_;
};

} // namespace nodlet
