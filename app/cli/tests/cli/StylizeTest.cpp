// The real binary, headless, against a loopback image service.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Text.hpp"
#include "support/FakeServer.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using nodlet::test::FakeReply;
using nodlet::test::FakeServer;
using nodlet::test::ProcessOptions;
using nodlet::test::withoutLogLines;
using nodlet::test::TempDir;

namespace {

// A stylised figure as the service paints it: a head and a body on a flat light grey background.
std::vector<std::uint8_t> paintedFigure() {
    const int w = 256, h = 384;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            // Head and body are ellipses in normalised coordinates, where a point is inside when
            // its squares sum to at most 1. The head covers y 58 to 162 and the body y 155 to 345,
            // so they overlap and form one connected silhouette.
            const double hx = (x - 128) / 48.0, hy = (y - 110) / 52.0;
            const double bx = (x - 128) / 70.0, by = (y - 250) / 95.0;
            const bool head = hx * hx + hy * hy <= 1.0, body = bx * bx + by * by <= 1.0;
            // The head is tested first and wins where the two overlap.
            const std::uint8_t r = head   ? 230
                                   : body ? 40
                                          : 224,
                               g = head   ? 170
                                   : body ? 70
                                          : 224,
                               b = head   ? 130
                                   : body ? 160
                                          : 224;
            p[0] = r;
            p[1] = g;
            p[2] = b;
            // The background is opaque too, so transparency in the result can only come from the
            // program's own cut-out.
            p[3] = 255;
        }
    return ImageCodec::encodePng(Image(w, h, std::move(px)));
}

// Wraps the picture as the service's JSON answer. Base64 contains no quotes or backslashes, so it
// can be pasted into the string unescaped.
FakeReply figureReply() {
    const auto png = paintedFigure();
    return FakeReply(200, R"({"data":[{"b64_json":")" +
                              Text::base64Encode(std::string(png.begin(), png.end())) + R"("}]})");
}

// One isolated run of the binary: a private home, a loopback service and a work folder with two
// input photos. The members are declared in this order so that both home and service exist when
// the constructor body writes the files.
struct Session {
    TempDir home;
    FakeServer service;
    std::string work;

    Session() {
        work = home.file("work");
        // The photos are plain grey: they only have to be readable, since the service's answer is
        // fixed beforehand and does not depend on them.
        home.write("work/a.jpg",
                   ImageCodec::encodeJpeg(Image(64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 200)), 90));
        home.write("work/b.jpg",
                   ImageCodec::encodeJpeg(Image(48, 64, std::vector<std::uint8_t>(48 * 64 * 4, 90)), 90));
        // Points the binary at the loopback service; nodlet() passes this file's path in
        // NODLET_INSTALLATION.
        home.write("installation.json", R"({"imageServiceBase":")" + service.baseUrl() + R"("})");
    }
    // Runs the binary to its end and returns what it printed. Replies must be registered on the
    // service before this call.
    test::ProcessResult nodlet(const std::vector<std::string>& args,
                               const std::optional<std::string>& key = "sk-cli") {
        ProcessOptions options;
        // Every folder variable leads into the temporary home, so the user's own settings and
        // caches stay out of the test.
        options.environment = {
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file(".config")},
            {"XDG_DATA_HOME", home.file(".local/share")},
            {"XDG_CACHE_HOME", home.file(".cache")},
            {"XDG_RUNTIME_DIR", home.path()},
            {"TMPDIR", home.path()},
            {"NODLET_INSTALLATION", home.file("installation.json")},
            {"FAL_KEY", ""},
            {"MESHY_API_KEY", ""},
        };
        if (key) options.environment["OPENAI_API_KEY"] = *key;
        // Relative names such as a.jpg and x.png resolve here, which is why the tests look for the
        // result under work/.
        options.workingDirectory = work;
        std::vector<std::string> argv = {test::nodletBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, options);
    }
};

} // namespace

TEST(Stylize, WritesTheCutOutFigure) {
    Session run;
    run.service.on("POST", "/v1/images/edits", figureReply());
    const auto result = run.nodlet({"--stylize", "a.jpg,b.jpg", "--out", "x.png"});
    EXPECT_EQ(withoutLogLines(result.err), "");
    EXPECT_EQ(result.out, "wrote x.png\n");
    EXPECT_EQ(result.exitCode, 0);

    // Has to stop the test on failure, because the next line indexes the first request.
    ASSERT_EQ(run.service.requestCount(), 1u);
    const auto request = run.service.requests()[0];
    EXPECT_EQ(request.header("authorization"), "Bearer sk-cli");
    std::vector<std::string> files;
    for (const auto& part : request.parts)
        if (!part.fileName.empty()) files.push_back(part.fileName);
    // Two photos were given but three files are sent: the upload begins with a WebP that was not
    // on the command line. The comparison covers the order as well as the names.
    EXPECT_EQ(files, (std::vector<std::string>{"image1.webp", "image2.jpg", "image3.jpg"}));

    const auto cut = ImageCodec::decode(Files::read(run.home.file("work/x.png")));
    // An empty image would make right and bottom -1, and the pixel reads below would leave the
    // image.
    ASSERT_FALSE(cut.empty());
    // The painted figure spans 140 x 288 pixels; the cut-out adds lround(0.06 x 288) = 17 on each side.
    EXPECT_NEAR(cut.width(), 174, 4);
    EXPECT_NEAR(cut.height(), 322, 4);
    const int right = cut.width() - 1, bottom = cut.height() - 1;
    const std::pair<int, int> corners[] = {{0, 0}, {right, 0}, {0, bottom}, {right, bottom}};
    for (const auto& [x, y] : corners)
        EXPECT_EQ(cut.pixel(x, y)[3], 0) << x << "," << y;
    // With a margin of 17 the cut starts at (41, 41) of the painting, so its centre (87, 161) is
    // painted pixel (128, 202), well inside the body.
    EXPECT_EQ(cut.pixel(cut.width() / 2, cut.height() / 2)[3], 255);
}

TEST(Stylize, FailuresPrintTheirMessageAndExitWith1) {
    const std::string usage = "error: usage: --stylize a.jpg[,b.jpg,c.jpg] --out nodlet.png\n";
    // Each row gives the arguments, the key, an optional service reply, the exact error text and
    // the number of requests expected. Usage, key and file errors are found before anything is
    // sent, hence 0; a rejection by the service counts 1, which also shows that it is not retried.
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> key;
        std::optional<FakeReply> reply;
        std::string err;
        std::size_t requests;
    } cases[] = {
        {{"--stylize", "a.jpg"}, "sk-cli", std::nullopt, usage, 0},
        {{"--stylize", "--out", "x.png"}, "sk-cli", std::nullopt, usage, 0},
        {{"--stylize", "a.jpg", "--out"}, "", std::nullopt, usage, 0},
        {{"--stylize", "a.jpg", "--out", "x.png"},
         "",
         std::nullopt,
         "error: no OpenAI key (env OPENAI_API_KEY or the system keyring)\n",
         0},
        {{"--stylize", "a.jpg", "--out", "x.png"},
         " \n",
         std::nullopt,
         "error: no OpenAI key (env OPENAI_API_KEY or the system keyring)\n",
         0},
        {{"--stylize", "a.jpg", "--out", "x.png"},
         "sk-wrong",
         FakeReply(401, R"({"error":{"message":"Incorrect API key provided.","code":"invalid_api_key"}})"),
         "error: OpenAI (401): Incorrect API key provided.\n",
         1},
        {{"--stylize", "a.jpg", "--out", "x.png"},
         "sk-cli",
         FakeReply(
             400,
             R"({"error":{"message":"Your request was rejected by the safety system.","code":"moderation_blocked"}})"),
         "error: OpenAI (400): Your request was rejected by the safety system.\n",
         1},
        {{"--stylize", "a.jpg,missing.jpg", "--out", "x.png"},
         "sk-cli",
         std::nullopt,
         "error: The file \u201cmissing.jpg\u201d couldn\u2019t be opened because there is no such file.\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A new session for each row starts the request count at zero and leaves no x.png from an
        // earlier row.
        Session run;
        // Rows without a reply expect no request, so nothing is registered for them.
        if (c.reply) run.service.on("POST", "/v1/images/edits", *c.reply);
        const auto result = run.nodlet(c.args, c.key);
        // The text must match in full: for a service error that is the status and the service's
        // message, without its code.
        EXPECT_EQ(withoutLogLines(result.err), c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(run.service.requestCount(), c.requests);
        // No failure may leave an output file behind, not even after the service was contacted.
        EXPECT_FALSE(Files::exists(run.home.file("work/x.png")));
    }
}
