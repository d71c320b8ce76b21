/*
 * Checks the request layer shared by the mesh services, then how both generators react to a stop.
 * Endpoint::json is tested for which statuses count as success, how replies decode, how errors
 * read and where the key may go; MeshServices::download for the addresses and statuses it accepts.
 * The requests go over real HTTP to local fake servers, so what was sent, or never sent, is read
 * from their records. The last test uses the real clock and therefore takes real time.
 */
#include "pipeline/FalMeshGenerator.hpp"
#include "pipeline/MeshGenerator.hpp"
#include "pipeline/MeshyMeshGenerator.hpp"
#include "platform/Http.hpp"
#include "platform/Json.hpp"
#include "support/FakeServer.hpp"
#include "support/ServiceFakes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;
using namespace std::chrono_literals;

namespace {

// Runs the body and gives the text of its exception. A body that throws nothing yields a marker,
// so the comparison in the test fails instead of passing unnoticed.
template <class Body> std::string failureText(Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

} // namespace

TEST(MeshServiceRequest, OnlyStatusesFrom200To299AreSuccess) {
    FakeServer server;
    const MeshServices::Endpoint meshy("Meshy", "Bearer mk", server.baseUrl());
    // (A 1xx status is never a final reply in HTTP/1.1; curl waits past it, so 199 cannot be served.)
    const struct {
        // The values sit on both sides of the upper edge: 299 still succeeds and 300 no longer
        // does.
        int status;
        bool success;
    } cases[] = {{200, true}, {202, true}, {299, true}, {300, false}, {401, false}, {500, false}};
    for (const auto& c : cases) {
        // Sets the same route anew for each case, so one server and one endpoint serve the whole
        // table.
        server.on("GET", "/s", FakeReply(c.status, R"({"ok":1})"));
        if (c.success) {
            EXPECT_EQ(meshy.json("GET", server.baseUrl() + "/s", std::nullopt, {}),
                      nlohmann::json({{"ok", 1}}))
                << c.status;
        } else {
            try {
                meshy.json("GET", server.baseUrl() + "/s", std::nullopt, {});
                ADD_FAILURE() << c.status;
            } catch (const MeshGenFailure& f) {
                EXPECT_EQ(f.kind(), MeshGenFailure::Kind::http);
                EXPECT_EQ(f.status(), c.status);
                // The error text is built from the service's name, the status and the body, so the
                // user can tell which service refused.
                EXPECT_EQ(std::string(f.what()), "Meshy error " + std::to_string(c.status) + R"(: {"ok":1})");
            }
        }
    }
}

TEST(MeshServiceRequest, RepliesDecodeToObjectsArraysToEmptyObjectsAndAnythingElseFails) {
    FakeServer server;
    const MeshServices::Endpoint fal("fal", "Key fk", server.baseUrl() + "/");
    const std::string url = server.baseUrl() + "/r";
    server.on("GET", "/r", FakeReply(200, R"([{"status":"COMPLETED"}])"));
    // The object inside the array is not unwrapped: its status is lost and the caller sees a reply
    // without fields.
    EXPECT_EQ(fal.json("GET", url, std::nullopt, {}), nlohmann::json::object());
    // Valid JSON that is neither object nor array fails just as broken or empty text does.
    for (const char* body : {R"("COMPLETED")", "42", "", "{not json"}) {
        server.on("GET", "/r", FakeReply(200, body));
        EXPECT_THROW(fal.json("GET", url, std::nullopt, {}), Json::DecodingError) << body;
    }
}

TEST(MeshServiceRequest, ErrorBodiesAreCutTo400CharactersAndMadeReadable) {
    FakeServer server;
    const MeshServices::Endpoint fal("fal test queue", "Key fk", server.baseUrl());
    const std::string url = server.baseUrl() + "/r";
    server.on("GET", "/r", FakeReply(500, std::string(500, 'x'), "text/plain"));
    // Of the 500 characters sent, the first 400 are kept, with no mark to show the cut.
    EXPECT_EQ(failureText([&] { fal.json("GET", url, std::nullopt, {}); }),
              "fal test queue error 500: " + std::string(400, 'x'));
    server.on("GET", "/r", FakeReply(502, "bad \xff\xfe gateway", "text/plain"));
    // Neither byte can occur in UTF-8, so each becomes one replacement character and the text
    // around them survives.
    EXPECT_EQ(failureText([&] { fal.json("GET", url, std::nullopt, {}); }),
              "fal test queue error 502: bad \uFFFD\uFFFD gateway");
}

TEST(MeshServiceRequest, SendsTheKeyAndAJsonBodyOnlyWhenThereIsOne) {
    FakeServer server;
    server.on("POST", "/p", FakeReply(200, "{}"));
    server.on("GET", "/g", FakeReply(200, "{}"));
    const MeshServices::Endpoint fal("fal", "Key fk", server.baseUrl());
    // With a body the request declares JSON; the GET below passes none and must then send neither
    // a Content-Type nor any content.
    fal.json("POST", server.baseUrl() + "/p", nlohmann::json{{"image_url", "data:x"}}, {});
    fal.json("GET", server.baseUrl() + "/g", std::nullopt, {});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Key fk");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), nlohmann::json({{"image_url", "data:x"}}));
    EXPECT_EQ(requests[1].header("Authorization"), "Key fk");
    EXPECT_FALSE(requests[1].hasHeader("Content-Type"));
    EXPECT_EQ(requests[1].body, "");
}

// The address is checked before anything is sent, so neither server sees a request. Both fakes run
// on this machine and differ in their port, which is enough to make another origin.
TEST(MeshServiceRequest, TheKeyNeverLeavesTheServicesOrigin) {
    FakeServer service, other;
    other.on("GET", "/steal", FakeReply(200, "{}"));
    const MeshServices::Endpoint fal("fal", "Key fk", service.baseUrl() + "/");
    // Another server, a local file, the right host and port under https, and text that is no
    // address at all: all must give the same kind of failure.
    for (const std::string& url : std::vector<std::string>{
             other.baseUrl() + "/steal", "file:///etc/passwd",
             "https://127.0.0.1:" + std::to_string(service.port()) + "/x", "not an address"}) {
        try {
            fal.json("GET", url, std::nullopt, {});
            ADD_FAILURE() << url;
        } catch (const MeshGenFailure& f) {
            EXPECT_EQ(f.kind(), MeshGenFailure::Kind::failed) << url;
        }
    }
    EXPECT_EQ(other.requestCount(), 0u);
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST(MeshServiceRequest, ARedirectToAnotherOriginGoesWithoutTheKey) {
    // curl keeps a custom Authorization header to the host it was given; this guards that it stays so.
    FakeServer service, other;
    other.on("GET", "/landed", FakeReply(200, R"({"status":"IN_QUEUE"})"));
    service.on("GET", "/moved",
               FakeReply(302, "", "text/plain", {{"Location", other.baseUrl() + "/landed"}}));
    const MeshServices::Endpoint fal("fal", "Key fk", service.baseUrl());
    // The redirect itself is followed and its reply decoded; only the key stays behind.
    EXPECT_EQ(fal.json("GET", service.baseUrl() + "/moved", std::nullopt, {})["status"], "IN_QUEUE");
    ASSERT_EQ(other.requestCount(), 1u);
    EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
}

TEST(MeshServiceRequest, RepliesLargerThanTheBoundAreRefused) {
    FakeServer server;
    // The body is two brackets around maxReplyBytes spaces, two bytes over the bound. It would be
    // a valid empty array, so size is the one reason to refuse it.
    FakeReply huge(200, "[" + std::string(MeshServices::maxReplyBytes, ' ') + "]");
    // A chunked reply announces no length, so the bound has to hold while the body is being read.
    huge.chunked = true;
    server.on("GET", "/big", huge);
    const MeshServices::Endpoint meshy("Meshy", "Bearer mk", server.baseUrl());
    try {
        meshy.json("GET", server.baseUrl() + "/big", std::nullopt, {});
        FAIL() << "a reply past the bound was read";
    } catch (const Http::TransportError& e) {
        // Too large a reply is a transport error, not a MeshGenFailure, so callers that tell
        // failures apart meet another type here.
        EXPECT_EQ(e.kind(), Http::TransportError::Kind::replyTooLarge);
    }
}

TEST(ModelDownload, OnlyA200OverHttpWithoutAnyKeyIsAModel) {
    FakeServer server;
    server.on("GET", "/model.glb", FakeReply(200, "glTF-bytes", "model/gltf-binary"));
    // 204 would pass as success in Endpoint::json; a download needs the bytes and takes only 200.
    server.on("GET", "/empty.glb", FakeReply(204, "", "model/gltf-binary"));
    server.on("GET", "/gone.glb", FakeReply(404, "not here", "text/plain"));
    const std::string base = server.baseUrl();

    const auto model = MeshServices::download(base + "/model.glb");
    EXPECT_EQ(std::string(model.begin(), model.end()), "glTF-bytes");
    EXPECT_FALSE(server.requests().at(0).hasHeader("Authorization"));

    EXPECT_EQ(failureText([&] { MeshServices::download(base + "/empty.glb"); }),
              "download error 204: " + base + "/empty.glb");
    EXPECT_EQ(failureText([&] { MeshServices::download(base + "/gone.glb"); }),
              "download error 404: " + base + "/gone.glb");
    // Addresses a reply may name that must never be fetched: a local file, other protocols, nonsense.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/model.glb", "model.glb", ""}) {
        try {
            MeshServices::download(url);
            ADD_FAILURE() << url;
        } catch (const MeshGenFailure& f) {
            EXPECT_EQ(f.kind(), MeshGenFailure::Kind::noModelURL) << url;
            EXPECT_EQ(std::string(f.what()), "No GLB in provider response: " + url);
        }
    }
    // Just the three http addresses reached the server; the refused ones led to no request here.
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST(MeshServicePolling, AStopDuringAPauseEndsAtOnceWithNoFurtherRequest) {
    // The real clock, so the pauses are the real 3 s and 4 s.
    FakeServer fal, meshy;
    const std::vector<std::uint8_t> png{1, 2, 3}, model{'g', 'l', 'T', 'F'};
    // Both services are scripted with a state that is not final, so without the stop the
    // generators would go on polling.
    test::serveFal(fal, "m", {R"({"status":"IN_QUEUE"})"}, model);
    test::serveMeshy(meshy, {R"({"status":"PENDING"})"}, model);
    const FalMeshGenerator falGenerator("fk", "m", fal.baseUrl() + "/", "fal");
    const MeshyMeshGenerator meshyGenerator("mk", meshy.baseUrl() + MeshyMeshGenerator::taskPath);
    const std::pair<const MeshGenerator*, FakeServer*> cases[] = {{&falGenerator, &fal},
                                                                  {&meshyGenerator, &meshy}};
    for (const auto& [generator, server] : cases) {
        SCOPED_TRACE(generator->serviceName());
        // A new source for each case, since a stop once requested cannot be taken back. It is
        // declared before run, so it outlives the task that uses its token.
        std::stop_source stop;
        // The init-capture gives the lambda its own copy of the pointer; some compilers refuse to
        // capture a structured binding implicitly.
        auto run = std::async(std::launch::async, [&, generator = generator] {
            generator->generateGLB(
                png, [](std::optional<double>) {}, stop.get_token());
        });
        // The submission must have arrived first; a stop before it would test the request and not
        // the pause.
        ASSERT_TRUE(server->waitForRequests(1, 5s));
        // 100 ms is far less than the shorter pause of 3 s, so the stop falls within it.
        std::this_thread::sleep_for(100ms); // into the pause
        const auto stopped = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_EQ(run.wait_for(2s), std::future_status::ready) << "the pause did not end on the stop";
        // Well below both pauses, so a generator that slept its pause out could not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        // get() rethrows here what was thrown on the task's thread.
        EXPECT_THROW(run.get(), Cancelled);
        // Still only the submission: the stop ended the run before its first status request.
        EXPECT_EQ(server->requestCount(), 1u);
    }
}
