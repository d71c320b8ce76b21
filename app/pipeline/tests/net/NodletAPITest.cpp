// The order server's endpoints against a loopback fake: paths under a base with a path, exactly the
// headers each request may carry, the bodies as the server parses them, and the failures' texts.
#include "pipeline/NodletAPI.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Http.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Json.hpp"
#include "support/FakeServer.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace nodlet;
using test::FakeReply;
using test::FakeServer;

namespace {

// A complete status reply, shared by the tests that only need status() to decode.
const char* statusJson = R"({"id":"ord_A","status":"paid","attemptsLeft":2,"files":[]})";

// Keeps a missing promo apart from an empty one, since the two give different request bodies.
PaidOrder orderWith(std::string id, std::optional<std::string> promo = std::nullopt) {
    PaidOrder order;
    order.orderId = std::move(id);
    order.token = std::string(64, 'F');
    order.promo = std::move(promo);
    return order;
}

// Writes an opaque grey 40 x 30 PNG. Different shades give different files, so upload parts in the
// wrong order would show.
std::string photo(const test::TempDir& dir, const std::string& name, std::uint8_t shade) {
    std::vector<std::uint8_t> px(std::size_t(40) * 30 * 4, shade);
    // Starts at the first alpha byte and steps by one RGBA pixel, making each pixel opaque
    // whatever the shade.
    for (std::size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    return dir.write(name, ImageCodec::encodePng(Image(40, 30, std::move(px))));
}

} // namespace

TEST(NodletAPI, EveryEndpointLivesUnderTheBasePathWithOnlyItsOwnHeaders) {
    FakeServer server;
    server.on("GET", "/api/v1/config", FakeReply(200, R"({"price":"$9"})"));
    server.on("POST", "/api/v1/promo", FakeReply(200, R"({"code":"HALF","percentOff":50,"price":"$4.50"})"));
    server.on("POST", "/api/v1/orders", FakeReply(200, R"({"orderId":"ord_A","token":"T"})"));
    server.on("GET", "/api/v1/orders/ord_A", FakeReply(200, statusJson));
    server.on("POST", "/api/v1/orders/ord_A/generate", FakeReply(204, ""));
    // The length is given because the fifth byte is zero; built from the bare literal, the string
    // would end after four bytes.
    server.on("GET", "/api/v1/orders/ord_A/files/toy.png",
              FakeReply(200, std::string("\x89PNG\0\x01", 6), "image/png"));

    // A base address with and without a closing slash has to give the same targets, with no
    // doubled slash.
    for (const std::string suffix : {"/api", "/api/"}) {
        SCOPED_TRACE(suffix);
        const NodletAPI api(server.baseUrl() + suffix);
        const PaidOrder order = orderWith("ord_A");
        // Both rounds share one server whose record keeps growing: this is 0 in the first round
        // and 6 in the second.
        const std::size_t before = server.requestCount();
        EXPECT_EQ(api.configuration().price, "$9");
        EXPECT_EQ(api.checkPromo("HALF"), (NodletAPI::Promo{"HALF", 50, "$4.50"}));
        EXPECT_EQ(api.createOrder(order).orderId, "ord_A");
        EXPECT_EQ(api.status(order).attemptsLeft, 2);
        // An empty 204 reply counts as success, so the reply's body is not decoded here.
        api.generate(order, {});
        EXPECT_EQ(api.file(order, "toy.png"), (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));

        const auto all = server.requests();
        // Has to be an ASSERT: the loop below indexes the six expected rows by request number.
        ASSERT_EQ(all.size(), before + 6);
        const std::vector<test::RecordedRequest> requests(all.begin() + long(before), all.end());
        const struct {
            const char* target;
            const char* contentType; // "" for none, "multipart" for the upload's own
            bool bearer;
        } expected[] = {
            {"/api/v1/config", "", false},
            {"/api/v1/promo", "application/json", false},
            {"/api/v1/orders", "application/json", false},
            {"/api/v1/orders/ord_A", "", true},
            {"/api/v1/orders/ord_A/generate", "multipart", true},
            {"/api/v1/orders/ord_A/files/toy.png", "", true},
        };
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& r = requests[i];
            SCOPED_TRACE(r.target);
            EXPECT_EQ(r.target, expected[i].target);
            // Only the calls on an existing order carry its token as a header. Creating the order
            // sends the token in the body, as the next test checks.
            EXPECT_EQ(r.hasHeader("Authorization"), expected[i].bearer);
            if (expected[i].bearer) {
                EXPECT_EQ(r.header("Authorization"), "Bearer " + order.token);
            }
            if (std::string(expected[i].contentType) == "multipart") {
                EXPECT_TRUE(r.header("Content-Type").starts_with("multipart/form-data; boundary=nodlet-"));
            } else {
                // For the rows with "", a missing header is expected to read as an empty string.
                EXPECT_EQ(r.header("Content-Type"), expected[i].contentType);
            }
            // Nothing of our own beyond them: no user agent, no language.
            EXPECT_FALSE(r.hasHeader("User-Agent"));
            EXPECT_FALSE(r.hasHeader("Accept-Language"));
        }
        EXPECT_EQ(nlohmann::json::parse(requests[1].body), (nlohmann::json{{"code", "HALF"}}));
    }
}

// The promo has three states: absent leaves the key out, an empty string is sent as it is, and a
// code is sent as its text.
TEST(NodletAPI, OrderBodiesCarryThePromoOnlyWhenTheOrderHasOne) {
    FakeServer server;
    server.on("POST", "/v1/orders", FakeReply(200, R"({"orderId":"ord_A","token":"T","checkoutUrl":null})"));
    const NodletAPI api(server.baseUrl());
    // A null checkoutUrl in the reply reads as no address, not as a decoding error.
    EXPECT_FALSE(api.createOrder(orderWith("ord_A")).checkoutUrl);
    api.createOrder(orderWith("ord_A", ""));
    api.createOrder(orderWith("ord_A", "SPRING"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string token(64, 'F');
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              (nlohmann::json{{"orderId", "ord_A"}, {"token", token}}));
    EXPECT_EQ(nlohmann::json::parse(requests[1].body),
              (nlohmann::json{{"orderId", "ord_A"}, {"token", token}, {"promo", ""}}));
    EXPECT_EQ(nlohmann::json::parse(requests[2].body),
              (nlohmann::json{{"orderId", "ord_A"}, {"token", token}, {"promo", "SPRING"}}));
    for (const auto& r : requests)
        EXPECT_FALSE(r.hasHeader("Authorization"));
}

TEST(NodletAPI, ThePhotoUploadSendsOnePreparedJpegPartPerPhotoUnderAFreshBoundary) {
    FakeServer server;
    server.on("POST", "/v1/orders/ord_A/generate", FakeReply(200, "not read"));
    const NodletAPI api(server.baseUrl());
    const test::TempDir dir;
    const std::vector<std::string> photos = {photo(dir, "a.png", 10), photo(dir, "b.png", 120),
                                             photo(dir, "c.png", 240)};
    // The empty upload goes first, so requests[0] is the bare closing line and requests[1] the one
    // with parts.
    api.generate(orderWith("ord_A"), {});
    api.generate(orderWith("ord_A"), photos);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);

    // No photos: the body is only the closing line, "--" boundary "--" CRLF.
    const std::string empty = requests[0].header("Content-Type");
    // Skips the nine characters of "boundary=" to leave the boundary itself.
    const std::string boundary = empty.substr(empty.find("boundary=") + 9);
    // Seven characters for "nodlet-" and 36 for the length of a UUID in text form.
    EXPECT_EQ(boundary.size(), 7u + 36u);
    // 43 for the boundary, four hyphens and two line-end bytes: 49 in all.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(boundary.size() + 6));
    EXPECT_TRUE(requests[0].parts.empty());

    // The header contains the boundary, so two different headers mean each upload drew its own.
    EXPECT_NE(requests[1].header("Content-Type"), empty);
    ASSERT_EQ(requests[1].parts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& part = requests[1].parts[i];
        EXPECT_EQ(part.name, "photos");
        // Names count from 1 and do not reveal the photo's own name: a.png goes out as photo1.jpg.
        EXPECT_EQ(part.fileName, "photo" + std::to_string(i + 1) + ".jpg");
        EXPECT_EQ(part.contentType, "image/jpeg");
        // Preparing the same file again has to give the same bytes, or this comparison could not
        // hold.
        const auto prepared = OpenAINodletImage::prepare(photos[i]);
        EXPECT_EQ(part.content, std::string(prepared.begin(), prepared.end()));
    }
    for (const auto& r : requests)
        EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(64, 'F'));

    // A photo that cannot be prepared sends nothing.
    EXPECT_THROW(api.generate(orderWith("ord_A"), {photos[0], dir.write("bad.png", std::string("no image"))}),
                 OpenAINodletImage::PhotoError);
    // The first photo of the failed call was good, yet the count stays at 2: all photos are
    // prepared before the request starts.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(NodletAPI, AnIdFromOutsideStaysOneSegmentOfTheOrdersPath) {
    FakeServer server;
    // Routes are registered with the decoded path, while the checks below read the target as it
    // went over the wire.
    server.on("GET", "/v1/orders/../admin?x#y", FakeReply(200, statusJson));
    server.on("GET", "/v1/orders/../admin?x#y/files/../../secret", FakeReply(200, "data"));
    server.on("GET", "/v1/orders/..", FakeReply(200, statusJson)); // routes see the decoded path
    const NodletAPI api(server.baseUrl());
    api.status(orderWith("../admin?x#y"));
    api.file(orderWith("../admin?x#y"), "../../secret");
    api.status(orderWith(".."));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The slash, question mark and hash are escaped, so the id can neither add a segment nor open
    // a query or fragment. The dots stay, because the segment as a whole is not "..".
    EXPECT_EQ(requests[0].target, "/v1/orders/..%2Fadmin%3Fx%23y");
    EXPECT_EQ(requests[1].target, "/v1/orders/..%2Fadmin%3Fx%23y/files/..%2F..%2Fsecret");
    // Dots need no escaping in a URL, but a segment of just ".." means one level up, so here they
    // are escaped as well.
    EXPECT_EQ(requests[2].target, "/v1/orders/%2E%2E");
    for (const auto& r : requests)
        EXPECT_TRUE(r.query.empty());
}

TEST(NodletAPI, FailuresKeepStatusAndBodyAndAreNeverDecoded) {
    FakeServer server;
    const std::string longBody(300, 'x');
    server.on("GET", "/v1/config", FakeReply(500, longBody, "text/plain"));
    server.on("GET", "/v1/orders/ord_A/files/depth.png", FakeReply(404, "no such file", "text/plain"));
    server.on("POST", "/v1/promo", FakeReply(404, R"({"error":"invalid_promo"})"));
    // A success status with an empty body goes on to the decoder and fails there, as a
    // DecodingError and not a Failure.
    server.on("GET", "/v1/orders/ord_A", FakeReply(200, ""));
    // This body would decode as an order, so the Failure expected below shows that the status is
    // looked at first.
    server.on("POST", "/v1/orders", FakeReply(302, R"({"orderId":"ord_A","token":"T"})"));
    const NodletAPI api(server.baseUrl());
    try {
        api.configuration();
        // Without this line, a call that throws nothing would pass the test silently.
        ADD_FAILURE() << "no failure";
    } catch (const NodletAPI::Failure& f) {
        EXPECT_EQ(f.status(), 500);
        EXPECT_EQ(f.body(), longBody);
        // The text shows the first 200 of the body's 300 characters; body() keeps all of them.
        EXPECT_EQ(std::string(f.what()), "Server error 500: " + std::string(200, 'x'));
    }
    try {
        // The error page must not come back as if it were the file's content.
        api.file(orderWith("ord_A"), "depth.png");
        ADD_FAILURE() << "no failure";
    } catch (const NodletAPI::Failure& f) {
        EXPECT_EQ(f.status(), 404);
        EXPECT_EQ(std::string(f.what()), "Server error 404: no such file");
    }
    try {
        api.checkPromo("USED");
        ADD_FAILURE() << "no failure";
    } catch (const NodletAPI::Failure& f) {
        EXPECT_EQ(f.status(), 404);
        // The promo refusal gets a sentence fit for the user in place of status and body; the
        // status stays readable as 404.
        EXPECT_EQ(std::string(f.what()), "That promo code isn\u2019t valid or has been used up.");
    }
    EXPECT_THROW(api.status(orderWith("ord_A")), Json::DecodingError);
    EXPECT_THROW(api.createOrder(orderWith("ord_A")), NodletAPI::Failure);
}

TEST(NodletAPI, TransportErrorsAndCancellationPassThrough) {
    // Nothing listens on that port, so there is no HTTP status to report and the transport's own
    // error comes through.
    EXPECT_THROW(NodletAPI("http://127.0.0.1:" + std::to_string(test::closedPort())).configuration(),
                 Http::TransportError);

    FakeServer server;
    FakeReply slow(200, statusJson);
    // Twice the limit checked at the end, so a call that waited for the reply could not pass.
    slow.delay = std::chrono::milliseconds(10000);
    server.on("GET", "/v1/orders/ord_A", slow);
    const NodletAPI api(server.baseUrl());
    std::stop_source stop;
    // Waits until the request has arrived, so the stop hits a call in flight and not one that has
    // yet to start. The thread uses the server and the stop source by reference; both are declared
    // before it and outlive its join.
    std::jthread canceller([&] {
        server.waitForRequests(1, std::chrono::seconds(5));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(api.status(orderWith("ord_A"), stop.get_token()), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
