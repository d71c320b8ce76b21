/*
 * Runs FalMeshGenerator against a local fake server and checks the whole exchange: submission,
 * status polls, result and model download. A virtual clock stands in for the pauses, so waits of
 * minutes are counted instead of slept. The fixture gathers the progress reports and turns
 * failures into text, and the tests compare these with the requests the server recorded. Several
 * tests guard where the key may be sent.
 */
#include "pipeline/FalMeshGenerator.hpp"
#include "support/FakeServer.hpp"
#include "support/ServiceFakes.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<std::optional<double>>;

// Neither has to be a real picture or model: the tests only compare the bytes that went in and
// came out.
const Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
const Bytes model{'g', 'l', 'T', 'F', 9, 9};

// Server, clock and reports are new for each test but shared by repeated generate() calls within
// one, so reports and request counts add up there.
struct Fal : ::testing::Test {
    FakeServer server{400};
    VirtualClock clock;
    Reports reports;

    FalMeshGenerator generator(const std::string& modelID = "fal-ai/trellis") {
        return FalMeshGenerator("fk-123", modelID, server.baseUrl() + "/", "fal test queue", clock);
    }
    Bytes generate(const std::string& modelID = "fal-ai/trellis") {
        return generator(modelID).generateGLB(png, [this](std::optional<double> p) { reports.push_back(p); });
    }
    // Gives the exception's text, or a marker that no expected message equals, so a run that
    // wrongly succeeds fails the comparison.
    std::string failure(const std::string& modelID = "fal-ai/trellis") {
        try {
            generate(modelID);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // Lists the requests in the order they arrived, as "GET /path", so one comparison checks both
    // their number and their sequence.
    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& r : server.requests())
            result.push_back(r.method + " " + r.path);
        return result;
    }
};

} // namespace

TEST_F(Fal, ImmediateCompletionTakesFourRequestsAndOnePause) {
    test::serveFal(server, "fal-ai/trellis", {R"({"status":"COMPLETED"})"}, model);
    EXPECT_EQ(generate(), model);
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /fal-ai/trellis", "GET /requests/1/status",
                                                 "GET /requests/1", "GET /files/model.glb"}));
    // The first status request waits 3 s after the submission's reply.
    EXPECT_EQ(clock.sleepCount(), 1);
    EXPECT_EQ(clock.totalSlept(), std::chrono::duration_cast<Clock::Duration>(3s));
    // A job that is complete at the first poll reports 1.0 and nothing before it.
    EXPECT_EQ(reports, Reports{1.0});

    const auto requests = server.requests();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].header("Authorization"), "Key fk-123") << i;
    }
    EXPECT_FALSE(requests[3].hasHeader("Authorization")); // the model address is fetched without the key
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body.size(), 2u);
    // The picture travels inside the body as a data URL, under two keys with the same value.
    EXPECT_EQ(body["image_url"], MeshServices::pngDataUrl(png));
    EXPECT_EQ(body["input_image_url"], body["image_url"]);
}

TEST_F(Fal, ReportsZeroWhileQueuedNoneWhileRunningAndOneBeforeTheDownload) {
    test::serveFal(server, "fal-ai/trellis",
                   {R"({"status":"IN_QUEUE"})", R"({"status":"IN_QUEUE"})", R"({"status":"IN_PROGRESS"})",
                    R"({"status":"COMPLETED"})"},
                   model);
    EXPECT_EQ(generate(), model);
    EXPECT_EQ(reports, (Reports{0.0, 0.0, std::nullopt, 1.0}));
    // One pause goes before each of the four status requests, the first included.
    EXPECT_EQ(clock.sleepCount(), 4);
}

// A status that is a number, is missing, or sits in a reply that is an array counts as not
// finished yet, not as a failure. With a pause of 3 s before each poll, 300 polls make up the 900
// s checked below.
TEST_F(Fal, AStatusThatIsNoTextPollsOnUntilTheDeadlineAfter300Polls) {
    for (const char* status : {R"({"status":7})", R"({"queue_position":3})", R"([])"}) {
        SCOPED_TRACE(status);
        // A server and clock of its own for each case, so that the counts start from zero.
        FakeServer fresh(400);
        test::serveFal(fresh, "m", {status}, model);
        VirtualClock virtualTime;
        const FalMeshGenerator fal("fk", "m", fresh.baseUrl() + "/", "fal", virtualTime);
        try {
            fal.generateGLB(png, [](std::optional<double>) {});
            ADD_FAILURE() << "no time-out";
        } catch (const MeshGenFailure& f) {
            EXPECT_EQ(f.kind(), MeshGenFailure::Kind::timeout);
            EXPECT_STREQ(f.what(), "3D generation timed out.");
        }
        EXPECT_EQ(fresh.requestCount(), 301u); // the submission and 300 polls
        EXPECT_EQ(virtualTime.totalSlept(), std::chrono::duration_cast<Clock::Duration>(900s));
    }
}

TEST_F(Fal, AnyOtherStatusFailsWithThatStatus) {
    // "completed" is here because the comparison is case-sensitive: only the upper-case word ends
    // the job well.
    for (const char* status : {"FAILED", "completed", "ERROR"}) {
        FakeServer fresh;
        test::serveFal(fresh, "m", {std::string(R"({"status":")") + status + R"("})"}, model);
        const FalMeshGenerator fal("fk", "m", fresh.baseUrl() + "/", "fal", clock);
        try {
            fal.generateGLB(png, [](std::optional<double>) {});
            ADD_FAILURE() << status;
        } catch (const MeshGenFailure& f) {
            EXPECT_EQ(std::string(f.what()), std::string("3D generation failed: ") + status);
        }
        // One submission and one poll: the first unknown status ends the run.
        EXPECT_EQ(fresh.requestCount(), 2u) << "nothing is retried";
    }
}

TEST_F(Fal, FailuresOfTheServiceCarryItsDisplayName) {
    server.on("POST", "/fal-ai/trellis", FakeReply(401, R"({"detail":"Invalid key"})"));
    EXPECT_EQ(failure(), R"(fal test queue error 401: {"detail":"Invalid key"})");
    // A 200 reply that lacks response_url is still a failed submission, and the message quotes the
    // whole reply.
    server.on("POST", "/fal-ai/trellis", FakeReply(200, R"({"status_url":"x"})"));
    EXPECT_EQ(failure(), R"(3D generation failed: unexpected submit response {"status_url":"x"})");
}

TEST_F(Fal, AnEmptyModelPathSubmitsToTheQueueAddressItself) {
    test::serveFal(server, "", {R"({"status":"COMPLETED"})"}, model);
    EXPECT_EQ(generate(""), model);
    EXPECT_EQ(paths().front(), "POST /");
}

TEST_F(Fal, AResultWithoutAModelAddressAndADownloadOtherThan200Fail) {
    test::serveFal(server, "m", {R"({"status":"COMPLETED"})"}, model);
    // Replaces the result route that serveFal has just set, so it must come after that call.
    server.on("GET", "/requests/1", FakeReply(200, R"({"model":"https://x.example/model.obj"})"));
    EXPECT_EQ(failure("m"), R"(No GLB in provider response: {"model":"https://x.example/model.obj"})");
    // 1.0 is reported only once a model address has been found, so this failure leaves no report
    // at all.
    EXPECT_EQ(reports, Reports{});

    test::serveFal(server, "m", {R"({"status":"COMPLETED"})"}, model);
    // 204 is a success status in HTTP but brings no model, so the download accepts nothing but
    // 200.
    server.on("GET", "/files/model.glb", FakeReply(204, ""));
    EXPECT_EQ(failure("m"), "download error 204: " + server.baseUrl() + "/files/model.glb");
}

TEST_F(Fal, PollAddressesOffTheQueuesOriginAreRefusedBeforeTheKeyGoesThere) {
    // The fault guarded: the key went to whatever host the submission's reply named.
    FakeServer other;
    other.on("GET", "/status", FakeReply(200, R"({"status":"COMPLETED"})"));
    other.on("GET", "/result", FakeReply(200, R"({"glb":"http://x.example/m.glb"})"));
    const std::string mine = server.baseUrl() + "/requests/1";
    // Each pair is a status and a result address. The first two show that one foreign address is
    // enough for a refusal, whichever it is. The last keeps host and port but changes the scheme
    // to https, which makes it another origin.
    const std::pair<std::string, std::string> replies[] = {
        {other.baseUrl() + "/status", mine},
        {mine + "/status", other.baseUrl() + "/result"},
        {"file:///etc/passwd", mine},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/requests/1/status", mine},
    };
    for (const auto& [status, response] : replies) {
        SCOPED_TRACE(status + " " + response);
        const nlohmann::json reply = {{"status_url", status}, {"response_url", response}};
        server.on("POST", "/m", FakeReply(200, reply.dump()));
        EXPECT_EQ(failure("m"), "3D generation failed: unexpected submit response " + reply.dump());
    }
    EXPECT_EQ(other.requestCount(), 0u);
    // No pause was begun either, so the refusal comes right after the submission's reply.
    EXPECT_EQ(clock.sleepCount(), 0);
}

// Model files may lie on another host, unlike the poll addresses, because the download carries no
// key.
TEST_F(Fal, AModelOnAnotherHostIsFetchedWithoutTheKey) {
    FakeServer cdn;
    cdn.on("GET", "/m.glb", FakeReply(200, std::string(model.begin(), model.end())));
    test::serveFal(server, "m", {R"({"status":"COMPLETED"})"}, model);
    // The address is found under "glb" as well, here as a plain string.
    server.on("GET", "/requests/1", FakeReply(200, nlohmann::json{{"glb", cdn.baseUrl() + "/m.glb"}}.dump()));
    EXPECT_EQ(generate("m"), model);
    ASSERT_EQ(cdn.requestCount(), 1u);
    EXPECT_FALSE(cdn.requests()[0].hasHeader("Authorization"));
}
