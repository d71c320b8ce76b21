// Generation runs end to end against loopback services, in a private home with an in-memory keyring and
// the pipelines' pauses in virtual time: the own-key pipeline with a Meshy model, and paid orders through
// creation or resumption, checkout, upload, the result wait and the download, each to its reveal or its
// failure, with the figure's pending order as it must be stored afterwards.
#include "panels/PhotoDrop.hpp"
#include "platform/Clock.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Text.hpp"
#include "scene/NodletRig.hpp"
#include "shell/GenerationRun.hpp"
#include "shell/tests/RecordingHost.hpp"
#include "state/NodletStore.hpp"
#include "support/FakeServer.hpp"
#include "support/FigureFixture.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"
#include "support/ServiceFakes.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;
namespace fs = std::filesystem;

namespace {

// The order that the resuming tests put on the figure beforehand. A new order's id is read from
// the creation request instead, because the run chooses it.
const std::string storedId = "ord_0123456789ABCDEF0123456789ABCDEF";
// Its host has to stay the one that orderServer() writes into the installation file as
// checkoutHost.
const std::string checkoutPage = "https://pay.example.test/c/pay/cs_1";

// One answer of the order's status route. Tests fill it by position, so the order of the fields
// matters; the defaults stand for one attempt left, no files, no stage and no reason, and {"paid"}
// alone is a complete state.
struct State {
    std::string status;
    std::int64_t attemptsLeft = 1;
    std::vector<std::string> files = {};
    std::optional<std::string> stage = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
};

// Turns the states into status answers in the same order. A stage or reason that isn't set is left
// out of the body rather than sent as null, and the checkout address goes only with
// awaiting_payment. {"generating", 1, {}, "painting"} thus has a stage but neither a reason nor a
// checkoutUrl.
std::vector<FakeReply> statusReplies(const std::string& id, std::initializer_list<State> states) {
    std::vector<FakeReply> replies;
    for (const auto& s : states) {
        nlohmann::json body = {
            {"id", id}, {"status", s.status}, {"attemptsLeft", s.attemptsLeft}, {"files", s.files}};
        if (s.stage) body["stage"] = *s.stage;
        if (s.reason) body["reason"] = *s.reason;
        if (s.status == "awaiting_payment") body["checkoutUrl"] = checkoutPage;
        replies.emplace_back(200, body.dump());
    }
    return replies;
}

std::vector<std::uint8_t> figurePng() {
    test::FigureOptions figure;
    figure.background = test::lightGreyBackground();
    figure.width = 256;
    figure.height = 384;
    return test::makeFigure(figure).png();
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Holds what a run needs around it: home, keyring, server, clock, queue and host. The run keeps
// references to several of these, so a test that replaces the host also builds a new run for it.
struct Runs : ::testing::Test {
    test::ScratchHome home;
    test::TempDir dir;
    test::ScopedMemorySecretStore secrets;
    FakeServer server{400};
    VirtualClock clock;
    std::shared_ptr<test::TestQueue> queue = std::make_shared<test::TestQueue>();
    std::unique_ptr<test::RecordingHost> host = std::make_unique<test::RecordingHost>(queue);
    std::unique_ptr<GenerationRun> runs;
    std::vector<std::string> opened;
    std::string photo;
    const std::vector<std::uint8_t> toy = figurePng();

    Runs() {
        photo = dir.write("photos/me.jpg", test::makeFigure({}).jpeg(85));
        // With this on, a load ends without the test's help. With it off, the load stays open in
        // host->loads until the test calls its completion, which lets a test look at the state
        // between saving and showing.
        host->buildRigs = true;
        runs = std::make_unique<GenerationRun>(*host, queue);
        runs->chime = [] {};
        runs->clock = &clock;
        // Records the address instead of opening a page, so a test can tell from `opened` that the
        // checkout was reached, and how often.
        runs->openCheckout = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
    }
    ~Runs() override {
        // openCheckout writes to `opened`, which is declared after `runs` and would therefore be
        // destroyed before it. Ending the run here, while the members still exist, keeps a late
        // callback from reaching a dead one.
        runs.reset();
        ::unsetenv("NODLET_API_BASE");
        ::unsetenv("NODLET_INSTALLATION");
    }

    /// Paid mode against the loopback order server, with its checkout host.
    void orderServer() {
        ::setenv("NODLET_API_BASE", (server.baseUrl() + "/").c_str(), 1);
        // Call this before the run starts. The destructor takes both variables out again, so the
        // next test doesn't inherit paid mode.
        const std::string file = dir.write(
            "installation.json",
            std::string(R"({"checkoutHost":"pay.example.test","supportContact":"help@example.test"})"));
        ::setenv("NODLET_INSTALLATION", file.c_str(), 1);
    }
    // An order the server has already accepted: creationPending is false, so a run with it asks
    // for its status rather than creating it. Each call builds an equal value, which lets tests
    // compare what is left afterwards with a fresh stored().
    static PaidOrder stored() {
        PaidOrder order;
        order.orderId = storedId;
        order.token = std::string(64, 'A');
        order.creationPending = false;
        order.checkoutUrl = checkoutPage;
        return order;
    }
    // Serves the upload and the finished picture but not the order's status, which each test sets
    // up itself. The file name must match the one in the "complete" state, toy.png.
    void serveResult(const std::string& id) {
        server.on("GET", "/v1/orders/" + id + "/files/toy.png", FakeReply(200, text(toy), "image/png"));
        server.on("POST", "/v1/orders/" + id + "/generate", FakeReply(200, "{}"));
    }
    /// A new order is accepted as sent; its states then follow `states`.
    void acceptNewOrders(std::initializer_list<State> states) {
        // The array behind an initializer_list ends with the call that passed it, while the
        // handler below runs later, when the request comes in. It therefore needs its own copy.
        std::vector<State> copy(states);
        // The order's id is known only once the request arrives, so its other routes are added
        // from inside the handler. They are in place before the reply goes out, and the run's
        // first status request can't come too early for them.
        server.on("POST", "/v1/orders", [this, copy](const test::RecordedRequest& r) {
            const auto body = nlohmann::json::parse(r.body);
            const std::string id = body["orderId"];
            std::vector<FakeReply> replies;
            for (const auto& s : copy)
                replies.push_back(statusReplies(id, {s}).front());
            server.onSequence("GET", "/v1/orders/" + id, replies);
            serveResult(id);
            return FakeReply(
                200, nlohmann::json{{"orderId", id}, {"token", body["token"]}, {"checkoutUrl", checkoutPage}}
                         .dump());
        });
    }
    /// The user's own image key ("sk-test") and Meshy key ("mk"), Meshy chosen as the 3D service.
    void useOwnKeysWithMeshy() {
        // Replaces the lookup of stored settings, so the keys come from here and the in-memory
        // keyring needs no entries.
        runs->loadSettings = [] {
            GenerationSettings settings;
            settings.openAIKey = "sk-test";
            settings.provider = MeshProvider::meshy;
            settings.meshyKey = "mk";
            return settings;
        };
    }
    /// Starts a run from the photo and handles everything until it has ended (revealed or failed).
    void generate() {
        // A run counts as ended when its latest caption no longer shimmers. The caption list must
        // be empty beforehand, or the last caption of an earlier run would end the wait at once.
        // That is why the looping tests take a new host or clear the list.
        runs->startGeneration({photo});
        ASSERT_TRUE(queue->pumpUntil([&] {
            const auto& c = host->captions;
            return !c.empty() && !c.back().shimmer;
        }));
    }
    // Counts from the server's start, so a test with several runs compares the counts before and
    // after each. The path must match exactly: "/v1/orders" doesn't count an order's status or
    // generate requests.
    std::size_t requestsTo(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.method == method && r.path == path;
        return n;
    }
    // Reads the store rather than the host's figure, to show what the next start would find. An
    // empty result means the figure has no record at all, which is different from a record without
    // a pending order.
    std::optional<NodletRecord> storedRecord() const {
        for (const auto& r : NodletStore::all())
            if (r.id == host->figure.id) return r;
        return std::nullopt;
    }
};

} // namespace

TEST_F(Runs, OwnKeysMakeAMeshyModelThatIsRevealed) {
    // The image service gets a server apart from the fixture's, so the first request of each one
    // shows which key was sent where.
    FakeServer images;
    test::serveImageEdits(images, toy);
    // Two status answers, 45 and then success, lead to the 45% and 100% captions below. The 0%
    // comes from neither of them.
    test::serveMeshy(server, {R"({"status":"IN_PROGRESS","progress":45})", test::meshySucceeded(100)},
                     test::squareGlb());
    test::InstallationOverride installation{test::writeInstallation(
        dir.file("services.json"), images.baseUrl(), server.baseUrl() + "/", server.baseUrl())};
    useOwnKeysWithMeshy();

    generate();
    EXPECT_EQ(host->captionTexts(),
              (std::vector<std::string>{"Studying your photos…", "Studying your photos…",
                                        "Painting your face…", "Sculpting in 3D… 0%", "Sculpting in 3D… 45%",
                                        "Sculpting in 3D… 100%", "Adding the spring…", "Hello, you."}));
    ASSERT_TRUE(host->revealed);
    EXPECT_FALSE(host->revealed->alphaMask()); // a model file, not a flat figure
    EXPECT_EQ(host->currentPhase, FigurePhase::personal);
    ASSERT_TRUE(host->figure.modelPath);
    EXPECT_EQ(fs::path(*host->figure.modelPath).filename(), "nodlet.glb");
    EXPECT_EQ(images.requests().at(0).header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer mk");
}

TEST_F(Runs, ADroppedPhotoLastsAsLongAsItsRunAndGoesAfterIt) {
    FakeServer images;
    test::serveImageEdits(images, toy);
    test::serveMeshy(server, {test::meshySucceeded(100)}, test::squareGlb());
    test::InstallationOverride installation{test::writeInstallation(
        dir.file("services.json"), images.baseUrl(), server.baseUrl() + "/", server.baseUrl())};
    useOwnKeysWithMeshy();
    // Image data dropped on the intake lands in the drop folder; the run starts from the intake's slots.
    const auto folder = PhotoDrop::folder();
    ASSERT_TRUE(folder);
    const std::string dropped = *folder + "/" + Text::newUuid() + ".jpg";
    // A copy, because the run is expected to delete the dropped file while the fixture's own photo
    // has to stay.
    fs::copy_file(photo, dropped);
    host->model.setPhoto(0, dropped);
    runs->startGeneration(host->model.filled());
    ASSERT_TRUE(queue->pumpUntil([&] {
        const auto& c = host->captions;
        return !c.empty() && !c.back().shimmer;
    }));
    EXPECT_TRUE(host->revealed) << host->captionTexts().back();
    // The removal may come after the final caption, which is where the wait above stops, so the
    // queue is pumped further. That the figure was revealed shows the file was there for as long
    // as the run needed it.
    EXPECT_TRUE(queue->pumpUntil([&] { return !fs::exists(dropped); }));
}

TEST_F(Runs, ANewPaidOrderGoesThroughCheckoutToItsReveal) {
    orderServer();
    // The two generating answers differ only in their stage, so it is the stage that moves the
    // caption from painting the face to adding the spring. Only the last answer names a file to
    // download.
    acceptNewOrders({{"awaiting_payment"},
                     {"paid"},
                     {"generating", 1, {}, "painting"},
                     {"generating", 1, {}, "finishing"},
                     {"complete", 1, {"toy.png"}}});
    generate();

    EXPECT_EQ(opened, std::vector<std::string>{checkoutPage});
    EXPECT_EQ(host->captionTexts(),
              (std::vector<std::string>{"Studying your photos…", "Waiting for payment…",
                                        "Studying your photos…", "Painting your face…", "Adding the spring…",
                                        "Adding the spring…", "Hello, you."}));
    ASSERT_TRUE(host->revealed);
    EXPECT_TRUE(host->revealed->alphaMask()); // the downloaded figure became a relief
    ASSERT_TRUE(host->figure.modelPath);
    // For a downloaded flat figure modelPath names a folder with the picture in it, whereas the
    // Meshy run ends with the path of nodlet.glb itself.
    EXPECT_TRUE(fs::exists(*host->figure.modelPath + "/front.png"));
    EXPECT_EQ(host->figure.pendingOrder, std::nullopt);
    // The test never saves the figure, so a record found here was written in the course of the
    // run. Without this check the next line could read an empty optional.
    ASSERT_TRUE(storedRecord());
    EXPECT_EQ(storedRecord()->pendingOrder, std::nullopt);
    EXPECT_EQ(secrets->itemCount(), 0u); // the finished order's token is gone from the keyring
}

// The order is paid for and its result is on disk: if the figure can't show it, the next click must fetch
// the result again, not start (and charge) a new order.
TEST_F(Runs, APaidResultThatFailsToLoadKeepsItsOrderForTheNextRun) {
    orderServer();
    serveResult(storedId);
    host->figure.pendingOrder = stored();
    NodletStore::save(host->figure);
    // The order is complete at the first question, so the run goes on to the download without a
    // checkout or an upload.
    server.onSequence("GET", "/v1/orders/" + storedId,
                      statusReplies(storedId, {{"complete", 1, {"toy.png"}}}));
    host->buildRigs = false;

    runs->startGeneration({photo});
    // generate() would not do here: with buildRigs off the run can't end before the completion is
    // called below. Waiting for the load stops the test at the point where the result is saved but
    // not shown.
    ASSERT_TRUE(queue->pumpUntil([&] { return !host->loads.empty(); }));
    EXPECT_EQ(host->figure.pendingOrder, stored()); // saved, not yet shown
    host->loads.back().completion(std::make_exception_ptr(std::runtime_error("The model file is damaged.")));

    EXPECT_EQ(host->captions.back().text, "Couldn’t make it. Click to try again.");
    EXPECT_EQ(host->figure.pendingOrder, stored());
    EXPECT_EQ(storedRecord()->pendingOrder, stored());
    // No order was created, neither by the resumed run nor by its failure.
    EXPECT_EQ(requestsTo("POST", "/v1/orders"), 0u);
}

TEST_F(Runs, TheUploadIsSkippedOnceTheServerGenerates) {
    orderServer();
    serveResult(storedId);
    // Until the server generates, it still needs the photo: "ready" and "paid" upload once. In the
    // other two states it already has what it needs, and a second upload would be one too many.
    const struct {
        const char* status;
        bool uploads;
    } cases[] = {{"ready", true}, {"paid", true}, {"generating", false}, {"complete", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        host = std::make_unique<test::RecordingHost>(queue);
        host->buildRigs = true;
        runs = std::make_unique<GenerationRun>(*host, queue);
        runs->chime = [] {};
        runs->clock = &clock;
        host->figure.pendingOrder = stored();
        NodletStore::save(host->figure);
        // The second answer lets the rows that don't start complete reach their reveal. The first
        // one names the file as well, because in the last row it is already the final answer.
        server.onSequence(
            "GET", "/v1/orders/" + storedId,
            statusReplies(storedId, {{c.status, 1, {"toy.png"}}, {"complete", 1, {"toy.png"}}}));
        // The same server serves all rows and keeps its request log, so the uploads of earlier
        // rows have to be subtracted.
        const auto uploads = requestsTo("POST", "/v1/orders/" + storedId + "/generate");

        generate();
        EXPECT_EQ(host->captions.back().text, "Hello, you.");
        EXPECT_EQ(requestsTo("POST", "/v1/orders/" + storedId + "/generate") - uploads, c.uploads ? 1u : 0u);
        EXPECT_EQ(requestsTo("POST", "/v1/orders"), 0u);
        EXPECT_EQ(host->figure.pendingOrder, std::nullopt);
        EXPECT_EQ(storedRecord()->pendingOrder, std::nullopt);
    }
}

TEST_F(Runs, OnlyAPromoThatMayBeUsedStartsANewOrder) {
    orderServer();
    // Both the new order and the stored one expire at once, so both rows end with the same
    // caption. Only the requests tell which of the two orders the run followed.
    acceptNewOrders({{"expired"}});
    server.onSequence("GET", "/v1/orders/" + storedId, statusReplies(storedId, {{"expired"}}));
    const struct {
        const char* name;
        bool canUsePromo;
        bool newOrder;
    } cases[] = {{"promo allowed", true, true}, {"promo not allowed", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set again for each row, because the expiry at the end of the first run clears
        // it.
        host->figure.pendingOrder = stored();
        // Both rows hold the same promo and differ only in whether it may be used. Allowed, the
        // run sends one creation request and never asks about the stored order; not allowed, it
        // creates nothing and asks about the stored order once.
        host->model.setCanUsePromo(c.canUsePromo);
        host->model.setPromo(NodletAPI::Promo{"SPRING", 20, "$7"});
        const auto created = requestsTo("POST", "/v1/orders");
        const auto resumed = requestsTo("GET", "/v1/orders/" + storedId);

        generate();
        EXPECT_EQ(host->captions.back(),
                  (test::ShownCaption{"Checkout ended. You can try again.", false, 4, 0}));
        EXPECT_EQ(requestsTo("POST", "/v1/orders") - created, c.newOrder ? 1u : 0u);
        EXPECT_EQ(requestsTo("GET", "/v1/orders/" + storedId) - resumed, c.newOrder ? 0u : 1u);
        if (c.newOrder) {
            // front() is the first request the server ever received. That is this row's creation
            // request only as long as the promo row stays first in the table.
            EXPECT_EQ(nlohmann::json::parse(server.requests().front().body)["promo"], "SPRING");
        }
        EXPECT_EQ(host->figure.pendingOrder, std::nullopt); // an expired order is over
        // The host is reused here, and generate() would take the old final caption for the end of
        // the next run.
        host->captions.clear();
    }
}

TEST_F(Runs, APendingOrderIsStoredUnlessTheFigureIsEphemeral) {
    orderServer();
    server.on("POST", "/v1/orders", [](const test::RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        // The order is accepted, so creationPending becomes false, but no checkout address comes
        // back. The run then fails on the status request, which leaves an accepted order of
        // unknown state: the kind that must not be lost.
        return FakeReply(200, nlohmann::json{{"orderId", body["orderId"]}, {"token", body["token"]}}.dump());
    });
    // No status route: every status request fails, so the run ends with its order still open.
    for (const bool ephemeral : {false, true}) {
        SCOPED_TRACE(ephemeral ? "ephemeral" : "stored");
        host = std::make_unique<test::RecordingHost>(queue);
        host->isEphemeral = ephemeral;
        runs = std::make_unique<GenerationRun>(*host, queue);
        runs->clock = &clock;
        // The ephemeral figure is not saved here, so a record of it found below could only have
        // been written by the run.
        if (!ephemeral) NodletStore::save(host->figure);

        generate();
        EXPECT_EQ(host->captions.back().text, "Couldn’t make it. Click to try again.");
        ASSERT_TRUE(host->figure.pendingOrder);
        EXPECT_EQ(host->figure.pendingOrder->creationPending, false);
        const auto saved = storedRecord();
        EXPECT_EQ(saved.has_value(), !ephemeral);
        if (saved) {
            EXPECT_EQ(saved->pendingOrder, host->figure.pendingOrder);
        }
        // The token is looked up under the account made from the order's id. An ephemeral figure
        // keeps its order in memory only, so its token must not stay behind in the keyring either.
        EXPECT_EQ(secrets->peek("NodletKeychain", PaidOrder::tokenAccount(host->figure.pendingOrder->orderId))
                      .has_value(),
                  !ephemeral);
    }
}

TEST_F(Runs, ADeclinedPhotoKeepsTheOrderOnlyWhenTheNextTryIsIncluded) {
    orderServer();
    serveResult(storedId);
    for (const int attemptsLeft : {1, 0}) {
        SCOPED_TRACE(attemptsLeft);
        host = std::make_unique<test::RecordingHost>(queue);
        runs = std::make_unique<GenerationRun>(*host, queue);
        runs->clock = &clock;
        host->figure.pendingOrder = stored();
        NodletStore::save(host->figure);
        // The nullopt fills the place of the stage, so that "photo_flagged" lands in the reason.
        // The order starts as "paid" so that the photo is uploaded before it is declined.
        server.onSequence(
            "GET", "/v1/orders/" + storedId,
            statusReplies(storedId, {{"paid"}, {"failed", attemptsLeft, {}, std::nullopt, "photo_flagged"}}));

        generate();
        EXPECT_EQ(host->captions.back().text, "Let’s try another photo");
        const std::string notice = GenerationRun::declinedPhotoNotice;
        EXPECT_EQ(host->model.notice(), attemptsLeft ? notice + " Your next try is included." : notice);
        // With one attempt left the order stays, in memory and in the store, and the next run can
        // use it. With 0 left both must drop it, and the notice must not promise an included try.
        const std::optional<PaidOrder> after = attemptsLeft ? std::optional(stored()) : std::nullopt;
        EXPECT_EQ(host->figure.pendingOrder, after);
        EXPECT_EQ(storedRecord()->pendingOrder, after);
    }
}

TEST_F(Runs, QuittingDuringARunEndsItAndKeepsThePendingOrder) {
    orderServer();
    serveResult(storedId);
    // A fixed answer instead of a sequence: the order stays unpaid however often the run asks.
    server.on("GET", "/v1/orders/" + storedId, statusReplies(storedId, {{"awaiting_payment"}}).front());
    host->figure.pendingOrder = stored();
    NodletStore::save(host->figure);
    runs->clock = &Clock::real(); // a real 2 s pause between payment polls

    // Waiting for the payment: the program quits.
    runs->startGeneration({photo});
    // The opened checkout is the sign that the run has reached its wait for the payment.
    ASSERT_TRUE(queue->pumpUntil([&] { return !opened.empty(); }));
    // Destroying the run stands for quitting. It has to return although the payment never comes,
    // and the drain after it handles whatever was still queued. Neither may add a failure caption
    // or touch the stored order.
    runs.reset();
    queue->drain();
    EXPECT_EQ(host->captions.back().text, "Waiting for payment…");
    EXPECT_EQ(storedRecord()->pendingOrder, stored());

    // Storing a new order that the main thread never gets to: quitting still ends the run.
    acceptNewOrders({{"awaiting_payment"}});
    host = std::make_unique<test::RecordingHost>(queue);
    runs = std::make_unique<GenerationRun>(*host, queue);
    // Taken before the start, so that a higher count means the run has handed something to the
    // main thread. Pumping the queue would carry that work out, which is why the loop below only
    // sleeps and looks at the count.
    const auto posted = queue->posted();
    runs->startGeneration({photo});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue->posted() == posted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the queue is not drained meanwhile
    // Tells a run that posted its work from a loop that merely reached its 30 seconds.
    ASSERT_GT(queue->posted(), posted);
    runs.reset();
    // The work is handled only now, after the run has gone, and must not put an order on the
    // figure any more.
    queue->drain();
    EXPECT_EQ(host->figure.pendingOrder, std::nullopt);
    // An order is stored before it is sent. One that never got stored must not reach the server,
    // where it could be paid for without the figure knowing of it.
    EXPECT_EQ(requestsTo("POST", "/v1/orders"), 0u);
}
