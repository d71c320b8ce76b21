/*
 * Drives the Meshy mesh generator through create, poll and download against a loopback server,
 * with its pauses in virtual time. A test first scripts the server's replies, then runs the
 * generator through the fixture, and last compares the result or the failure text with the
 * recorded requests, progress reports and slept time. The script has to stand before the generator
 * runs. Requests, reports and slept time add up within one test.
 */
#include "pipeline/MeshyMeshGenerator.hpp"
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

const Bytes png{0x89, 'P', 'N', 'G', 4, 5, 6};
// Starts with the GLB magic but is shorter than a GLB header, so getting it back shows that the
// generator returns the bytes without opening them.
const Bytes model{'g', 'l', 'T', 'F', 7, 7};

struct Meshy : ::testing::Test {
    FakeServer server{300};
    VirtualClock clock;
    Reports reports;

    std::string base() const { return server.baseUrl() + MeshyMeshGenerator::taskPath; }
    // Builds a new generator for each call, so only the server, the clock and the reports carry
    // over between calls.
    Bytes generate() {
        const MeshyMeshGenerator meshy("mk-1", base(), clock);
        return meshy.generateGLB(png, [this](std::optional<double> p) { reports.push_back(p); });
    }
    // When nothing is thrown, the fixed text comes back, so a comparison with an expected message
    // fails readably.
    std::string failure() {
        try {
            generate();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // Counts only the task's own path; the create request has the shorter path and is left out.
    std::size_t polls() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == "/openapi/v1/image-to-3d/task-1";
        return n;
    }
};

} // namespace

TEST_F(Meshy, CreatesATaskPollsItEveryFourSecondsAndDownloadsInTheSamePoll) {
    test::serveMeshy(
        server,
        {R"({"status":"PENDING"})", R"({"status":"IN_PROGRESS","progress":45})", test::meshySucceeded(100)},
        model);
    EXPECT_EQ(generate(), model);
    // The PENDING reply has no progress and so adds no report; 45 percent becomes 0.45.
    EXPECT_EQ(reports, (Reports{0.45, 1.0}));
    // There are as many pauses as polls, 3 x 4 s = 12 s, although the third poll already ends the
    // work: the pause comes before each poll.
    EXPECT_EQ(clock.sleepCount(), 3);
    EXPECT_EQ(clock.totalSlept(), std::chrono::duration_cast<Clock::Duration>(12s));

    const auto requests = server.requests();
    // One create, three polls and one download.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /openapi/v1/image-to-3d");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer mk-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              nlohmann::json({{"image_url", MeshServices::pngDataUrl(png)},
                              {"should_texture", true},
                              {"enable_pbr", true},
                              {"should_remesh", true}}));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /openapi/v1/image-to-3d/task-1");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer mk-1");
    }
    EXPECT_EQ(requests[4].path, "/files/model.glb");
    // The model's address comes out of the reply, and the key is not sent along to it.
    EXPECT_FALSE(requests[4].hasHeader("Authorization"));
}

TEST_F(Meshy, ProgressCountsOnlyAsANumber) {
    // The text "45" gives no report but is no error either. The second reply has no status, which
    // keeps the polling going, and its 12.5 becomes 0.125.
    test::serveMeshy(
        server,
        {R"({"status":"IN_PROGRESS","progress":"45"})", R"({"progress":12.5})", test::meshySucceeded(100)},
        model);
    EXPECT_EQ(generate(), model);
    EXPECT_EQ(reports, (Reports{0.125, 1.0}));
}

TEST_F(Meshy, EndedTasksFailWithTheirMessageOrUnknown) {
    // A message that is not text, or a task_error that is not an object, falls back to "unknown"
    // and does not raise a decoding error.
    const struct {
        const char* poll;
        const char* text;
    } cases[] = {
        {R"({"status":"EXPIRED"})", "3D generation failed: unknown"},
        {R"({"status":"FAILED","task_error":{"message":"Image has no object"}})",
         "3D generation failed: Image has no object"},
        {R"({"status":"CANCELED","task_error":{"message":5}})", "3D generation failed: unknown"},
        {R"({"status":"FAILED","task_error":"x"})", "3D generation failed: unknown"},
    };
    for (const auto& c : cases) {
        test::serveMeshy(server, {c.poll}, model);
        EXPECT_EQ(failure(), c.text) << c.poll;
    }
}

TEST_F(Meshy, ASucceededTaskWithoutAGlbEntryHasNoModelEvenWithAGlbAddressElsewhere) {
    // The thumbnail ends in .glb but is not taken: only the glb entry of model_urls counts.
    const std::string poll =
        R"({"status":"SUCCEEDED","model_urls":{"fbx":"https://x.example/m.fbx"},"thumbnail":"https://x.example/m.glb"})";
    test::serveMeshy(server, {poll}, model);
    // The failure quotes the reply as dumped again from parsed JSON, so the expected text is built
    // the same way.
    EXPECT_EQ(failure(), "No GLB in provider response: " + nlohmann::json::parse(poll).dump());
    test::serveMeshy(server, {R"({"status":"SUCCEEDED","model_urls":["x"]})"}, model);
    EXPECT_EQ(failure().rfind("No GLB in provider response: ", 0), 0u);
}

TEST_F(Meshy, ATaskThatNeverSettlesTimesOutAfter225Polls) {
    test::serveMeshy(server, {R"({"status":"IN_PROGRESS"})"}, model);
    EXPECT_EQ(failure(), "3D generation timed out.");
    // 225 polls with 4 s before each make the 900 s checked below.
    EXPECT_EQ(polls(), 225u);
    EXPECT_EQ(clock.totalSlept(), std::chrono::duration_cast<Clock::Duration>(900s));
}

TEST_F(Meshy, RefusalsOfTheServiceAreMeshyErrors) {
    server.on("POST", "/openapi/v1/image-to-3d", FakeReply(401, R"({"message":"Invalid API key"})"));
    EXPECT_EQ(failure(), R"(Meshy error 401: {"message":"Invalid API key"})");
    // A 200 is not enough: the result has to be text to serve as a task id. Neither this reply nor
    // the 401 leads to a poll, which the count at the end relies on.
    server.on("POST", "/openapi/v1/image-to-3d", FakeReply(200, R"({"result":12})"));
    EXPECT_EQ(failure(), R"(3D generation failed: unexpected create response {"result":12})");

    test::serveMeshy(server, {R"({"status":"IN_PROGRESS"})"}, model);
    // Has to come after serveMeshy, since it replaces the poll route set there.
    server.on("GET", "/openapi/v1/image-to-3d/task-1", FakeReply(500, "oops", "text/plain"));
    EXPECT_EQ(failure(), "Meshy error 500: oops");
    EXPECT_EQ(polls(), 1u) << "nothing is retried";
}

TEST_F(Meshy, AModelAddressThatIsNoWebAddressIsNeverFetched) {
    test::serveMeshy(server, {R"({"status":"SUCCEEDED","model_urls":{"glb":"file:///etc/passwd"}})"}, model);
    // With a glb entry that is refused, the failure quotes the address alone and not the whole
    // reply.
    EXPECT_EQ(failure(), "No GLB in provider response: file:///etc/passwd");
}
