// The paid order flow against a scripted loopback order server, its pauses and deadlines in virtual
// time: creation and resumption, the decision on every state the server can report, the checkout page
// and the payment wait, the result wait and the download into a model folder.
#include "pipeline/PaidPipeline.hpp"
#include "pipeline/BackgroundRemover.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Paths.hpp"
#include "support/FakeServer.hpp"
#include "support/FigureFixture.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;
using K = PaidPipeline::Outcome::Kind;

namespace {

// Has the shape the creation test demands of invented ids: "ord_" and 32 uppercase hex digits. It
// also builds statusPath, so a reply scripted there answers only requests for this order.
const std::string orderId = "ord_0123456789ABCDEF0123456789ABCDEF";
const std::string statusPath = "/v1/orders/" + orderId;
const std::string checkoutPage = "https://pay.example.test/c/pay/cs_1";

// An aggregate filled by position, so the order of its fields is part of every table below: in
// {"awaiting_payment", 1, {}, {}, {}, url} the three empty braces stand for files, stage and
// reason. Adding or moving a field shifts the meaning of those rows.
struct Reply {
    std::string status;
    std::int64_t attemptsLeft = 1;
    std::vector<std::string> files = {};
    std::optional<std::string> stage = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> checkoutUrl = std::nullopt;
};

// The id in the body is always the fixed orderId, even when the reply is served under the path of
// an order the pipeline invented itself.
FakeReply statusReply(const Reply& r) {
    nlohmann::json body = {
        {"id", orderId}, {"status", r.status}, {"attemptsLeft", r.attemptsLeft}, {"files", r.files}};
    // An absent optional leaves its key out of the JSON altogether instead of sending null, which
    // is how the tests script an answer without a stage, reason or address.
    if (r.stage) body["stage"] = *r.stage;
    if (r.reason) body["reason"] = *r.reason;
    if (r.checkoutUrl) body["checkoutUrl"] = *r.checkoutUrl;
    return FakeReply(200, body.dump());
}

std::vector<FakeReply> statusReplies(std::initializer_list<Reply> replies) {
    std::vector<FakeReply> out;
    for (const auto& r : replies)
        out.push_back(statusReply(r));
    return out;
}

// An order the server has already accepted. With creationPending false, prepareOrder goes straight
// to the status request, which is why the tests built on it can count exactly one request for one
// decision. apiBase keeps its default, and only the test about another server sets it.
PaidOrder storedOrder() {
    PaidOrder order;
    order.orderId = orderId;
    order.token = std::string(64, 'A');
    order.creationPending = false;
    order.checkoutUrl = checkoutPage;
    return order;
}

// Flattens the three ways a run can end into one comparable string, so that a table row can hold
// its expected ending as plain text. An Outcome gives its kind as a number, another std::exception
// gives "error " and its message, and a normal return gives "returned".
std::string outcomeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const PaidPipeline::Outcome& outcome) {
        return "outcome " + std::to_string(int(outcome.kind()));
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
    return "returned";
}
// Must build exactly the text outcomeOf builds for an Outcome, since the two strings are compared
// for equality.
std::string outcome(K kind) {
    return "outcome " + std::to_string(int(kind));
}

// A 64 by 64 image of one opaque grey. It decodes properly but has nothing that stands out from
// its background, so the save tests use it both as a plain depth image and as a picture in which
// the cut-out finds no figure.
std::vector<std::uint8_t> solidPng(std::uint8_t shade) {
    std::vector<std::uint8_t> px(std::size_t(64) * 64 * 4, shade);
    // The pixels are four bytes each with alpha last, so indices 3, 7, 11 and so on are set to 255
    // after the fill gave them the shade as well.
    for (std::size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    return ImageCodec::encodePng(Image(64, 64, std::move(px)));
}

// Copies by range and not as a C string, so the zero bytes inside a PNG survive.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The order of the members matters. The pipeline is built from server.baseUrl() and later points
// at clock, so both are declared before it and outlive it.
struct Flow : ::testing::Test {
    test::ScratchHome home;
    test::TempDir settings;
    FakeServer server{4000};
    VirtualClock clock;
    std::vector<std::string> opened;
    // What the opener reports back to the pipeline. It is read at each call, so a test can change
    // it after the fixture is built; false makes the checkout step end as paymentPending.
    bool openerAnswer = true;
    std::vector<PipelineStage> stages;
    std::vector<std::optional<PaidOrder>> remembered;
    // Runs parallel to remembered: entry i is the number of requests the server had received when
    // remembered[i] was stored. This is what lets a test prove that an order was stored before
    // anything was sent.
    std::vector<std::size_t> requestsWhenRemembered;
    PaidPipeline pipeline{NodletAPI(server.baseUrl() + "/"), [this](const std::string& url) {
                              opened.push_back(url);
                              return openerAnswer;
                          }};

    // The member pipeline already exists when this body sets the variable, so the tests depend on
    // the installation settings being read when they are needed and not while the pipeline is
    // constructed.
    Flow() {
        const std::string file = settings.write(
            "installation.json",
            std::string(R"({"checkoutHost":"pay.example.test","supportContact":"help@example.test"})"));
        ::setenv("NODLET_INSTALLATION", file.c_str(), 1);
        // With the virtual clock the waits of an hour or twenty minutes cost no real time, and
        // their pauses can be counted and added up.
        pipeline.clock = &clock;
    }
    // The environment belongs to the whole process, so without this the tests that run later would
    // inherit the path to this fixture's settings file.
    ~Flow() override { ::unsetenv("NODLET_INSTALLATION"); }

    // Records each call in order. An empty optional is the pipeline's request to forget the stored
    // order, while a filled one replaces it.
    PaidPipeline::Remember remember() {
        return [this](const std::optional<PaidOrder>& order) {
            remembered.push_back(order);
            requestsWhenRemembered.push_back(server.requestCount());
        };
    }
    StageCallback progress() {
        return [this](const PipelineStage& stage) { stages.push_back(stage); };
    }
    PaidPipeline::Prepared prepare(const std::optional<PaidOrder>& existing,
                                   const std::optional<std::string>& promo = std::nullopt) {
        return pipeline.prepareOrder(existing, promo, remember(), progress());
    }
    // Counts over the whole life of the server, so a test that runs several cases takes the value
    // before each one and compares the difference.
    std::size_t statusRequests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == statusPath;
        return n;
    }
};

} // namespace

// Creation and resumption

TEST_F(Flow, ANewOrderIsRememberedBeforeItsCreationAndAgainOnceAccepted) {
    std::string createdId;
    server.on("POST", "/v1/orders", [&](const test::RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        createdId = body["orderId"];
        // The id is invented by the pipeline and unknown until this request arrives, so the status
        // route can only be registered from inside the creation handler.
        server.on("GET", "/v1/orders/" + createdId, statusReply({"ready"}));
        // The id and token are echoed unchanged because the pipeline compares them with its own
        // and takes any difference as unavailable.
        return FakeReply(200, nlohmann::json{{"orderId", body["orderId"]},
                                             {"token", body["token"]},
                                             {"checkoutUrl", checkoutPage}}
                                  .dump());
    });
    const auto prepared = prepare(std::nullopt, "SPRING");

    ASSERT_EQ(remembered.size(), 2u);
    ASSERT_TRUE(remembered[0]);
    const PaidOrder& invented = *remembered[0];
    // No request had been made when the order was first stored. If the run broke off after
    // sending, the identity would already be kept and the same order could be sent again instead
    // of a second one being created.
    EXPECT_EQ(requestsWhenRemembered[0], 0u);
    EXPECT_TRUE(std::regex_match(invented.orderId, std::regex("ord_[0-9A-F]{32}")));
    EXPECT_TRUE(std::regex_match(invented.token, std::regex("[0-9A-F]{64}")));
    EXPECT_EQ(invented.creationPending, true);
    EXPECT_EQ(invented.apiBase, server.baseUrl() + "/");
    EXPECT_EQ(invented.promo, "SPRING");
    EXPECT_FALSE(invented.checkoutUrl);

    // Comparing the whole record shows that acceptance changes these two fields and nothing else,
    // so the token, promo and server address stay as they were invented.
    PaidOrder accepted = invented;
    accepted.creationPending = false;
    accepted.checkoutUrl = checkoutPage;
    EXPECT_EQ(remembered[1], accepted);
    // One request means that the acceptance is stored after the creation and before the first
    // status request.
    EXPECT_EQ(requestsWhenRemembered[1], 1u);
    EXPECT_EQ(prepared.order, accepted);
    EXPECT_EQ(prepared.status.status, "ready");
    EXPECT_EQ(createdId, invented.orderId);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["promo"], "SPRING");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + invented.token);
    EXPECT_TRUE(stages.empty());
}

// The failure leaves the stored order pending, and resuming a pending order repeats the creation
// request instead of asking for a status.
TEST_F(Flow, AFailedCreationIsSentAgainWithTheSameIdentityOnTheNextRun) {
    std::vector<nlohmann::json> bodies;
    int creates = 0;
    server.on("POST", "/v1/orders", [&](const test::RecordedRequest& r) {
        bodies.push_back(nlohmann::json::parse(r.body));
        // Only the first creation fails. The second is accepted and registers the status route for
        // the id it carried.
        if (++creates == 1) return FakeReply(502, "bad gateway", "text/plain");
        server.on("GET", "/v1/orders/" + std::string(bodies.back()["orderId"]), statusReply({"paid"}));
        return FakeReply(
            200,
            nlohmann::json{{"orderId", bodies.back()["orderId"]}, {"token", bodies.back()["token"]}}.dump());
    });
    EXPECT_EQ(outcomeOf([&] { prepare(std::nullopt, ""); }), "error Server error 502: bad gateway");
    ASSERT_EQ(remembered.size(), 1u);
    // A copy and not a reference, because remembered is cleared before the second run uses this
    // order.
    const PaidOrder stored = *remembered[0];
    EXPECT_EQ(stored.creationPending, true);

    // The next run resumes the stored order; a promo given now is ignored.
    remembered.clear();
    const auto prepared = prepare(stored, "OTHER");
    ASSERT_EQ(bodies.size(), 2u);
    // The full bodies are compared, so id, token and promo must all come from the stored order.
    // The empty promo of the first run is sent again as "", and "OTHER" never reaches the server.
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[1]["promo"], "");
    ASSERT_EQ(remembered.size(), 1u); // only the acceptance
    EXPECT_EQ(remembered[0]->creationPending, false);
    EXPECT_FALSE(remembered[0]->checkoutUrl); // none in the acceptance: absent, replacing nothing
    EXPECT_EQ(prepared.order.orderId, stored.orderId);
    EXPECT_EQ(prepared.status.status, "paid");
}

// Each pass alters one of the two echoed fields and leaves the other correct, so either mismatch
// alone must be enough.
TEST_F(Flow, AnAcceptanceOfAnotherOrderOrTokenIsUnavailableAndSendsNothingMore) {
    for (const char* which : {"orderId", "token"}) {
        SCOPED_TRACE(which);
        remembered.clear();
        const std::size_t before = server.requestCount();
        server.on("POST", "/v1/orders", [which](const test::RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body);
            body[which] = "something else";
            return FakeReply(200, body.dump());
        });
        EXPECT_EQ(outcomeOf([&] { prepare(std::nullopt); }), outcome(K::unavailable));
        // Only the creation was sent: the pipeline asks for no status of an order whose acceptance
        // does not match.
        EXPECT_EQ(server.requestCount(), before + 1);
        ASSERT_EQ(remembered.size(), 1u);
        // The single stored record is the one from before the request. It is still pending, so the
        // mismatched answer has neither confirmed nor erased it.
        EXPECT_EQ(remembered[0]->creationPending, true);
    }
}

// The address is checked first, so neither the order id nor its token is sent to a server that did
// not issue them. The order is also not forgotten, which leaves it resumable once the address is
// restored.
TEST_F(Flow, AnOrderOfAnotherServerIsRefusedBeforeAnyRequest) {
    PaidOrder order = storedOrder();
    order.apiBase = "https://orders.example.com/";
    try {
        prepare(order);
        ADD_FAILURE() << "no failure";
    } catch (const PaidPipeline::Outcome& o) {
        EXPECT_EQ(o.kind(), K::backendChanged);
        EXPECT_STREQ(
            o.what(),
            "This saved order belongs to a different server. Restore that server address to resume it.");
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(remembered.empty());

    // The same server written with other slashes at its ends is the same server.
    server.on("GET", statusPath, statusReply({"generating"}));
    // The pipeline was given the address with one slash at its end. These two write it with none
    // and with two, and both must count as equal.
    for (const std::string& base : {server.baseUrl(), server.baseUrl() + "//"}) {
        order.apiBase = base;
        EXPECT_EQ(prepare(order).status.status, "generating");
    }
}

// The decision on the server's answer

TEST_F(Flow, EveryStateOfTheDecisionTableEndsAsItShould) {
    // Each row is a first status answer, how prepareOrder must end, and whether the order is
    // forgotten. Finished states such as expired or refunded clear it, while pending or unclear
    // ones keep it. For failed, the attempts decide: 0 is exhausted, 2 returns so that the
    // included retry can be used, and -1 is unavailable. A complete order must list toy.png, so
    // {"front.png"} or an empty list is unavailable. States are matched by exact case, so
    // "Complete" is as unknown as "shipped".
    const struct {
        Reply reply;
        std::string expected; // "returned" or an outcome
        bool cleared;
    } rows[] = {
        {{"expired"}, outcome(K::notPaid), true},
        {{"payment_failed"}, outcome(K::notPaid), true},
        {{"refunded"}, outcome(K::refunded), true},
        {{"refund_pending"}, outcome(K::refundPending), false},
        {{"refund_failed"}, outcome(K::refundFailed), false},
        {{"failed", 0}, outcome(K::exhausted), true},
        {{"failed", 2}, "returned", false},
        {{"failed", -1}, outcome(K::unavailable), false},
        {{"ready"}, "returned", false},
        {{"paid"}, "returned", false},
        {{"generating"}, "returned", false},
        {{"complete", 1, {"toy.png", "depth.png"}}, "returned", false},
        {{"complete", 1, {"front.png"}}, outcome(K::unavailable), false},
        {{"complete", 1, {}}, outcome(K::unavailable), false},
        {{"Complete", 1, {"toy.png"}}, outcome(K::unavailable), false},
        {{""}, outcome(K::unavailable), false},
        {{"shipped"}, outcome(K::unavailable), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply.status + " " + std::to_string(row.reply.attemptsLeft));
        remembered.clear();
        server.on("GET", statusPath, statusReply(row.reply));
        const std::size_t before = server.requestCount();
        EXPECT_EQ(outcomeOf([&] { prepare(storedOrder()); }), row.expected);
        // Every row is settled by a single status request, without a payment wait.
        EXPECT_EQ(server.requestCount(), before + 1);
        if (row.cleared) {
            ASSERT_EQ(remembered.size(), 1u);
            // The one call to remember carried an empty optional, which means forget the order.
            EXPECT_FALSE(remembered[0]);
        } else {
            EXPECT_TRUE(remembered.empty());
        }
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(stages.empty());
}

// The contact address comes from the installation.json that the fixture writes, so these
// expectations must change together with that file.
TEST_F(Flow, TheMessagesQuoteTheInstallationsSupportContact) {
    // Wrapping the expected text in std::string makes this a comparison of contents; two bare
    // character pointers would be compared by address.
    EXPECT_EQ(PaidPipeline::Outcome(K::refundFailed).what(),
              std::string(
                  "Your refund needs attention. Please contact help@example.test with your order details."));
    EXPECT_EQ(
        PaidPipeline::Outcome(K::unavailable).what(),
        std::string("This order is unavailable. Please contact help@example.test before starting another "
                    "payment."));
    EXPECT_EQ(PaidPipeline::Outcome(K::refunded).what(),
              std::string("We couldn\u2019t make this nodlet, so your payment was refunded."));
}

// Checkout and payment

TEST(PaidCheckout, OnlyHttpsOnExactlyTheCheckoutHostIsAnAddressToOpen) {
    const std::string host = "checkout.stripe.com";
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://checkout.stripe.com/c/pay/cs_test_1#fid", true},
        {"https://checkout.stripe.com:8443/c/pay?x=1", true},
        {"https://someone@checkout.stripe.com/", true},
        {"http://checkout.stripe.com/c/pay", false},
        {"HTTPS://checkout.stripe.com/c/pay", false},
        {"https://CHECKOUT.stripe.com/c/pay", false},
        {"https://evil.checkout.stripe.com/c/pay", false},
        {"https://checkout.stripe.com.evil.com/", false},
        {"https://checkout.stripe.com@evil.com/", false},
        {"https://example.com/", false},
        {"javascript:alert(1)", false},
        {"https://checkout.stripe.com/a b", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PaidPipeline::isCheckoutAddress(c.url, host), c.accepted) << c.url;
}

// The order's own address and the one in the first status differ by "?s=1", which shows that the
// status's address is the one opened. The "failed" with 0 attempts in the middle does not end the
// payment wait, although the same answer to the first request would end as exhausted.
TEST_F(Flow, AnUnpaidOrderOpensItsCheckoutPageOnceAndWaitsForThePayment) {
    server.onSequence("GET", statusPath,
                      statusReplies({{"awaiting_payment", 1, {}, {}, {}, checkoutPage + "?s=1"},
                                     {"processing_payment"},
                                     {"failed", 0},
                                     {"processing_payment"},
                                     {"paid"}}));
    const auto prepared = prepare(storedOrder());
    EXPECT_EQ(prepared.status.status, "paid");
    EXPECT_EQ(opened, (std::vector<std::string>{checkoutPage + "?s=1"}));
    EXPECT_EQ(stages, (std::vector<PipelineStage>{PipelineStage::payment()}));
    EXPECT_EQ(statusRequests(), 5u);
    // Five requests have four pauses between them, each of two seconds, which gives the eight
    // seconds below.
    EXPECT_EQ(clock.sleepCount(), 4);
    EXPECT_EQ(clock.totalSlept(), std::chrono::seconds(8));
}

// The status's address is preferred, and the order's is used only when the status has none. An
// address in the status that fails the host check ends the step, even though the order holds a
// good one. Both that and a failing opener end as paymentPending, which leaves the payment open.
TEST_F(Flow, TheCheckoutStepChoosesAndVetsTheAddress) {
    const struct {
        const char* name;
        std::string state;
        std::optional<std::string> statusUrl, orderUrl;
        bool openerAnswer;
        // The address handed to the opener, whether or not opening it worked. The last case
        // therefore has an address here and still expects paymentPending.
        std::optional<std::string> opens; // none: paymentPending without opening
    } cases[] = {
        {"the status's address", "awaiting_payment", checkoutPage + "/s", checkoutPage, true,
         checkoutPage + "/s"},
        {"cancelled reopens", "cancelled", std::nullopt, checkoutPage, true, checkoutPage},
        {"the order's when the status has none", "awaiting_payment", std::nullopt, checkoutPage, true,
         checkoutPage},
        {"another host in the status is not replaced", "awaiting_payment", "https://evil.example.com/c",
         checkoutPage, true, std::nullopt},
        {"plain http", "awaiting_payment", "http://pay.example.test/c", std::nullopt, true, std::nullopt},
        {"a subdomain", "awaiting_payment", "https://x.pay.example.test/c", std::nullopt, true, std::nullopt},
        {"no address anywhere", "awaiting_payment", std::nullopt, std::nullopt, true, std::nullopt},
        {"the opener could not", "awaiting_payment", checkoutPage, std::nullopt, false, checkoutPage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        openerAnswer = c.openerAnswer;
        PaidOrder order = storedOrder();
        order.checkoutUrl = c.orderUrl;
        // The second reply is there only for the cases that reach the payment wait; the others
        // stop after the first request and leave it unused.
        server.onSequence("GET", statusPath,
                          statusReplies({{c.state, 1, {}, {}, {}, c.statusUrl}, {"paid"}}));
        const std::size_t before = statusRequests();
        const std::string result = outcomeOf([&] { prepare(order); });
        if (c.opens) {
            EXPECT_EQ(opened, std::vector<std::string>{*c.opens});
        } else {
            EXPECT_TRUE(opened.empty());
        }
        if (c.opens && c.openerAnswer) {
            EXPECT_EQ(result, "returned");
            EXPECT_EQ(statusRequests(), before + 2);
        } else {
            EXPECT_EQ(result, outcome(K::paymentPending));
            EXPECT_EQ(statusRequests(), before + 1); // no payment wait
        }
    }
}

// In processing_payment the customer has already been to the page, so the wait starts without
// opening it again. The state that ends the wait is judged by the same rules as a first answer:
// expired still means notPaid.
TEST_F(Flow, APaymentBeingConfirmedOpensNoPageAndTheWaitEndsByTheTable) {
    const struct {
        Reply end;
        std::string expected;
    } cases[] = {
        {{"generating"}, "returned"},
        {{"expired"}, outcome(K::notPaid)},
        {{"refund_pending"}, outcome(K::refundPending)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.status);
        stages.clear();
        server.onSequence("GET", statusPath, statusReplies({{"processing_payment"}, c.end}));
        EXPECT_EQ(outcomeOf([&] { prepare(storedOrder()); }), c.expected);
        // The payment stage is reported once for the whole wait, not once for each request.
        EXPECT_EQ(stages, (std::vector<PipelineStage>{PipelineStage::payment()}));
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(Flow, ThePaymentWaitGivesUpAfterAnHourAndPassesAServerErrorOnAtOnce) {
    server.on("GET", statusPath, statusReply({"awaiting_payment", 1, {}, {}, {}, checkoutPage}));
    EXPECT_EQ(outcomeOf([&] { prepare(storedOrder()); }), outcome(K::paymentPending));
    // One request for the first decision and then one after each two-second pause: 3600 / 2 =
    // 1800.
    EXPECT_EQ(statusRequests(), 1u + 1800u);
    EXPECT_EQ(clock.totalSlept(), std::chrono::seconds(3600));
    // Giving up does not forget the order, so a later run can resume it and find the payment made.
    EXPECT_TRUE(remembered.empty());

    // The first reply starts the wait, the second continues it and the 500 ends it, so three
    // requests are made. The "paid" after it would be reached only if the error were retried.
    server.onSequence("GET", statusPath,
                      {statusReply({"processing_payment"}), statusReply({"processing_payment"}),
                       FakeReply(500, "oops", "text/plain"), statusReply({"paid"})});
    const std::size_t before = statusRequests();
    EXPECT_EQ(outcomeOf([&] { prepare(storedOrder()); }), "error Server error 500: oops");
    EXPECT_EQ(statusRequests(), before + 3);
}

TEST_F(Flow, AStopDuringAPauseEndsTheWaitAtOnceWithoutAnotherRequest) {
    // The virtual clock does not really wait, so there would be no pause to interrupt. This test
    // needs the real one.
    pipeline.clock = &Clock::real();
    server.on("GET", statusPath, statusReply({"processing_payment"}));
    std::stop_source stop;
    std::jthread stopper([&] {
        server.waitForRequests(1, std::chrono::seconds(5));
        // After the first request has arrived, this gives the pipeline time to take in the answer
        // and enter its pause, so that the stop falls inside the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(pipeline.prepareOrder(storedOrder(), std::nullopt, remember(), progress(), stop.get_token()),
                 Cancelled);
    // The limit is shorter than the two-second pause, so a wait that noticed the stop only after
    // its pause would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    stopper.join();
    EXPECT_EQ(server.requestCount(), 1u);
}

// The result

TEST_F(Flow, TheResultWaitTurnsTheServersStagesAndEndsIntoOutcomes) {
    const PaidOrder order = storedOrder();
    {
        server.on("GET", statusPath, statusReply({"complete", 1, {"toy.png"}, "painting"}));
        EXPECT_EQ(pipeline.waitForResult(order, progress()).status, "complete");
        // One pause for one request shows that the result wait pauses before it asks, unlike
        // prepareOrder, which asks at once. A stage sent along with "complete" is not reported.
        EXPECT_EQ(clock.sleepCount(), 1);
        EXPECT_EQ(clock.totalSlept(), std::chrono::milliseconds(2500));
        EXPECT_TRUE(stages.empty());
    }
    {
        server.onSequence("GET", statusPath,
                          statusReplies({{"generating", 1, {}, "painting"},
                                         {"generating", 1, {}, "sculpting"},
                                         {"generating", 1, {}, "sculpting"},
                                         {"generating", 1, {}, "finishing"},
                                         {"generating", 1, {}, "Painting"},
                                         {"generating"},
                                         {"complete", 1, {"toy.png"}}}));
        stages.clear();
        pipeline.waitForResult(order, progress());
        // Seven replies give four stages. The repeated "sculpting" is passed on twice, so the
        // callback has to cope with repeats, while "Painting" with a capital and a reply without a
        // stage report nothing.
        EXPECT_EQ(stages,
                  (std::vector<PipelineStage>{PipelineStage::painting(), PipelineStage::sculpting(),
                                              PipelineStage::sculpting(), PipelineStage::finishing()}));
        EXPECT_EQ(stages[1].caption(), "Sculpting in 3D\u2026");
    }
    // Here a plain failure is an ordinary error with the same text for 0 and for 2 attempts left,
    // whereas prepareOrder turns 0 into exhausted. The attempts matter only for a flagged photo,
    // where they decide retryIncluded.
    const struct {
        Reply reply;
        std::string expected;
        bool retryIncluded;
    } ends[] = {
        {{"failed", 0, {}, {}, "photo_flagged"}, outcome(K::photoFlagged), false},
        {{"failed", 2, {}, {}, "photo_flagged"}, outcome(K::photoFlagged), true},
        {{"failed", 2}, "error Couldn\u2019t make it this time. Try again at no extra charge.", false},
        {{"failed", 0, {}, {}, "timeout"},
         "error Couldn\u2019t make it this time. Try again at no extra charge.",
         false},
        {{"refunded"}, outcome(K::refunded), false},
        {{"refund_pending"}, outcome(K::refundPending), false},
        {{"refund_failed"}, outcome(K::refundFailed), false},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.reply.status + " " + end.reply.reason.value_or(""));
        server.on("GET", statusPath, statusReply(end.reply));
        EXPECT_EQ(outcomeOf([&] { pipeline.waitForResult(order, progress()); }), end.expected);
        // Runs the wait a second time because outcomeOf keeps only the kind, and retryIncluded has
        // to be read from the exception itself. Rows that end in a plain error land in the last
        // handler, so their retryIncluded value is not compared.
        try {
            pipeline.waitForResult(order, progress());
        } catch (const PaidPipeline::Outcome& o) {
            EXPECT_EQ(o.retryIncluded(), end.retryIncluded);
        } catch (...) {
        }
    }
}

// Even "expired", which prepareOrder would end at once as notPaid, is only waited out here, and
// the stored order is left untouched.
TEST_F(Flow, TheResultWaitEndsAsUnavailableAfterTwentyMinutesOfOtherStates) {
    for (const char* state : {"expired", "awaiting_payment"}) {
        SCOPED_TRACE(state);
        server.on("GET", statusPath, statusReply({state}));
        const std::size_t before = statusRequests();
        EXPECT_EQ(outcomeOf([&] { pipeline.waitForResult(storedOrder(), progress()); }),
                  outcome(K::unavailable));
        // Twenty minutes in pauses of 2.5 seconds: 1200 / 2.5 = 480 requests.
        EXPECT_EQ(statusRequests(), before + 480);
    }
    EXPECT_TRUE(remembered.empty());
}

// The figure is required and the extras are not: a depth or back image that is missing, unreadable
// or has no figure in it is left out, and the save still succeeds.
TEST_F(Flow, SaveWritesTheFigureItsCutOutAndOnlyTheExtrasThatArrive) {
    test::FigureOptions spec;
    spec.background = test::lightGreyBackground();
    const auto toy = test::makeFigure(spec).png();
    spec.variant = test::FigureVariant::back;
    const auto backImage = test::makeFigure(spec).png();
    const auto depth = solidPng(128);
    const std::string files = "/v1/orders/" + orderId + "/files/";
    const PaidOrder order = storedOrder();
    NodletAPI::Status status;
    status.status = "complete";

    const struct {
        const char* name;
        std::vector<std::string> listed;
        FakeReply depth, back;
        // requested is what must be downloaded, and it contains toy.png even in the case that does
        // not list it. written holds only the extras expected in the folder, since front.png and
        // sources are there in every case.
        std::vector<std::string> requested, written;
    } cases[] = {
        {"the figure alone", {"toy.png"}, {}, {}, {"toy.png"}, {}},
        {"depth and back",
         {"toy.png", "depth.png", "back.png"},
         FakeReply(200, text(depth), "image/png"),
         FakeReply(200, text(backImage), "image/png"),
         {"toy.png", "depth.png", "back.png"},
         {"depth.png", "back.png"}},
        {"listed but missing",
         {"toy.png", "depth.png", "back.png"},
         FakeReply(404, "gone"),
         FakeReply(404, "gone"),
         {"toy.png", "depth.png", "back.png"},
         {}},
        {"a back view without a figure, a depth that is no image",
         {"depth.png", "back.png"},
         FakeReply(200, "not an image"),
         FakeReply(200, text(solidPng(200)), "image/png"),
         {"toy.png", "depth.png", "back.png"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", files + "toy.png", FakeReply(200, text(toy), "image/png"));
        server.on("GET", files + "depth.png", c.depth);
        server.on("GET", files + "back.png", c.back);
        status.files = c.listed;
        const std::size_t before = server.requestCount();
        const std::string folder = pipeline.save(status, order);

        EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(Paths::modelsFolder()));
        // A UTC time with dashes in place of colons. The cases can follow each other within one
        // second, which the optional number at the end allows for.
        EXPECT_TRUE(std::regex_match(std::filesystem::path(folder).filename().string(),
                                     std::regex(R"(nodlet-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-\d+)?)")));
        std::vector<std::string> requested;
        const auto all = server.requests();
        // The server keeps the requests of earlier cases too, so only those after the count taken
        // before this save are examined.
        for (auto it = all.begin() + long(before); it != all.end(); ++it) {
            EXPECT_EQ(it->header("Authorization"), "Bearer " + order.token);
            requested.push_back(it->path.substr(files.size()));
        }
        // Both lists are sorted because the downloads overlap and can reach the server in any
        // order.
        std::sort(requested.begin(), requested.end());
        std::vector<std::string> expectedRequests = c.requested;
        std::sort(expectedRequests.begin(), expectedRequests.end());
        EXPECT_EQ(requested, expectedRequests);

        // The downloaded figure is kept byte for byte under sources, while front.png is the
        // cut-out made from it. An alpha of 0 in the corner shows that the grey background was
        // removed.
        EXPECT_EQ(Files::read(folder + "/sources/toy.png"), toy);
        const Image front = ImageCodec::decode(Files::read(folder + "/front.png"));
        EXPECT_EQ(front.pixel(0, 0)[3], 0);
        std::vector<std::string> present;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            present.push_back(entry.path().filename().string());
        std::sort(present.begin(), present.end());
        std::vector<std::string> expected = {"front.png", "sources"};
        for (const auto& name : c.written)
            expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        // Comparing the full listing also catches leftovers, such as a file written for an extra
        // that was then rejected.
        EXPECT_EQ(present, expected);
        if (Files::exists(folder + "/depth.png")) {
            // The depth image is stored exactly as received, whereas the back view goes through
            // the same cut-out as the figure and so has a clear corner.
            EXPECT_EQ(Files::read(folder + "/depth.png"), depth);
        }
        if (Files::exists(folder + "/back.png")) {
            EXPECT_EQ(ImageCodec::decode(Files::read(folder + "/back.png")).pixel(0, 0)[3], 0);
        }
        // Only toy.png is kept as a source; the original back image is not stored beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/sources"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

TEST_F(Flow, AFailedFigureDownloadFailsTheSaveAndStopsTheOthersAtOnce) {
    const std::string files = "/v1/orders/" + orderId + "/files/";
    NodletAPI::Status status;
    status.status = "complete";
    // toy.png is left out of the list on purpose of showing nothing more than it must: the figure
    // is requested regardless, so two downloads still run.
    status.files = {"depth.png"};
    // The figure's failure is sent only once the depth download is under way, so the test shows that
    // a running download is stopped rather than racing whether it started at all.
    server.on("GET", files + "toy.png", [this](const test::RecordedRequest&) {
        server.waitForRequests(2, std::chrono::seconds(5));
        return FakeReply(404, "not made yet", "text/plain");
    });
    FakeReply slow(200, text(solidPng(1)), "image/png");
    // Far longer than the five seconds allowed below, so a save that waited for this download to
    // finish would fail the time check.
    slow.delay = std::chrono::seconds(20);
    server.on("GET", files + "depth.png", slow);

    const auto start = std::chrono::steady_clock::now();
    // The message must be the figure's own 404 and not an error from the depth download that was
    // stopped because of it.
    EXPECT_EQ(outcomeOf([&] { pipeline.save(status, storedOrder()); }),
              "error Server error 404: not made yet");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server.requestCount(), 2u);

    // A cut-out that finds no figure in the figure image fails the save with its own failure.
    status.files = {"toy.png"};
    server.on("GET", files + "toy.png", FakeReply(200, text(solidPng(90)), "image/png"));
    // The same blank picture sent as a back view is merely left out. As the figure it ends the
    // save, and the remover's exception arrives with its own type and not as an Outcome.
    EXPECT_THROW(pipeline.save(status, storedOrder()), BackgroundRemover::Failure);
}
