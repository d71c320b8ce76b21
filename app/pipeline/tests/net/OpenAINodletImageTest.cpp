/*
 * Checks the OpenAI image client against a loopback server: the form it sends, how replies turn
 * into images or failures, the timing line it logs and the key check. A test sets the server's
 * reply, calls the client and then reads the returned bytes or the exception beside the recorded
 * request. The recipe, style reference and photos lie in a temporary folder that the client reads
 * through its resource lookup, so the fixture must outlive the client. makeNodlethead() gathers
 * those files itself, while edit() is given finished images and the prompt.
 */
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Http.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Json.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "support/FakeServer.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <regex>

using namespace nodlet;
using nodlet::test::FakeReply;
using nodlet::test::FakeServer;
using nodlet::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills an opaque RGBA image with one colour. The callers use different sizes, so an image can be
// recognised after it was encoded again.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return Image(w, h, std::move(px));
}

// Copies byte for byte, zeros included, with no text decoding.
std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

FakeReply imageReply(const Bytes& png) {
    return FakeReply(200,
                     R"({"created":1,"data":[{"b64_json":")" + Text::base64Encode(asText(png)) + R"("}]})");
}

// Collects the log lines written while it lives.
class LogCapture {
  public:
    // The sink keeps a pointer to this object, so it has to be removed before the object goes
    // away; the destructor does that.
    LogCapture() {
        Log::setSink([this](Log::Level, const std::string& line) {
            // Guards the list in case a line is logged from another thread while lines() reads it.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Sets an empty sink and does not bring back an earlier one, so captures cannot be nested.
    ~LogCapture() { Log::setSink({}); }
    // Hands out a copy made under the lock, which the caller can read while logging goes on.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An installation folder with a recipe and a style reference, and two photos.
struct Fixture {
    TempDir dir;
    Bytes style = ImageCodec::encodeWebp(solid(32, 48, 200, 200, 200), 80);
    Bytes figure = ImageCodec::encodePng(solid(24, 36, 10, 200, 30));
    std::string photoA, photoB;

    Fixture() {
        dir.write("generation/generation.json",
                  std::string(R"({"toy":"make a toy","frontQuality":"high","size":"1024x1536"})"));
        dir.write("generation/style-reference.webp", style);
        // Photo A is 40 wide and photo B 30, which lets a test tell which one was sent.
        photoA = dir.write("a.png", ImageCodec::encodePng(solid(40, 30, 255, 0, 0)));
        photoB = dir.write("b.jpg", ImageCodec::encodeJpeg(solid(30, 40, 0, 0, 255), 90));
    }
    // The address gets a closing slash on purpose: the request path has to come out without a
    // doubled one.
    OpenAINodletImage client(const FakeServer& server, const std::string& model) const {
        OpenAINodletImage c("sk-test", model, server.baseUrl() + "/");
        c.resource = [this](const std::string& name) { return dir.file("generation/" + name); };
        return c;
    }
};

template <class F> std::string failureText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

} // namespace

TEST(OpenAINodletImage, RequestCarriesEveryFieldAndImageInOrder) {
    // The two models differ in one field: input_fidelity goes only to gpt-image-1.5.
    for (const std::string model : {"gpt-image-1.5", "gpt-image-2"}) {
        SCOPED_TRACE(model);
        Fixture f;
        FakeServer server;
        server.on("POST", "/v1/images/edits", imageReply(f.figure));
        EXPECT_EQ(f.client(server, model).makeNodlethead({f.photoA, f.photoB}), f.figure);

        ASSERT_EQ(server.requestCount(), 1u);
        const auto r = server.requests()[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/images/edits");
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers)
            names.push_back(name);
        // The whole list is compared, so an extra header, such as a user agent, would fail the
        // test.
        EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length",
                                                   "content-type", "host"}));
        EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
        // The boundary ends in 36 characters, upper-case hex digits and hyphens, the length of a
        // UUID.
        EXPECT_TRUE(std::regex_match(r.header("content-type"),
                                     std::regex("multipart/form-data; boundary=nodlet-[0-9A-F-]{36}")))
            << r.header("content-type");

        std::vector<std::pair<std::string, std::string>> fields;
        // Points into the parts of r, which is a copy of its own and stays unchanged until the
        // checks are done.
        std::vector<const test::FakePart*> files;
        for (const auto& part : r.parts) {
            // A part without a file name is a text field.
            if (part.fileName.empty())
                fields.emplace_back(part.name, part.content);
            else
                files.push_back(&part);
        }
        std::vector<std::pair<std::string, std::string>> expected = {{"model", model},
                                                                     {"prompt", "make a toy"},
                                                                     {"size", "1024x1536"},
                                                                     {"quality", "high"},
                                                                     {"output_format", "png"}};
        if (model == "gpt-image-1.5") expected.emplace_back("input_fidelity", "high");
        EXPECT_EQ(fields, expected);
        // Text fields come first, then the images.
        ASSERT_EQ(r.parts.size(), expected.size() + 3);
        ASSERT_EQ(files.size(), 3u);
        // With the part count checked above, this puts every text field before the images: for
        // gpt-image-1.5 six fields, then images at 6, 7 and 8.
        EXPECT_EQ(files[0], &r.parts[expected.size()]);
        // The style reference takes number 1, so the first photo is image2. The extensions follow
        // the data sent: a.png goes out as a JPEG.
        const char* fileNames[] = {"image1.webp", "image2.jpg", "image3.jpg"};
        const char* types[] = {"image/webp", "image/jpeg", "image/jpeg"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(files[i]->name, "image[]");
            EXPECT_EQ(files[i]->fileName, fileNames[i]);
            EXPECT_EQ(files[i]->contentType, types[i]);
        }
        // The style reference is sent exactly as it lies on disk, not encoded again.
        EXPECT_EQ(files[0]->content, asText(f.style));
        const Bytes second(files[1]->content.begin(), files[1]->content.end());
        // The width of 40 also shows that photo A comes before photo B.
        EXPECT_EQ(ImageCodec::decode(second).width(), 40); // the PNG photo went as JPEG
    }
}

TEST(OpenAINodletImage, NoPhotosSendsTheStyleReferenceAlone) {
    Fixture f;
    FakeServer server;
    server.on("POST", "/v1/images/edits", imageReply(f.figure));
    f.client(server, "gpt-image-2").makeNodlethead({});
    const auto r = server.requests().at(0);
    // Five text fields and one image.
    ASSERT_EQ(r.parts.size(), 6u);
    EXPECT_EQ(r.parts.back().fileName, "image1.webp");
}

TEST(OpenAINodletImage, FileNamesFollowTheMagicBytes) {
    Fixture f;
    FakeServer server;
    server.on("POST", "/v1/images/edits", imageReply(f.figure));
    // Only the first four bytes are right. edit() sends the image anyway, so it goes by the magic
    // and does not decode.
    const Bytes damagedPng = {0x89, 'P', 'N', 'G', 1, 2, 3};
    // RIFF alone does not make a WebP; the format mark at byte 8 has to match too. This one is
    // named as a JPEG, and so is the empty image after it.
    const Bytes riffNotWebp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    f.client(server, "gpt-image-2").edit({damagedPng, riffNotWebp, {}}, "p", "low", "auto", true);
    const auto parts = server.requests().at(0).parts;
    // The five text fields take 0 to 4, so the images start at 5.
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[5].fileName, "image1.png");
    EXPECT_EQ(parts[5].contentType, "image/png");
    EXPECT_EQ(parts[6].fileName, "image2.jpg");
    EXPECT_EQ(parts[7].fileName, "image3.jpg");
}

TEST(OpenAINodletImage, RepliesBecomeImagesOrFailures) {
    const std::string longBody(1000, 'z');
    // An empty data list means no image, but a missing one is a decoding error. The base64 is read
    // strictly: a line break or missing padding, as in "Zm9", also counts as no image. An error
    // message that is not text is replaced by the whole body, and a long body is cut to 300
    // characters in the text.
    const struct {
        FakeReply reply;
        std::string text;
        int status; // of an http failure; -1 for other failures
    } cases[] = {
        {FakeReply(200, R"({"data":[]})"), "OpenAI returned no image.", -1},
        {FakeReply(200, R"({"data":[{"url":"https://x"}]})"), "OpenAI returned no image.", -1},
        {FakeReply(200, R"({"data":[{"b64_json":"Zm9v\nYmFy"}]})"), "OpenAI returned no image.", -1},
        {FakeReply(200, R"({"data":[{"b64_json":"Zm9"}]})"), "OpenAI returned no image.", -1},
        {FakeReply(200, R"({"created":1})"), "The data couldn\u2019t be read because it is missing.", -1},
        {FakeReply(200, "<html>"),
         "The data couldn\u2019t be read because it isn\u2019t in the correct format.", -1},
        {FakeReply(500, "oops", "text/plain"), "OpenAI (500): oops", 500},
        {FakeReply(401, R"({"error":{"message":"abc","type":"invalid_request_error"}})"), "OpenAI (401): abc",
         401},
        {FakeReply(400, R"({"error":{"message":7}})"), R"(OpenAI (400): {"error":{"message":7}})", 400},
        {FakeReply(502, longBody, "text/plain"), "OpenAI (502): " + longBody.substr(0, 300), 502},
        {FakeReply(503, "bad \xFF byte", "text/plain"), "OpenAI (503): bad \xEF\xBF\xBD byte", 503},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body.substr(0, 60));
        // A fresh server for each case, so no reply of an earlier case can answer.
        FakeServer server;
        server.on("POST", "/v1/images/edits", c.reply);
        const auto client = f.client(server, "gpt-image-2");
        try {
            client.edit({f.style}, "p", "high", "auto", true);
            ADD_FAILURE() << "no failure";
        } catch (const OpenAINodletImage::Failure& e) {
            EXPECT_EQ(e.what(), c.text);
            if (c.status < 0) {
                EXPECT_EQ(e.kind(), OpenAINodletImage::Failure::Kind::noImage);
            } else {
                EXPECT_EQ(e.kind(), OpenAINodletImage::Failure::Kind::http);
                EXPECT_EQ(e.status(), c.status);
                // Kept whole means not shortened: the invalid byte 0xFF is still replaced by
                // U+FFFD, the three bytes EF BF BD.
                EXPECT_EQ(e.body(), Text::decodeUtf8Lossy(c.reply.body)); // kept whole
            }
        } catch (const Json::DecodingError& e) {
            // Decoding errors have no status, so only the rows marked -1 may end here.
            EXPECT_EQ(c.status, -1);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST(OpenAINodletImage, PhotoFlaggedOnlyForTheSafetyRefusal) {
    // Only a 400 can be flagged: the same code under 403 is not. The phrase in the message matches
    // in any letter case, the codes only exactly as written in lower case.
    const struct {
        int status;
        const char* body;
        bool flagged;
    } cases[] = {
        {400, R"({"error":{"message":"Your request was rejected by the SAFETY SYSTEM."}})", true},
        {400, R"({"error":{"code":"moderation_blocked"}})", true},
        {400, R"({"error":{"code":"content_policy_violation"}})", true},
        {400, R"({"error":{"code":"Moderation_Blocked"}})", false},
        {400, R"({"error":{"code":"Content_Policy_Violation"}})", false},
        {403, R"({"error":{"code":"moderation_blocked"}})", false},
        {500, "safety system", false},
        {400, "bad size", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenAINodletImage::Failure::http(c.status, c.body).isPhotoFlagged(), c.flagged) << c.body;
    // This failure comes from a successful reply, so there is no refusal to recognise.
    EXPECT_FALSE(OpenAINodletImage::Failure::noImage().isPhotoFlagged());
}

TEST(OpenAINodletImage, NothingIsSentWhenAResourceOrPhotoFails) {
    Fixture f;
    FakeServer server;
    server.on("POST", "/v1/images/edits", imageReply(f.figure));
    auto client = f.client(server, "gpt-image-2");
    const auto text = f.dir.write("notes.txt", std::string("hello"));
    // The first photo is fine, so the empty request count below shows that the photos are prepared
    // before sending.
    EXPECT_THROW(client.makeNodlethead({f.photoA, text}), OpenAINodletImage::PhotoError);
    // The folder does not exist, so reading from it fails with a file error before the photo
    // matters.
    client.resource = [&](const std::string& name) { return f.dir.file("nowhere/" + name); };
    EXPECT_THROW(client.makeNodlethead({f.photoA}), Files::FileError);
    // This recipe is valid JSON but lacks "size", which is a decoding error and is not filled with
    // a default.
    f.dir.write("broken/generation.json", std::string(R"({"toy":"t","frontQuality":"q"})"));
    client.resource = [&](const std::string& name) { return f.dir.file("broken/" + name); };
    EXPECT_THROW(client.makeNodlethead({f.photoA}), Json::DecodingError);
    // Covers all three failures above, which share this server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(OpenAINodletImage, TimingLineIsLoggedOnEveryOutcome) {
    Fixture f;
    FakeServer server;
    // The first edit gets the image and the second the error, in that order.
    server.onSequence("POST", "/v1/images/edits",
                      {imageReply(f.figure), FakeReply(500, "oops", "text/plain")});
    // Has to exist before the first edit, or its line would be missed.
    const LogCapture log;
    const auto client = f.client(server, "gpt-image-2");
    client.edit({f.style}, "p", "high", "auto", true);
    // The percent signs check that the quality is logged as plain text and not read as a format.
    EXPECT_THROW(client.edit({f.style}, "p", "medium %s%n", "auto", true), OpenAINodletImage::Failure);
    // The third outcome: no reply at all, as nothing listens on the port.
    OpenAINodletImage unreachable("k", "gpt-image-2",
                                  "http://127.0.0.1:" + std::to_string(test::closedPort()));
    EXPECT_THROW(unreachable.edit({f.style}, "p", "low", "auto", true), Http::TransportError);

    const auto lines = log.lines();
    // One line for each edit, in call order, whether it gave an image, an HTTP failure or no
    // connection.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Nodlet image edit \(high\): \d+\.\ds)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Nodlet image edit \(medium %s%n\): \d+\.\ds)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Nodlet image edit \(low\): \d+\.\ds)"))) << lines[2];
    // The key of the first two edits must not reach the log.
    for (const auto& line : lines)
        EXPECT_EQ(line.find("sk-test"), std::string::npos);
}

TEST(OpenAINodletImage, KeyCheckGivesTheServicesMessage) {
    // No value means the key works, and the body of a 200 does not matter. Anything else gives a
    // text, even an empty one: the 204 is not accepted and yields "", which differs from no value.
    const struct {
        FakeReply reply;
        std::optional<std::string> result;
    } cases[] = {
        {FakeReply(200, R"({"data":[]})"), std::nullopt},
        {FakeReply(200, "anything"), std::nullopt},
        {FakeReply(401, R"({"error":{"message":"m"}})"), "m"},
        {FakeReply(500, "down", "text/plain"), "down"},
        {FakeReply(204, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        FakeServer server;
        server.on("GET", "/v1/models", c.reply);
        EXPECT_EQ(OpenAINodletImage::checkKey("sk-abc", server.baseUrl()), c.result);
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("authorization"), "Bearer sk-abc");
        EXPECT_TRUE(r.body.empty());
    }
    // A failed connection is returned as a text too, so the caller of checkKey needs no handler
    // for it.
    const auto unreachable =
        OpenAINodletImage::checkKey("k", "http://127.0.0.1:" + std::to_string(test::closedPort()));
    // The transport error's own message stands inside the brackets.
    EXPECT_EQ(unreachable, "Couldn\u2019t reach OpenAI (Could not connect to the server.)");
}
