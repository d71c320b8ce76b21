/*
 * Fills an intake model's billing fields with what the order server answers. refresh() and
 * applyPromo() first reset or mark the model on the calling thread, then start a worker that makes
 * the requests and posts its result to the queue as one closure. That closure checks a weak
 * pointer to alive_ before touching the model, and a refresh's closure checks its stop token too.
 * Without a configured server no worker is started.
 */
#include "shell/Billing.hpp"

#include "panels/IntakeModel.hpp"
#include "platform/Cancellation.hpp"

#include <string_view>

namespace nodlet {

namespace {
/// The order was made on another order server than the configured one.
class OtherServer : public Error {
  public:
    OtherServer() : Error("The saved order belongs to a different server.") {}
};

// The result is a view into the caller's characters, so it must not outlive them. Text made of
// slashes alone ends up empty.
std::string_view trimSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

bool isOneOf(const std::string& value, std::initializer_list<std::string_view> values) {
    for (auto v : values)
        if (value == v) return true;
    return false;
}
} // namespace

Billing::Billing(IntakeModel& model, PendingOrder pendingOrder, std::shared_ptr<MainQueue> queue)
    : model_(model), pendingOrder_(std::move(pendingOrder)), queue_(std::move(queue)) {}

Billing::~Billing() {
    // Closures already posted stay in the queue after this. They are dropped when they run, since
    // alive_ ends with this object and their weak pointer has expired.
    workers_.stopAll();
}

// A state not listed gets no label: "expired" and "payment_failed" allow a promo code but offer
// nothing to resume.
std::optional<std::string> Billing::resumeTitle(const std::string& status) {
    if (isOneOf(status, {"awaiting_payment", "cancelled"})) return "Continue checkout";
    if (status == "processing_payment") return "Check payment";
    if (isOneOf(status, {"refund_pending", "refund_failed", "refunded"})) return "Check refund";
    return std::nullopt;
}

bool Billing::promoAllowed(const std::string& status) {
    return isOneOf(status, {"awaiting_payment", "cancelled", "expired", "payment_failed"});
}

bool Billing::sameServer(const std::string& apiBase, const std::string& base) {
    return trimSlashes(apiBase) == trimSlashes(base);
}

void Billing::cancel() {
    refresh_.request_stop();
}

void Billing::refresh() {
    // Must come before the resets: closures the previous refresh has already queued test their
    // token when they run, so none can write over the cleared fields.
    cancel();
    model_.setPrepaid(false);
    model_.setPrice(std::nullopt);
    model_.setResumeTitle(std::nullopt);
    model_.setBillingError(std::nullopt);
    model_.resetPromo();

    auto api = NodletAPI::configured();
    if (!api) {
        // A cancelled refresh leaves the loading state on, so it is cleared on this path as well.
        model_.setBillingLoading(false);
        return;
    }
    model_.setBillingLoading(true);

    refresh_ = workers_.start([this, alive = std::weak_ptr<bool>(alive_), api = std::move(*api),
                               order = pendingOrder_ ? pendingOrder_() : std::nullopt](std::stop_token stop) {
        // Writes only while this object lives and this refresh is still the current one.
        const auto write = [&](std::function<void()> work) {
            queue_->post([alive, stop, work = std::move(work)] {
                if (alive.expired() || stop.stop_requested()) return;
                work();
            });
        };
        try {
            const NodletAPI::Configuration configuration = api.configuration(stop);
            // A cancellation thrown here lands in the catch block below, whose write is then
            // dropped because the stop has been requested.
            throwIfCancelled(stop);
            std::optional<NodletAPI::Status> status;
            if (order && order->creationPending != true) {
                if (order->apiBase && !sameServer(*order->apiBase, api.base())) throw OtherServer();
                status = api.status(*order, stop);
                throwIfCancelled(stop);
            }
            write([this, configuration, status] {
                const bool paywall = configuration.paywallEnabled;
                const bool prepaid = status && status->canResumeWithoutPayment();
                model_.setPrice(paywall ? configuration.price : std::nullopt);
                model_.setPrepaid(prepaid);
                // With the paywall on and payment still due, an order in "processing_payment"
                // blocks a promo code, while having no order at all allows one.
                model_.setCanUsePromo(paywall && !prepaid && (!status || promoAllowed(status->status)));
                model_.setResumeTitle(status ? resumeTitle(status->status) : std::nullopt);
                model_.setBillingLoading(false);
            });
        } catch (...) {
            // Nothing is logged: the intake shows the failure with a retry.
            write([this] {
                model_.setBillingLoading(false);
                model_.setBillingError(std::string(unavailableText));
            });
        }
    });
}

void Billing::applyPromo(const std::string& code) {
    auto api = NodletAPI::configured();
    if (!api) return;
    model_.setPromoChecking(true);
    model_.setPromoError(std::nullopt);

    // Not cancelled by refreshes: an answer that comes after a new refresh still counts.
    workers_.start(
        [this, alive = std::weak_ptr<bool>(alive_), api = std::move(*api), code](std::stop_token stop) {
            const auto write = [&](std::function<void()> work) {
                queue_->post([alive, work = std::move(work)] {
                    if (!alive.expired()) work();
                });
            };
            try {
                NodletAPI::Promo promo = api.checkPromo(code, stop);
                write([this, promo = std::move(promo)] {
                    model_.setPromo(promo);
                    model_.setPromoOpen(false);
                    model_.setPromoChecking(false);
                });
            } catch (...) {
                std::string text = promoFailedText;
                try {
                    // Rethrown to sort it by type: a Failure with status 404 or 429 picks its own
                    // text, anything else keeps the general one.
                    throw;
                } catch (const NodletAPI::Failure& failure) {
                    if (failure.status() == 404) text = promoInvalidText;
                    if (failure.status() == 429) text = promoTooManyText;
                } catch (...) {
                }
                write([this, text] {
                    model_.setPromoError(text);
                    model_.setPromoChecking(false);
                });
            }
        });
}

} // namespace nodlet
