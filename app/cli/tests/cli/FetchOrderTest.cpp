// `nodlet --fetch-order` as users run it: the real binary, no display, a private home, and the order
// server as a loopback fake named by NODLET_API_BASE.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "support/FakeServer.hpp"
#include "support/FigureFixture.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace nodlet;
using namespace nodlet::test;
namespace fs = std::filesystem;

namespace {

const std::string orderId = "ord_00112233445566778899AABBCCDDEEFF";
// 7 + 57 = 64 characters.
const std::string token = "5EC12E7" + std::string(57, 'B');
// Built from orderId, so it must stay below it: constants in one file are initialised from top to
// bottom.
const std::string ordersPath = "/v1/orders/" + orderId;

// A status answer of the order server. The stage and checkoutUrl keys are left out entirely when
// not given, rather than sent as null.
FakeReply statusReply(const std::string& state, std::vector<std::string> files = {},
                      std::optional<std::string> stage = std::nullopt,
                      std::optional<std::string> checkoutUrl = std::nullopt) {
    nlohmann::json body = {{"id", orderId}, {"status", state}, {"attemptsLeft", 1}, {"files", files}};
    if (stage) body["stage"] = *stage;
    if (checkoutUrl) body["checkoutUrl"] = *checkoutUrl;
    return FakeReply(200, body.dump());
}

// Copies by range, so zero bytes inside a PNG survive the change of type.
std::string asText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Gives each test its own home, work folder and loopback server. A test registers the server's
// replies first, then calls run, and afterwards inspects the output, the recorded requests and the
// model folders.
struct FetchOrder : ::testing::Test {
    TempDir home, work;
    FakeServer server;
    std::string figure;

    FetchOrder() {
        FigureOptions spec;
        spec.background = lightGreyBackground();
        spec.width = 256;
        spec.height = 384;
        figure = asText(makeFigure(spec).png());
        // The checkout host named here is the one in the page address of the unpaid order's test;
        // run hands this file to the binary through NODLET_INSTALLATION.
        work.write(
            "installation.json",
            std::string(R"({"checkoutHost":"pay.example.test","supportContact":"help@example.test"})"));
    }

    // Runs the binary with the given arguments. withServer set to false leaves NODLET_API_BASE
    // out, and extra adds variables such as PATH.
    ProcessResult run(std::vector<std::string> args, bool withServer = true,
                      std::map<std::string, std::string> extra = {}) {
        args.insert(args.begin(), nodletBinary());
        ProcessOptions options;
        options.environment = {{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.file(".config")},
                               {"XDG_DATA_HOME", home.file(".local/share")},
                               {"NODLET_INSTALLATION", work.file("installation.json")},
                               {"LANG", "C.UTF-8"}};
        if (withServer) options.environment["NODLET_API_BASE"] = server.baseUrl();
        // merge keeps entries that already exist, so extra can add a variable but not replace one
        // set above. A test that wants its own NODLET_API_BASE must therefore pass withServer as
        // false.
        options.environment.merge(extra);
        options.workingDirectory = work.path();
        return runProcess(args, options);
    }
    std::string modelsFolder() const { return home.file(".local/share/NodletApp/Models"); }
    // Folder order is unspecified, so the tests first assert that there is exactly one before they
    // use the first.
    std::vector<std::string> modelFolders() const {
        std::vector<std::string> found;
        // directory_iterator throws on a missing folder, and a run that saved nothing may not have
        // created it.
        if (!fs::exists(modelsFolder())) return found;
        for (const auto& entry : fs::directory_iterator(modelsFolder()))
            found.push_back(entry.path().string());
        return found;
    }
    // Registers each file's bytes under the order's own files path, where the command is to
    // download them.
    void serveFiles(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (const auto& [name, bytes] : files)
            server.on("GET", ordersPath + "/files/" + name, FakeReply(200, bytes, "image/png"));
    }
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        // Each comparison adds 1 for a match and 0 otherwise.
        for (const auto& r : server.requests())
            n += r.method == method && r.path == path;
        return n;
    }
};

} // namespace

// The argument rows have no value or just one after the flag, and the command needs two. With "x"
// in front, the flag and "a" are still only two elements where three are required.
TEST_F(FetchOrder, WrongArgumentsAndAMissingServerStopBeforeAnyRequest) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--fetch-order"},
                                                {"--fetch-order", orderId},
                                                {"x", "--fetch-order", "a"}}) {
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: usage: --fetch-order <orderId> <token>\n");
    }
    const ProcessResult r = run({"--fetch-order", orderId, token}, false);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: set NODLET_API_BASE\n");
    // An address that is not allowed is no server either.
    const ProcessResult plain =
        run({"--fetch-order", orderId, token}, false, {{"NODLET_API_BASE", "http://example.com"}});
    EXPECT_EQ(plain.err, "error: set NODLET_API_BASE\n");
    // The fake server was running throughout, and the usage runs even had its address, so a count
    // of 0 shows that they stopped before any request.
    EXPECT_EQ(server.requestCount(), 0u);
}

// A complete order skips the generate call, so the single caption printed is the finishing one,
// followed by the folder.
TEST_F(FetchOrder, ACompleteOrderIsDownloadedWithoutAnUploadAndItsFolderPrinted) {
    server.on("GET", ordersPath, statusReply("complete", {"toy.png"}));
    serveFiles({{"toy.png", figure}});
    const ProcessResult r = run({"--fetch-order", orderId, token});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto folders = modelFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(r.out, "\u2026 Adding the spring\u2026\n" + folders[0] + "\n");
    // The downloaded figure is kept byte for byte under sources, while front.png is only checked
    // to be a PNG.
    EXPECT_EQ(Files::read(folders[0] + "/sources/toy.png"),
              std::vector<std::uint8_t>(figure.begin(), figure.end()));
    EXPECT_EQ(ImageCodec::sniff(Files::read(folders[0] + "/front.png")), ImageCodec::Format::png);
    // The order listed toy.png alone, so no depth or back picture may appear.
    EXPECT_FALSE(fs::exists(folders[0] + "/depth.png"));
    EXPECT_FALSE(fs::exists(folders[0] + "/back.png"));

    EXPECT_EQ(count("POST", ordersPath + "/generate"), 0u);
    // Covers the file downloads as well as the status requests.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token) << request.path;
    // Nothing of the order's was stored.
    const std::string preferences = home.file(".config/NodletApp/defaults.json");
    // The preferences file need not exist after such a run; if it does, it must not mention the
    // order.
    if (fs::exists(preferences)) {
        EXPECT_EQ(Files::readText(preferences).find(orderId), std::string::npos);
    }
}

TEST_F(FetchOrder, AReadyOrderIsStartedWithAnEmptyUploadAndItsStagesPrinted) {
    // The replies are handed out in turn: "ready" makes the command start the generation,
    // "generating" with the stage "painting" yields the second caption, and "complete" ends the
    // wait.
    server.onSequence("GET", ordersPath,
                      {statusReply("ready"), statusReply("generating", {}, "painting"),
                       statusReply("complete", {"toy.png", "depth.png", "back.png"})});
    server.on("POST", ordersPath + "/generate", FakeReply(202, ""));
    FigureOptions back;
    back.background = lightGreyBackground();
    back.variant = FigureVariant::back;
    back.width = 256;
    back.height = 384;
    // 16 × 16 pixels of 4 bytes, all 255: an opaque white square. It must reach the model folder
    // unchanged, as the byte comparison below checks.
    const std::string depth =
        asText(ImageCodec::encodePng(Image(16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 255))));
    serveFiles({{"toy.png", figure}, {"depth.png", depth}, {"back.png", asText(makeFigure(back).png())}});

    const ProcessResult r = run({"--fetch-order", orderId, token});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto folders = modelFolders();
    ASSERT_EQ(folders.size(), 1u);
    // One caption from the command as it starts the generation, one from the reported stage and
    // one before saving, then the path.
    EXPECT_EQ(r.out, "\u2026 Studying your photos\u2026\n\u2026 Painting your face\u2026\n"
                     "\u2026 Adding the spring\u2026\n" +
                         folders[0] + "\n");
    for (const char* name : {"sources/toy.png", "front.png", "depth.png", "back.png"})
        EXPECT_TRUE(fs::exists(folders[0] + "/" + name)) << name;
    EXPECT_EQ(asText(Files::read(folders[0] + "/depth.png")), depth);

    // One upload, holding only the closing line of its boundary.
    ASSERT_EQ(count("POST", ordersPath + "/generate"), 1u);
    for (const auto& request : server.requests()) {
        if (request.method != "POST") continue;
        const std::string type = request.header("Content-Type");
        // 9 is the length of "boundary=", so the rest of the header is the boundary itself.
        const std::string boundary = type.substr(type.find("boundary=") + 9);
        EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=nodlet-")) << type;
        // The closing line is the boundary with two hyphens on each side and a line break of two
        // characters: 2 + 2 + 2 = 6 more than the boundary.
        EXPECT_EQ(request.header("Content-Length"), std::to_string(boundary.size() + 6));
        EXPECT_TRUE(request.parts.empty());
    }
    // The token must not show up on either output stream.
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
}

TEST_F(FetchOrder, AnUnpaidOrderOpensItsCheckoutPageWhileTheCommandWaits) {
    // xdg-open stands in for the browser and writes down the address it was handed.
    const std::string bin = work.file("bin");
    const std::string log = work.file("opened.txt");
    // Writes each argument on a line of its own, so an address split in two or an extra argument
    // would show in the log.
    work.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\n");
    ::chmod(work.file("bin/xdg-open").c_str(), 0755);
    // Read by a shell, this text would end the command at the semicolon and run touch, leaving a
    // file named pwned in the work folder. Handed over as one plain argument it arrives unchanged,
    // which the log and the missing file confirm.
    const std::string page = "https://pay.example.test/c/pay/cs_1?x=1;y=$(touch$IFS'pwned')";
    // The first reply carries the page to open, the second reports the payment. As "paid" is
    // neither "complete" nor "generating", the command then starts the generation itself.
    server.onSequence("GET", ordersPath,
                      {statusReply("awaiting_payment", {}, std::nullopt, page), statusReply("paid"),
                       statusReply("complete", {"toy.png"})});
    server.on("POST", ordersPath + "/generate", FakeReply(200, "{}"));
    serveFiles({{"toy.png", figure}});

    const ProcessResult r = run({"--fetch-order", orderId, token}, true, {{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Files::readText(log), page + "\n");
    EXPECT_FALSE(fs::exists(work.file("pwned")));
    // Only the beginning is compared, because the model folder's path follows.
    EXPECT_TRUE(r.out.starts_with("\u2026 Waiting for payment\u2026\n\u2026 Studying your photos\u2026\n"
                                  "\u2026 Adding the spring\u2026\n"))
        << r.out;
}

TEST_F(FetchOrder, ARefundedOrderPrintsItsMessageAndMakesNoFolder) {
    // Values that begin with two hyphens are taken as they are.
    server.on("GET", "/v1/orders/--odd", statusReply("refunded"));
    const ProcessResult r = run({"--fetch-order", "--odd", "--token"});
    EXPECT_EQ(r.exitCode, 1);
    // The refund ends the command before a stage is announced, so standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: We couldn\u2019t make this nodlet, so your payment was refunded.\n");
    EXPECT_TRUE(modelFolders().empty());
    // A single status request is enough to learn of the refund; nothing is polled or downloaded
    // after it.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer --token");
}

TEST_F(FetchOrder, AnIdWithPathCharactersCannotReachAnotherPath) {
    server.on("GET", "/v1/orders/../admin", statusReply("refunded"));
    const ProcessResult r = run({"--fetch-order", "../admin", token});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(server.requestCount(), 1u);
    // The slash in the id is sent as %2F, so "../admin" stays one segment below /v1/orders instead
    // of climbing out of it.
    EXPECT_EQ(server.requests()[0].target, "/v1/orders/..%2Fadmin");
}
