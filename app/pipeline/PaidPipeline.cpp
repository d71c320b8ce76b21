/*
 * Takes a paid order from creation to saved pictures. prepareOrder creates an order or resumes a
 * stored one, opens the checkout when payment is still due, and returns once the order can run
 * without a further payment. waitForResult then polls until the server has finished, and save
 * downloads the files into a new model folder. Control follows the status text the server reports,
 * and a bad end is thrown as an Outcome or GenerationFailed. The stored copy is changed here only
 * through the remember callback, which receives the order to keep, or nothing to forget it.
 */
#include "pipeline/PaidPipeline.hpp"

#include "pipeline/BackgroundRemover.hpp"
#include "pipeline/ModelFolders.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Installation.hpp"
#include "platform/Text.hpp"
#include "platform/Url.hpp"
#include "platform/Workspace.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace nodlet {

namespace {

// Front and back are cut with this same margin, so a change moves both views together.
constexpr double cutoutMargin = 0.06;

bool isOneOf(const std::string& text, std::initializer_list<const char*> values) {
    return std::any_of(values.begin(), values.end(), [&](const char* v) { return text == v; });
}

// Makes base addresses comparable whatever slashes surround them: in "/a/b/" the first other
// character is at 1 and the last at 3, so 3 - 1 + 1 = 3 characters, "a/b", remain. Empty text or
// slashes alone return early, since substr(npos) would throw.
std::string withoutSlashesAtEnds(const std::string& text) {
    const std::size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// std::remove only shifts the kept characters forward; erase drops the leftover tail. A UUID of 36
// characters with 4 dashes becomes 32.
std::string withoutDashes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// One result file fetched on a thread of its own. Destroying it stops the request and waits for it, so
// a failure elsewhere in save() never leaves a download running behind it.
class Download {
  public:
    // The thread gets its own copies of order and name but only a reference to api, which must
    // outlive the download. An exception leaving a thread function would end the program, so it is
    // kept for the waiting side. If outer was stopped already, forward_ runs its callback inside
    // this constructor, which works because thread_ is built by then.
    Download(const NodletAPI& api, const PaidOrder& order, std::string name, std::stop_token outer)
        : thread_([this, &api, order, name = std::move(name)](std::stop_token stop) {
              try {
                  bytes_ = api.file(order, name, stop);
              } catch (...) {
                  error_ = std::current_exception();
              }
          }),
          forward_(outer, [this] { thread_.request_stop(); }) {}

    /// Waits for the download: its bytes, or its error thrown.
    std::vector<std::uint8_t> take() {
        // The join makes it valid to read bytes_ and error_, which the thread writes without a
        // lock. The bytes are moved out, so take them once.
        wait();
        if (error_) std::rethrow_exception(error_);
        return std::move(bytes_);
    }
    /// Waits for the download: its bytes, or none when it failed.
    std::optional<std::vector<std::uint8_t>> takeIfAny() {
        wait();
        // A request that ended by cancellation counts as failed too, which is why save() checks
        // the token again at its end.
        if (error_) return std::nullopt;
        return std::move(bytes_);
    }

  private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    // The member order matters: bytes_ and error_ are built before the thread that writes them and
    // destroyed after it is joined. forward_ is destroyed first, so a late stop cannot reach a
    // thread_ that is gone.
    std::vector<std::uint8_t> bytes_;
    std::exception_ptr error_;
    std::jthread thread_;
    std::stop_callback<std::function<void()>> forward_;
};

} // namespace

// Outcomes

PaidPipeline::Outcome::Outcome(Kind kind, bool retryIncluded)
    : Error(message(kind)), kind_(kind), retryIncluded_(retryIncluded) {}

std::string PaidPipeline::Outcome::message(Kind kind) {
    switch (kind) {
    case Kind::photoFlagged:
        return "The image service\u2019s safety check declined these photos.";
    case Kind::notPaid:
        return "This checkout has ended. Open Create to try again.";
    case Kind::refunded:
        return "We couldn\u2019t make this nodlet, so your payment was refunded.";
    case Kind::paymentPending:
        return "Your order is saved, but payment could not be confirmed yet. Try again to resume the same "
               "order.";
    case Kind::refundPending:
        return "We couldn\u2019t make this nodlet. Your refund is being processed; please check again later.";
    case Kind::refundFailed:
        return "Your refund needs attention. Please contact " + Installation::current().supportContact +
               " with your order details.";
    case Kind::unavailable:
        return "This order is unavailable. Please contact " + Installation::current().supportContact +
               " before starting another payment.";
    case Kind::exhausted:
        return "We couldn\u2019t make this nodlet after three attempts. Open Create to start again.";
    case Kind::backendChanged:
        break;
    }
    return "This saved order belongs to a different server. Restore that server address to resume it.";
}

PaidPipeline::GenerationFailed::GenerationFailed()
    : Error("Couldn\u2019t make it this time. Try again at no extra charge.") {}

// Orders

bool PaidPipeline::openInBrowser(const std::string& url) {
    return Workspace::openURL(url);
}

PaidOrder PaidPipeline::newOrder(const std::string& apiBase, std::optional<std::string> promo) {
    PaidOrder order;
    order.orderId = "ord_" + withoutDashes(Text::newUuid());
    // Two UUIDs without dashes give 2 × 32 = 64 digits.
    order.token = withoutDashes(Text::newUuid() + Text::newUuid());
    order.apiBase = apiBase;
    order.creationPending = true;
    order.promo = std::move(promo);
    return order;
}

PaidPipeline::Prepared PaidPipeline::prepareOrder(const std::optional<PaidOrder>& existing,
                                                  const std::optional<std::string>& promo,
                                                  const Remember& remember, const StageCallback& progress,
                                                  std::stop_token stop) const {
    using K = Outcome::Kind;
    // promo counts only for a new order; a resumed one keeps its own.
    PaidOrder order = existing ? *existing : newOrder(api.base(), promo);

    // An order without a stored address passes and is taken to belong to the current server.
    if (order.apiBase && withoutSlashesAtEnds(*order.apiBase) != withoutSlashesAtEnds(api.base()))
        throw Outcome(K::backendChanged);

    // Stored before anything is sent: a creation whose reply is lost is sent again with the same ids.
    if (!existing) remember(order);

    // An absent flag counts as already created.
    if (order.creationPending.value_or(false)) {
        const NodletAPI::Ticket ticket = api.createOrder(order, stop);
        // The reply must echo both client-made values. This comes before the flag is cleared, so a
        // mismatch leaves the stored order pending.
        if (ticket.orderId != order.orderId || ticket.token != order.token) throw Outcome(K::unavailable);
        order.checkoutUrl = ticket.checkoutUrl;
        order.creationPending = false;
        remember(order);
    }

    NodletAPI::Status status = api.status(order, stop);

    // A cancelled checkout is opened again, while a payment already in processing is only awaited,
    // so the buyer is not sent to pay twice.
    if (isOneOf(status.status, {"awaiting_payment", "cancelled", "processing_payment"})) {
        if (progress) progress(PipelineStage::payment());
        if (status.status != "processing_payment") checkout(order, status);
        status = waitForPayment(order, stop);
    }

    // This refers into status, so status may be moved away only after the last look at state.
    const std::string& state = status.status;
    if (isOneOf(state, {"expired", "payment_failed"})) {
        // This order is over, so its stored copy is dropped. The refund_pending and refund_failed
        // cases below keep theirs, so that the refund can be checked later.
        remember(std::nullopt);
        throw Outcome(K::notPaid);
    }
    if (state == "refunded") {
        remember(std::nullopt);
        throw Outcome(K::refunded);
    }
    if (state == "refund_pending") throw Outcome(K::refundPending);
    if (state == "refund_failed") throw Outcome(K::refundFailed);
    if (state == "failed" && status.attemptsLeft == 0) {
        remember(std::nullopt);
        throw Outcome(K::exhausted);
    }
    if (status.canResumeWithoutPayment()) {
        // save() cannot do without toy.png, so a finished order lacking it is refused before a
        // folder is made.
        if (state == "complete" && !status.lists("toy.png")) throw Outcome(K::unavailable);
        return Prepared{std::move(order), std::move(status)};
    }
    throw Outcome(K::unavailable);
}

// Checkout and payment

bool PaidPipeline::isCheckoutAddress(const std::string& url, const std::string& host) {
    // The host is compared whole: with "pay.example" configured, "a.pay.example" fails. An empty
    // host fails even if the configured one is empty.
    const auto parts = Url::split(url);
    return parts && parts->scheme == "https" && !parts->host.empty() && parts->host == host;
}

void PaidPipeline::checkout(const PaidOrder& order, const NodletAPI::Status& status) const {
    // An unusable address from the server is not replaced by the stored one: only a missing one is.
    const std::optional<std::string>& url = status.checkoutUrl ? status.checkoutUrl : order.checkoutUrl;
    if (!url || !isCheckoutAddress(*url, Installation::current().checkoutHost))
        throw Outcome(Outcome::Kind::paymentPending);
    if (!openCheckout || !openCheckout(*url)) throw Outcome(Outcome::Kind::paymentPending);
}

NodletAPI::Status PaidPipeline::waitForPayment(const PaidOrder& order, std::stop_token stop) const {
    const Clock::TimePoint deadline = clock->now() + std::chrono::seconds(paymentWaitSeconds);
    const auto pause =
        std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(paymentPollNanoseconds));
    for (;;) {
        // Tested before the pause, so the last request can start after the deadline, once that
        // pause is over.
        if (clock->now() >= deadline) throw Outcome(Outcome::Kind::paymentPending);
        clock->sleepFor(pause, stop);
        NodletAPI::Status status = api.status(order, stop);
        // States not named here, such as awaiting_payment, keep the loop going, since the buyer
        // may still be paying in the browser.
        if (isOneOf(status.status, {"ready", "paid", "generating", "complete", "expired", "payment_failed",
                                    "refunded", "refund_pending", "refund_failed"}))
            return status;
    }
}

// Result

NodletAPI::Status PaidPipeline::waitForResult(const PaidOrder& order, const StageCallback& progress,
                                              std::stop_token stop) const {
    using K = Outcome::Kind;
    const Clock::TimePoint deadline = clock->now() + std::chrono::seconds(resultWaitSeconds);
    for (;;) {
        if (clock->now() >= deadline) throw Outcome(K::unavailable);
        clock->sleepFor(resultPollPause, stop);
        NodletAPI::Status status = api.status(order, stop);
        const std::string& state = status.status;
        if (state == "complete") return status;
        // There is no remember callback here, so the stored order is left for the caller to deal
        // with.
        if (state == "refunded") throw Outcome(K::refunded);
        if (state == "refund_pending") throw Outcome(K::refundPending);
        if (state == "refund_failed") throw Outcome(K::refundFailed);
        if (state == "failed") {
            // The second argument tells whether another attempt is included: true with 2 attempts
            // left, false with 0.
            if (status.reason == "photo_flagged") throw Outcome(K::photoFlagged, status.attemptsLeft > 0);
            throw GenerationFailed();
        }
        // continue leads to the next pause. A stage is reported again on later polls that still
        // name it, and an unknown name is passed over.
        if (!progress || !status.stage) continue;
        if (*status.stage == "painting")
            progress(PipelineStage::painting());
        else if (*status.stage == "sculpting")
            progress(PipelineStage::sculpting());
        else if (*status.stage == "finishing")
            progress(PipelineStage::finishing());
    }
}

std::string PaidPipeline::save(const NodletAPI::Status& status, const PaidOrder& order,
                               std::stop_token stop) const {
    const std::string folder = ModelFolders::create();

    // The downloads run side by side, and only toy.png must succeed. If something below throws,
    // leaving the scope stops and joins those still running.
    Download toy(api, order, "toy.png", stop);
    std::optional<Download> depth, back;
    if (status.lists("depth.png")) depth.emplace(api, order, "depth.png", stop);
    if (status.lists("back.png")) back.emplace(api, order, "back.png", stop);

    const std::vector<std::uint8_t> toyBytes = toy.take();
    Files::writeAtomically(folder + "/sources/toy.png", toyBytes);
    Files::writeAtomically(folder + "/front.png", BackgroundRemover::cutout(toyBytes, cutoutMargin));

    if (depth) {
        if (auto bytes = depth->takeIfAny()) {
            // Written as sent, but only when it is an image within the decoder's pixel budget: the relief
            // builder reads it later and must not meet anything else under that name.
            bool image = true;
            try {
                (void)ImageCodec::decode(*bytes);
            } catch (const Error&) {
                image = false;
            }
            // This write is outside the try block, so its failure ends save() instead of passing
            // for a bad image.
            if (image) Files::writeAtomically(folder + "/depth.png", *bytes);
        }
    }
    if (back) {
        if (auto bytes = back->takeIfAny()) {
            std::optional<std::vector<std::uint8_t>> cut;
            try {
                cut = BackgroundRemover::cutout(*bytes, cutoutMargin);
            } catch (const Error&) {
                // A back view without a figure is simply left out.
            }
            if (cut) Files::writeAtomically(folder + "/back.png", *cut);
        }
    }
    // takeIfAny() hides a cancellation as a missing file; without this check a stopped run could
    // return its folder as finished.
    throwIfCancelled(stop);
    return folder;
}

} // namespace nodlet
