#pragma once
// A figure's caption: a short status line in a bubble at the bottom of its window, shown for a while or
// until replaced. The timed hide runs on the main queue, so tests drive it with a manual queue.
#include "platform/MainQueue.hpp"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace nodlet {

class CaptionModel : public QObject {
    Q_OBJECT
  public:
    explicit CaptionModel(std::shared_ptr<MainQueue> queue = MainQueue::shared(), QObject* parent = nullptr);
    ~CaptionModel() override;

    const QString& text() const { return text_; }
    bool visible() const { return visible_; }
    bool shimmering() const { return shimmering_; }

    /// Shows the text (replacing any other) with or without the turning border; with a duration in
    /// seconds it hides itself that long after this call, unless shown or hidden again before. Main
    /// thread only.
    void show(const QString& text, bool shimmer, std::optional<double> seconds = std::nullopt);
    /// Hides the bubble (text and shimmer stay) and cancels a pending timed hide. Main thread only.
    void hide();
    /// Hides the bubble only while it shows exactly this text: a passing caption (the hover hint) goes
    /// without cutting short one that reports something. Main thread only.
    void hideIfShowing(const QString& text);
    /// Whether the bubble is up with a text other than this one.
    bool showsOtherThan(const QString& text) const { return visible_ && text_ != text; }

  signals:
    /// Any of text, visible or shimmering changed. The view animates it: a spring of 0.4 s and damping
    /// 0.8 when shown, an ease-out of 0.25 s when hidden.
    void changed();

  private:
    std::shared_ptr<MainQueue> queue_;
    QString text_;
    bool visible_ = false;
    bool shimmering_ = false;
    std::uint64_t hideGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace nodlet
