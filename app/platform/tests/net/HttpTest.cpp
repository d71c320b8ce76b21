/*
 * Exercises Http::send against a FakeServer inside the test process, which replies from a table of
 * routes and records what it received. The tests check both sides: the reply or exception the
 * caller gets, and the request as it arrived. An HTTP status of any tested kind comes back as a
 * reply, a failed transfer throws TransportError with a kind, and a stop request throws Cancelled.
 * Each test has its own server, so recorded requests never mix.
 */
#include "platform/Http.hpp"
#include "support/FakeServer.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace nodlet;
using namespace std::chrono_literals;
using nodlet::test::FakeReply;
using nodlet::test::FakeServer;
using Kind = Http::TransportError::Kind;

namespace {

// The 5 s idle limit keeps a broken test from hanging; tests about timing set their own.
Http::Request request(const std::string& url, std::string method = "GET") {
    Http::Request r;
    r.method = std::move(method);
    r.url = url;
    r.idleTimeout = 5s;
    return r;
}

// Only TransportError is caught, so Cancelled or another exception escapes and fails the test. The
// value returned after a call that did not throw merely satisfies the signature, as the failure is
// already recorded.
Kind transportKind(const Http::Request& r, std::stop_token stop = {}) {
    try {
        Http::send(r, stop);
    } catch (const Http::TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no transport error";
    return Kind::other;
}

} // namespace

TEST(Http, PostSendsTheBodyAsItIsWithOnlyTheGivenHeaders) {
    FakeServer server;
    server.on("POST", "/upload", FakeReply{201, "made"});
    // Large enough that curl would ask for 100-continue, and with every byte value.
    std::string body(2 << 20, '\0');
    // As 7 is odd, 256 successive values of i give 256 different bytes. The i / 256 term shifts
    // each block by one against the block before, so a lost or repeated block would show.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 + i / 256);
    auto r = request(server.baseUrl() + "/upload", "POST");
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/octet-stream"}};
    r.body = body;
    const auto reply = Http::send(r);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "made");

    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.body, body);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers)
        names.push_back(name);
    // Comparing the whole list makes an extra header, such as Expect or User-Agent, fail the test.
    // Accept, Content-Length and Host are the ones the request above did not set itself.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length", "content-type",
                                               "host"}));
    EXPECT_EQ(seen.header("authorization"), "Bearer k");
}

TEST(Http, PostWithoutContentTypeSendsNone) {
    FakeServer server;
    server.on("POST", "/json", FakeReply{200, "{}"});
    auto r = request(server.baseUrl() + "/json", "POST");
    // curl labels a POST body as a URL-encoded form by default, and this body looks like one, so
    // the missing header shows that the default is suppressed.
    r.body = "a=b";
    Http::send(r);
    EXPECT_FALSE(server.requests().at(0).hasHeader("content-type"));
    EXPECT_FALSE(server.requests().at(0).hasHeader("user-agent"));
}

TEST(Http, StatusOutside2xxIsAReplyWithItsBody) {
    FakeServer server;
    server.on("GET", "/busy", FakeReply{429, "slow down", "text/plain"});
    server.on("GET", "/broken", FakeReply{500, "", "text/plain"});
    // Neither status may throw: callers have to look at status themselves, and the body of an
    // error reply stays readable.
    const auto busy = Http::send(request(server.baseUrl() + "/busy"));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "slow down");
    EXPECT_EQ(Http::send(request(server.baseUrl() + "/broken")).status, 500);
}

TEST(Http, FollowsRedirectsToHttpButRefusesOtherSchemes) {
    FakeServer server;
    server.on("GET", "/moved", FakeReply{302, "", "text/plain", {{"Location", "/here"}}});
    server.on("GET", "/here", FakeReply{200, "arrived", "text/plain"});
    server.on("GET", "/to-file", FakeReply{302, "", "text/plain", {{"Location", "file:///etc/hostname"}}});
    server.on("GET", "/to-ftp", FakeReply{301, "", "text/plain", {{"Location", "ftp://127.0.0.1/x"}}});
    EXPECT_EQ(Http::send(request(server.baseUrl() + "/moved")).body, "arrived");
    EXPECT_EQ(transportKind(request(server.baseUrl() + "/to-file")), Kind::unsupportedURL);
    EXPECT_EQ(transportKind(request(server.baseUrl() + "/to-ftp")), Kind::unsupportedURL);
    // The scheme rule holds for the first address too, not just for redirect targets.
    EXPECT_EQ(transportKind(request("file:///etc/hostname")), Kind::unsupportedURL);
}

TEST(Http, ReplyBodyIsBoundedByTheCallersCap) {
    FakeServer server;
    const std::string big(100000, 'x');
    server.on("GET", "/sized", FakeReply{200, big, "text/plain"});
    // A chunked reply announces no total length, so the cap must be enforced by counting bytes as
    // they arrive; the sized one could be refused from its header.
    FakeReply chunked{200, big, "text/plain"};
    chunked.chunked = true;
    server.on("GET", "/chunked", chunked);
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        auto r = request(server.baseUrl() + path);
        r.maxReplyBytes = 10000;
        EXPECT_EQ(transportKind(r), Kind::replyTooLarge);
        // The cap is inclusive: a body of exactly 100000 bytes passes with a cap of 100000.
        r.maxReplyBytes = big.size();
        EXPECT_EQ(Http::send(r).body, big);
    }
}

TEST(Http, RefusedConnectionIsATransportErrorWithAReadableText) {
    const auto r = request("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
    try {
        Http::send(r);
        // FAIL records the failure and returns from the test, so the checks in the handler run
        // only for a real TransportError.
        FAIL() << "no error";
    } catch (const Http::TransportError& e) {
        EXPECT_EQ(e.kind(), Kind::cannotConnect);
        EXPECT_STREQ(e.what(), "Could not connect to the server.");
    }
}

TEST(Http, IdleTimeOutEndsAStalledReply) {
    FakeServer server;
    FakeReply stalled{200, "late"};
    stalled.delay = 10s;
    server.on("GET", "/stall", stalled);
    auto r = request(server.baseUrl() + "/stall");
    r.idleTimeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transportKind(r), Kind::timedOut);
    // The bound lies between the 1 s limit and the server's 10 s delay, so the late reply cannot
    // be what ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Http, StopRequestCancelsWithinASecond) {
    FakeServer server;
    FakeReply stalled{200, "late"};
    stalled.delay = 20s;
    server.on("GET", "/stall", stalled);
    std::stop_source source;
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread stopper([&] {
        // Waiting until the server has seen the request makes the stop hit a transfer in progress
        // rather than one that has not begun.
        server.waitForRequests(1, 5s);
        stoppedAt = std::chrono::steady_clock::now();
        source.request_stop();
    });
    auto r = request(server.baseUrl() + "/stall");
    // Both this limit and the 20 s delay lie far beyond the 1 s allowed below, so only the stop
    // can end the call in time.
    r.idleTimeout = 30s;
    EXPECT_THROW(Http::send(r, source.get_token()), Cancelled);
    // Taken before the join, so the time spent joining does not count. stoppedAt is read only
    // after the join, which makes the other thread's write visible without a lock.
    const auto endedAt = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(endedAt - stoppedAt, 1s);
}

TEST(Http, AlreadyStoppedTokenSendsNothing) {
    FakeServer server;
    server.on("GET", "/", FakeReply{});
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(Http::send(request(server.baseUrl() + "/"), source.get_token()), Cancelled);
    // Throwing is not enough: the count shows that the token is looked at before anything reaches
    // the server.
    EXPECT_EQ(server.requestCount(), 0u);
}
