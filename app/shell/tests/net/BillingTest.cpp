// A figure's billing state against a scripted loopback order server: what each order state shows in the
// intake, which requests are sent, refreshes cancelled by the next one or by closing the intake, and the
// promo check's answers.
#include "shell/Billing.hpp"
#include "panels/IntakeModel.hpp"
#include "shell/tests/RecordingHost.hpp"
#include "support/FakeServer.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;

namespace {

const std::string orderId = "ord_0123456789ABCDEF0123456789ABCDEF";
const std::string statusPath = "/v1/orders/" + orderId;
// The two configurations the tests switch between. The one without a paywall carries no price, so
// a price still shown with it would be left over from before.
const std::string paywallOn = R"({"price":"$9","paywallEnabled":true})";
const std::string paywallOff = R"({"paywallEnabled":false})";

// The order server's answer about the one test order. One attempt is left unless a case says
// otherwise, and the list of files stays empty.
FakeReply statusReply(const std::string& status, int attemptsLeft = 1) {
    return FakeReply(200, nlohmann::json{{"id", orderId},
                                         {"status", status},
                                         {"attemptsLeft", attemptsLeft},
                                         {"files", nlohmann::json::array()}}
                              .dump());
}

// Billing is declared last because it is built from the model, the pending order and the queue.
// Its callback reads `pending` when called, so a test changes the order between refreshes just by
// assigning it.
struct BillingFixture : ::testing::Test {
    test::ScratchHome home;
    FakeServer server;
    std::shared_ptr<test::TestQueue> queue = std::make_shared<test::TestQueue>();
    IntakeModel model;
    std::optional<PaidOrder> pending;
    std::unique_ptr<Billing> billing = std::make_unique<Billing>(
        model, [this] { return pending; }, queue);

    // Runs after the members are built, when the server has its address and Billing already
    // exists. That works because Billing looks the address up when it is used, as the test without
    // an order server also shows.
    BillingFixture() { ::setenv("NODLET_API_BASE", (server.baseUrl() + "/").c_str(), 1); }
    ~BillingFixture() override {
        // Billing goes first, while the variable, the server, the queue and the model are all
        // still there.
        billing.reset();
        ::unsetenv("NODLET_API_BASE");
    }

    static PaidOrder order(std::optional<std::string> apiBase = std::nullopt) {
        PaidOrder o;
        o.orderId = orderId;
        o.token = std::string(64, 'B');
        // By default an order the server has confirmed, with no server address recorded; tests
        // override either to reach the other paths.
        o.creationPending = false;
        o.apiBase = std::move(apiBase);
        return o;
    }
    /// A refresh until its answer is written.
    void refresh() {
        // The loading flag must be up as soon as the call returns. The answer arrives through the
        // queue, so nothing changes in the model until the pump runs it.
        billing->refresh();
        ASSERT_TRUE(model.billingLoading());
        ASSERT_TRUE(queue->pumpUntil([&] { return !model.billingLoading(); }));
    }
    // Counts since the server started, whatever the method. Tests with several cases compare the
    // count before and after.
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == path;
        return n;
    }
};

} // namespace

TEST_F(BillingFixture, EachOrderStateShowsWhatTheNextRunNeeds) {
    struct Case {
        std::optional<std::string> status; ///< none: no pending order
        int attemptsLeft;
        bool paywall;
        bool prepaid;
        bool canUsePromo;
        std::optional<std::string> resumeTitle;
    };
    // Each row gives the server's answers and then what the intake must show. Compare the two
    // "failed" rows: with one attempt left the next run is prepaid, with none it is neither
    // prepaid nor open to a promo code. Likewise "cancelled" allows a promo code just while the
    // paywall is on, but offers to continue the checkout either way.
    const Case cases[] = {
        {std::nullopt, 1, true, false, true, std::nullopt},
        {std::nullopt, 1, false, false, false, std::nullopt},
        {"awaiting_payment", 1, true, false, true, "Continue checkout"},
        {"cancelled", 1, true, false, true, "Continue checkout"},
        {"cancelled", 1, false, false, false, "Continue checkout"},
        {"processing_payment", 1, true, false, false, "Check payment"},
        {"ready", 1, true, true, false, std::nullopt},
        {"paid", 1, true, true, false, std::nullopt},
        {"generating", 1, true, true, false, std::nullopt},
        {"complete", 1, true, true, false, std::nullopt},
        {"complete", 1, false, true, false, std::nullopt},
        {"expired", 1, true, false, true, std::nullopt},
        {"payment_failed", 1, true, false, true, std::nullopt},
        {"refunded", 1, true, false, false, "Check refund"},
        {"refund_pending", 1, true, false, false, "Check refund"},
        {"refund_failed", 1, true, false, false, "Check refund"},
        {"failed", 1, true, true, false, std::nullopt},
        {"failed", 0, true, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or("no order") + " attempts " + std::to_string(c.attemptsLeft) +
                     (c.paywall ? " paywall" : " free"));
        server.on("GET", "/v1/config", FakeReply(200, c.paywall ? paywallOn : paywallOff));
        if (c.status) server.on("GET", statusPath, statusReply(*c.status, c.attemptsLeft));
        // Rows without a status run with no order at all, so the configuration alone decides what
        // they show.
        pending = c.status ? std::optional(order()) : std::nullopt;
        // What an earlier opening left behind goes at the start of every refresh.
        model.setPromo(NodletAPI::Promo{"OLD", 10, "$8"});
        model.setPromoOpen(true);
        model.setBillingError("earlier");

        refresh();
        EXPECT_EQ(model.prepaid(), c.prepaid);
        EXPECT_EQ(model.canUsePromo(), c.canUsePromo);
        EXPECT_EQ(model.resumeTitle(), c.resumeTitle);
        // The price follows the paywall and not the order: even a "complete" order shows "$9"
        // while the paywall is on.
        EXPECT_EQ(model.price(), c.paywall ? std::optional<std::string>("$9") : std::nullopt);
        EXPECT_EQ(model.billingError(), std::nullopt);
        EXPECT_EQ(model.promo(), std::nullopt);
        EXPECT_FALSE(model.promoOpen());
    }
}

TEST_F(BillingFixture, OnlyAConfirmedOrderOfThisServerIsAskedAbout) {
    const std::string base = server.baseUrl(); // "http://127.0.0.1:<port>", the client's base with "/"
    struct Case {
        const char* name;
        PaidOrder order;
        bool statusAsked;
        std::optional<std::string> error;
    };
    PaidOrder unconfirmed = order();
    unconfirmed.creationPending = true;
    const Case cases[] = {
        {"creation not yet confirmed", unconfirmed, false, std::nullopt},
        {"no server recorded", order(), true, std::nullopt},
        {"the same server", order(base + "/"), true, std::nullopt},
        {"the same server but for slashes at the ends", order("/" + base + "//"), true, std::nullopt},
        {"another server", order("https://orders.example.test/"), false, Billing::unavailableText},
        {"another path on this server", order(base + "/v2/"), false, Billing::unavailableText},
    };
    server.on("GET", "/v1/config", FakeReply(200, paywallOn));
    server.on("GET", statusPath, statusReply("awaiting_payment"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending = c.order;
        // The server keeps its requests across the cases, so the difference tells what this
        // refresh alone sent.
        const auto asked = requestsTo(statusPath);
        refresh();
        EXPECT_EQ(requestsTo(statusPath) - asked, c.statusAsked ? 1u : 0u);
        EXPECT_EQ(model.billingError(), c.error);
        // Without a status the intake shows what a figure without an order shows.
        EXPECT_EQ(model.resumeTitle(),
                  c.statusAsked ? std::optional<std::string>("Continue checkout") : std::nullopt);
        EXPECT_EQ(model.canUsePromo(), !c.error);
        // An order of another server hides the price as well, although the configuration served
        // here would give "$9".
        EXPECT_EQ(model.price(), c.error ? std::nullopt : std::optional<std::string>("$9"));
    }
}

TEST_F(BillingFixture, AFailedRefreshShowsTheErrorAndNothingElse) {
    struct Case {
        const char* name;
        FakeReply config;
        FakeReply status;
    };
    // Each case spoils one of the two answers and leaves the other good. A "paid" status would
    // make the run prepaid and a good configuration would show "$9", so the empty expectations
    // below prove that no half of a failed refresh gets through. The last status is valid JSON
    // that lacks the fields of an order.
    const Case cases[] = {
        {"configuration refused", FakeReply(500, "down", "text/plain"), statusReply("paid")},
        {"a paywall without a price", FakeReply(200, R"({"paywallEnabled":true})"), statusReply("paid")},
        {"status refused", FakeReply(200, paywallOn), FakeReply(404, "no such order", "text/plain")},
        {"status unreadable", FakeReply(200, paywallOn), FakeReply(200, "{}")},
    };
    pending = order();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/v1/config", c.config);
        server.on("GET", statusPath, c.status);
        refresh();
        EXPECT_EQ(model.billingError(), Billing::unavailableText);
        EXPECT_EQ(model.price(), std::nullopt);
        EXPECT_FALSE(model.prepaid());
        EXPECT_FALSE(model.canUsePromo());
        EXPECT_EQ(model.resumeTitle(), std::nullopt);
    }
    EXPECT_EQ(pending, order()); // the record's order is left alone
}

TEST_F(BillingFixture, ACancelledRefreshWritesNothingMore) {
    // The delay keeps the request open long enough to be cancelled on its way. Its price of "$1"
    // appears nowhere else, so it would give away an answer that was written after all.
    FakeReply slow(200, R"({"price":"$1","paywallEnabled":true})");
    slow.delay = std::chrono::seconds(30);

    // Closing the intake while the configuration is on its way.
    server.on("GET", "/v1/config", slow);
    billing->refresh();
    // Waits until the server has the request, so that cancel() meets one in progress and not work
    // that has yet to start.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    billing->cancel();
    ASSERT_TRUE(queue->pumpUntil([&] { return queue->posted() == 1; })); // the cancelled request's end
    // The pump drains before it tests the condition, so work posted between those two steps is
    // counted but has not run. This runs it before the model is examined.
    queue->drain();
    // Cancelling leaves the flag up, since the cancelled work may not write to the model at all,
    // not even to say that it ended.
    EXPECT_TRUE(model.billingLoading());
    EXPECT_EQ(model.billingError(), std::nullopt);
    EXPECT_EQ(model.price(), std::nullopt);

    // A new refresh while the previous one waits: only the new one's answer is shown.
    server.onSequence("GET", "/v1/config", {slow, FakeReply(200, R"({"price":"$2","paywallEnabled":true})")});
    billing->refresh();
    // Two in total: one from the first half of the test and one from the refresh just started.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(30)));
    billing->refresh();
    // Three posts in total: the cancelled one from above, the end of the refresh that was
    // replaced, and the answer of the new one. Waiting for all three gives the replaced refresh
    // its chance to overwrite the result, whichever order they come in.
    ASSERT_TRUE(queue->pumpUntil([&] { return queue->posted() == 3; }));
    queue->drain();
    EXPECT_FALSE(model.billingLoading());
    EXPECT_EQ(model.price(), "$2");
    EXPECT_EQ(model.billingError(), std::nullopt);
}

TEST_F(BillingFixture, APromoCodeIsCheckedWithTheServer) {
    struct Case {
        FakeReply reply;
        std::optional<NodletAPI::Promo> promo;
        std::optional<std::string> error;
    };
    // 404 means an unknown code and 429 too many tries; another failure gets the general text. So
    // does the last case, a successful reply that lacks the percentage and the price.
    const Case cases[] = {
        {FakeReply(200, R"({"code":"SPRING","percentOff":20,"price":"$7"})"),
         NodletAPI::Promo{"SPRING", 20, "$7"}, std::nullopt},
        {FakeReply(404, R"({"error":"invalid_promo"})"), std::nullopt, Billing::promoInvalidText},
        {FakeReply(429, "slow down", "text/plain"), std::nullopt, Billing::promoTooManyText},
        {FakeReply(500, "oops", "text/plain"), std::nullopt, Billing::promoFailedText},
        {FakeReply(200, R"({"code":"SPRING"})"), std::nullopt, Billing::promoFailedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        server.on("POST", "/v1/promo", c.reply);
        model.setPromo(std::nullopt);
        model.setPromoOpen(true);
        // An old error is planted to show that starting a check clears it at once, before any
        // answer.
        model.setPromoError("earlier");
        billing->applyPromo("SPRING");
        EXPECT_TRUE(model.promoChecking());
        EXPECT_EQ(model.promoError(), std::nullopt);
        ASSERT_TRUE(queue->pumpUntil([&] { return !model.promoChecking(); }));
        EXPECT_EQ(model.promo(), c.promo);
        EXPECT_EQ(model.promoError(), c.error);
        // The promo field closes on success and stays open after a failure, so the code can be
        // corrected.
        EXPECT_EQ(model.promoOpen(), !c.promo);
        // Compared as parsed JSON, so spacing doesn't matter but an additional field would fail.
        EXPECT_EQ(nlohmann::json::parse(server.requests().back().body), (nlohmann::json{{"code", "SPRING"}}));
    }
}

TEST_F(BillingFixture, WithoutAnOrderServerNothingIsAsked) {
    ::unsetenv("NODLET_API_BASE");
    // A confirmed order is present, so the missing server address is the one thing that can hold
    // the requests back.
    pending = order();
    // Values as an earlier refresh might have left them; the refresh must clear them before it
    // returns, since no queue runs in between.
    model.setBillingLoading(true);
    model.setPrice("$9");
    model.setCanUsePromo(true);
    billing->refresh();
    EXPECT_FALSE(model.billingLoading());
    EXPECT_EQ(model.price(), std::nullopt);
    EXPECT_FALSE(model.canUsePromo());
    billing->applyPromo("SPRING");
    EXPECT_FALSE(model.promoChecking());
    queue->drain();
    // Nothing was posted at all, so both calls ended on the spot without starting background work
    // that reports back.
    EXPECT_EQ(queue->posted(), 0u);
    EXPECT_EQ(server.requestCount(), 0u);
}
