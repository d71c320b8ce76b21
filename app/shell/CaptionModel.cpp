/*
 * Keeps a caption's state and announces changes through changed(); show and hide share one
 * generation counter, so a timed hide acts only if neither ran since.
 */
#include "shell/CaptionModel.hpp"

namespace nodlet {

CaptionModel::CaptionModel(std::shared_ptr<MainQueue> queue, QObject* parent)
    : QObject(parent), queue_(std::move(queue)) {}

CaptionModel::~CaptionModel() = default;

void CaptionModel::show(const QString& text, bool shimmer, std::optional<double> seconds) {
    // A new generation cancels whatever timed hide is still queued: it finds itself outdated.
    const std::uint64_t generation = ++hideGeneration_;
    text_ = text;
    shimmering_ = shimmer;
    visible_ = true;
    emit changed();
    if (!seconds || !queue_) return;
    std::weak_ptr<bool> alive = alive_;
    queue_->postAfter(*seconds, [this, alive, generation] {
        // The weak pointer is tested first because the task can outlive this object, whose members
        // are then gone.
        if (alive.expired() || generation != hideGeneration_) return;
        hide();
    });
}

void CaptionModel::hide() {
    ++hideGeneration_;
    if (!visible_) return;
    visible_ = false;
    emit changed();
}

void CaptionModel::hideIfShowing(const QString& text) {
    // Hiding keeps text_, so a match may find the bubble already hidden; hide() then emits
    // nothing.
    if (text_ == text) hide();
}

} // namespace nodlet
