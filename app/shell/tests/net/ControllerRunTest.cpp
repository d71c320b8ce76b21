// A figure's generation end to end through its controller: the create button's photos against loopback
// services to the revealed new figure with its greeting, with the own keys and a Meshy model, and with
// a paid order through checkout; and a figure closed during its run.
#include "platform/Clock.hpp"
#include "scene/NodletRig.hpp"
#include "shell/GenerationRun.hpp"
#include "shell/tests/unit/ControllerFixture.hpp"
#include "state/NodletStore.hpp"
#include "support/FakeServer.hpp"
#include "support/FigureFixture.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ServiceFakes.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;
namespace fs = std::filesystem;

namespace {

// Its host has to equal the checkoutHost that the paid test writes into installation.json. The
// order replies carry this address, and the test expects to find it in `opened`.
const std::string checkoutPage = "https://pay.example.test/c/pay/cs_1";

// One picture serves both routes to a figure: the image edits return it in the own-key test, and
// the paid order offers it as toy.png.
std::vector<std::uint8_t> figurePng() {
    test::FigureOptions figure;
    figure.background = test::lightGreyBackground();
    figure.width = 256;
    figure.height = 384;
    return test::makeFigure(figure).png();
}

// Copies by iterator range, so the zero bytes inside a PNG stay in the reply body instead of
// ending it as they would in a C string.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Drives a real controller with its run's outside contacts replaced. Members are initialised in
// the order they are declared, so `dir` must stay above `photo`, whose initialiser writes a file
// into it. The run keeps a pointer to `clock` and a callback into `opened`, which is why the
// destructor lets go of the figure before any member is destroyed.
struct ControllerRuns : test::ControllerTest {
    test::TempDir dir;
    test::ScopedMemorySecretStore secrets;
    FakeServer server{400};
    VirtualClock clock;
    std::vector<std::string> opened;
    std::string photo = dir.write("photos/me.jpg", test::makeFigure({}).jpeg(85));
    const std::vector<std::uint8_t> toy = figurePng();
    std::shared_ptr<NodletController> figure = loaded();
    double frameTime = 0;

    ControllerRuns() {
        GenerationRun& runs = figure->runs();
        // The pipeline's pauses pass in virtual time, so polling a service doesn't slow the test
        // down.
        runs.clock = &clock;
        runs.chime = [] {};
        // Records the address instead of opening a browser. The answer true lets the run go on to
        // wait for the payment.
        runs.openCheckout = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
    }
    ~ControllerRuns() override {
        // Comes first because the run still points at the clock and at this fixture. The
        // environment variable is cleared for all tests, including those that never set it, since
        // it belongs to the process and would carry over into the next test.
        figure.reset();
        ::unsetenv("NODLET_API_BASE");
    }

    /// The user fills the intake and presses Create; the figure's frames are drawn (as the view would)
    /// and its work handled until `done`.
    bool create(const std::function<bool()>& done) {
        figure->openIntake({photo});
        IntakeModel& model = figure->intake().model();
        // Passes on what the intake itself holds, not `photo` directly, so a photo that openIntake
        // failed to take in would be missing from the run.
        model.onCreate(model.filled());
        // The limit is in real time because the virtual clock says nothing about how long loopback
        // traffic takes. A run that gets stuck returns false after 60 seconds and fails the
        // caller's ASSERT_TRUE instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            desktop->finishWork();
            // The stage takes an absolute time and the desktop a step, so the two advance
            // together: after three rounds the stage is at 3/60 s and the desktop has received
            // three steps of 1/60 s. As a member, the time goes on rising if create() is called
            // again.
            frameTime += 1.0 / 60;
            figure->stage()->updateAtTime(frameTime);
            desktop->advance(1.0 / 60);
        }
        return true;
    }
    // Checks the visibility too, as the text alone doesn't prove that the caption is being shown.
    bool greeted() const { return figure->caption().text() == "Hello, you." && figure->caption().visible(); }
    // Reads the store, not the controller's own record, so the tests can compare the two. It is
    // nullopt when the store has no record with this id.
    std::optional<NodletRecord> storedFigure() const { return storedRecord(figure->record().id); }
};

} // namespace

TEST_F(ControllerRuns, OwnKeysRevealAMeshyModel) {
    // The images get a server of their own, apart from the one that plays Meshy.
    FakeServer images;
    test::serveImageEdits(images, toy);
    // The first status answer is still in progress, so the run has to poll again before it gets
    // its model.
    test::serveMeshy(server, {R"({"status":"IN_PROGRESS","progress":45})", test::meshySucceeded(100)},
                     test::squareGlb());
    // Must exist before create() starts the run and stay in scope until it ends, because it
    // directs the run to the two loopback servers.
    test::InstallationOverride installation{test::writeInstallation(
        dir.file("services.json"), images.baseUrl(), server.baseUrl() + "/", server.baseUrl())};
    // The keys come from this function, so the test depends on no stored settings.
    figure->runs().loadSettings = [] {
        GenerationSettings settings;
        settings.openAIKey = "sk-test";
        settings.provider = MeshProvider::meshy;
        settings.meshyKey = "mk";
        return settings;
    };

    ASSERT_TRUE(create([&] { return greeted(); }));
    EXPECT_EQ(figure->phase(), NodletController::Phase::personal);
    EXPECT_EQ(figure->lastError(), std::nullopt);
    ASSERT_TRUE(figure->record().modelPath);
    // Here modelPath names the model file itself; for the paid figure below it names a folder with
    // front.png in it.
    EXPECT_EQ(fs::path(*figure->record().modelPath).filename(), "nodlet.glb");
    EXPECT_EQ(storedFigure()->modelPath, figure->record().modelPath);
    ASSERT_TRUE(figure->stage()->rig());
    // No alpha mask means that a mesh was loaded, not a relief cut from a flat picture.
    EXPECT_FALSE(figure->stage()->rig()->alphaMask());
    EXPECT_FALSE(figure->intakeOpen());
    // After the reveal the intake is closed and also emptied, so the used photos aren't offered
    // again.
    EXPECT_EQ(figure->intake().model().filled(), std::vector<std::string>{});
}

TEST_F(ControllerRuns, APaidOrderGoesThroughCheckoutToItsReveal) {
    ::setenv("NODLET_API_BASE", (server.baseUrl() + "/").c_str(), 1);
    test::InstallationOverride installation{dir.write(
        "installation.json",
        std::string(R"({"checkoutHost":"pay.example.test","supportContact":"help@example.test"})"))};
    server.on("GET", "/v1/config", FakeReply(200, R"({"price":"$9","paywallEnabled":true})"));
    // The client chooses the order id, so the routes that contain it can only be registered here,
    // once the request has arrived.
    server.on("POST", "/v1/orders", [this](const test::RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        const std::string id = body["orderId"];
        std::vector<FakeReply> states;
        // One entry for each step of the order. Only the first carries a checkout address and only
        // the last names a file, so the run can't download anything before the order is complete.
        for (const auto& [status, files] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"awaiting_payment", nlohmann::json::array()},
                 {"paid", nlohmann::json::array()},
                 {"generating", nlohmann::json::array()},
                 {"complete", {"toy.png"}}}) {
            nlohmann::json state = {{"id", id}, {"status", status}, {"attemptsLeft", 1}, {"files", files}};
            if (status == "awaiting_payment") state["checkoutUrl"] = checkoutPage;
            states.emplace_back(200, state.dump());
        }
        // Registered before the creation reply is returned, so the client's first status request
        // already finds its route.
        server.onSequence("GET", "/v1/orders/" + id, states);
        server.on("POST", "/v1/orders/" + id + "/generate", FakeReply(200, "{}"));
        server.on("GET", "/v1/orders/" + id + "/files/toy.png", FakeReply(200, text(toy), "image/png"));
        return FakeReply(
            200,
            nlohmann::json{{"orderId", id}, {"token", body["token"]}, {"checkoutUrl", checkoutPage}}.dump());
    });

    ASSERT_TRUE(create([&] { return greeted(); }));
    // Exactly one entry: the checkout page is opened once in the whole run.
    EXPECT_EQ(opened, std::vector<std::string>{checkoutPage});
    EXPECT_EQ(figure->phase(), NodletController::Phase::personal);
    ASSERT_TRUE(figure->record().modelPath);
    EXPECT_TRUE(fs::exists(*figure->record().modelPath + "/front.png"));
    ASSERT_TRUE(figure->stage()->rig());
    EXPECT_TRUE(figure->stage()->rig()->alphaMask()); // the downloaded figure, as a relief
    EXPECT_EQ(figure->record().pendingOrder, std::nullopt);
    // The order must be gone from the stored record as well as from memory, or a later start would
    // find it still open.
    EXPECT_EQ(storedFigure()->pendingOrder, std::nullopt);
    EXPECT_EQ(storedFigure()->modelPath, figure->record().modelPath);
}

TEST_F(ControllerRuns, AFigureClosedDuringItsRunStaysAsItWas) {
    figure->runs().loadSettings = [] {
        GenerationSettings settings;
        settings.openAIKey = "sk-test";
        return settings;
    };
    // The image service never answers before the figure is closed.
    FakeServer images;
    FakeReply slow(200, "{}");
    // The delay holds the run inside its image request, so closing the figure falls in the middle
    // of the run.
    slow.delay = std::chrono::seconds(30);
    images.on("POST", "/v1/images/edits", slow);
    test::InstallationOverride installation{test::writeInstallation(
        dir.file("services.json"), images.baseUrl(), server.baseUrl() + "/", server.baseUrl())};

    // A request at the image server proves that the run is under way; closing any earlier would
    // test a run that had hardly begun.
    ASSERT_TRUE(create([&] { return images.requestCount() > 0; }));
    // Kept so that the check below can tell whether the very same rig is still on the stage, not
    // merely a similar one.
    const auto rig = figure->stage()->rig();
    figure->close();
    // Thirty steps of 0.1 s give the desktop 3 s in which anything still queued by the run could
    // take effect. The checks after the loop would then see it.
    for (int i = 0; i < 30; ++i) {
        desktop->finishWork();
        desktop->advance(0.1);
    }
    EXPECT_EQ(storedFigure(), std::nullopt); // close() removed it, and nothing wrote it back
    EXPECT_EQ(figure->stage()->rig(), rig);
    EXPECT_EQ(figure->lastError(), std::nullopt);
    EXPECT_FALSE(figure->caption().visible());
}
