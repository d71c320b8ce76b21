#pragma once
// A figure's billing state in its photo intake, when an order server is configured: what the next figure
// costs, whether the figure's pending order needs no further payment, whether a promo code may be
// entered, the label for resuming an order, and the check of an entered promo code. The requests run on
// threads of their own; their answers are written into the intake model on the main queue. A refresh is
// cancelled by the next one and by closing the intake: a cancelled refresh writes nothing more (its
// loading state stays on until the next refresh).
#include "pipeline/NodletAPI.hpp"
#include "pipeline/PaidOrder.hpp"
#include "platform/MainQueue.hpp"
#include "shell/WorkerThreads.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace nodlet {

class IntakeModel;

class Billing {
  public:
    /// The figure's pending order as it is now (read on the main thread at each refresh).
    using PendingOrder = std::function<std::optional<PaidOrder>()>;

    static constexpr const char* unavailableText = "Couldn’t check availability. Please try again.";
    static constexpr const char* promoInvalidText = "That code isn’t valid or has been used up.";
    static constexpr const char* promoTooManyText = "Too many tries. Wait a little and try again.";
    static constexpr const char* promoFailedText = "Couldn’t check the code. Try again.";

    /// The model outlives this object (the figure owns both).
    Billing(IntakeModel& model, PendingOrder pendingOrder,
            std::shared_ptr<MainQueue> queue = MainQueue::shared());
    /// Stops the requests still running and waits for them; nothing is written afterwards.
    ~Billing();
    Billing(const Billing&) = delete;
    Billing& operator=(const Billing&) = delete;

    /// Cancels the previous refresh and resets the billing fields and the promo state; with an order
    /// server, fetches its configuration and, for a pending order the server has confirmed, the order's
    /// status, and fills in the price, prepaid, promo permission and resume label (or the billing error).
    /// Main thread.
    void refresh();
    /// Cancels the current refresh (the intake closed). Main thread.
    void cancel();
    /// Checks an entered code with the order server: the accepted promo, or one of the three texts under
    /// the field. Nothing without an order server. Main thread.
    void applyPromo(const std::string& code);

    /// "Continue checkout", "Check payment" or "Check refund" for the order states that have one.
    static std::optional<std::string> resumeTitle(const std::string& status);
    /// The states of an order for which a promo code may still be used.
    static bool promoAllowed(const std::string& status);
    /// Whether an order made on `apiBase` belongs to the server at `base`: equal once every "/" at either
    /// end of both is removed.
    static bool sameServer(const std::string& apiBase, const std::string& base);

  private:
    IntakeModel& model_;
    PendingOrder pendingOrder_;
    std::shared_ptr<MainQueue> queue_;
    std::stop_source refresh_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    WorkerThreads workers_; // last: joined before anything above is destroyed
};

} // namespace nodlet
