// `nodlet --generate` as users run it: the real binary, no display, a private home, and the services it
// talks to as loopback fakes named by the installation file.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "support/FigureFixture.hpp"
#include "support/Process.hpp"
#include "support/ServiceFakes.hpp"
#include "support/TempDir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

using namespace nodlet;
using namespace nodlet::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets its own folders and two fake servers: images answers the image service, services
// the 3D service. The home holds what the program stores, work holds the photos and the
// installation file, so the two never mix.
struct Generate : ::testing::Test {
    TempDir home, work;
    FakeServer images, services;
    // Has to stay below work, images and services: members are initialised in the order of their
    // declaration, and this one uses the folder and the addresses of both servers.
    std::string installation = writeInstallation(work.file("installation.json"), images.baseUrl(),
                                                 services.baseUrl() + "/", services.baseUrl());

    Generate() {
        serveFigure();
        // Plain white pictures of 4 bytes per pixel, one wide and one tall. Their content does not
        // matter to the tests, as the fake image service answers with the prepared figure.
        Files::writeAtomically(work.file("a.jpg"),
                               ImageCodec::encodeJpeg(Image(40, 30, Bytes(40 * 30 * 4, 255)), 90));
        Files::writeAtomically(work.file("b.jpg"),
                               ImageCodec::encodeJpeg(Image(30, 40, Bytes(30 * 40 * 4, 255)), 90));
    }
    void serveFigure() {
        FigureOptions figure;
        // The painted figure comes back on a plain backdrop, like the pictures the cut-out step
        // works on.
        figure.background = lightGreyBackground();
        figure.width = 256;
        figure.height = 384;
        serveImageEdits(images, makeFigure(figure).png());
    }

    // The build's binary, which finds the recipe and the style reference in the source tree.
    ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> keys) {
        args.insert(args.begin(), nodletBinary());
        ProcessOptions options;
        options.environment = {{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.file(".config")},
                               {"XDG_DATA_HOME", home.file(".local/share")},
                               {"NODLET_INSTALLATION", installation},
                               {"LANG", "C.UTF-8"}};
        // Passes on the cache folder of the test run when one is set; otherwise the variable is
        // left out of this list.
        if (const char* cache = std::getenv("XDG_CACHE_HOME")) options.environment["XDG_CACHE_HOME"] = cache;
        // merge moves over only the names that are not there yet, so a test can add service keys
        // but cannot replace HOME or the installation file. It also takes entries out of its
        // argument, which is why keys is a copy.
        options.environment.merge(keys);
        // Relative names such as "a.jpg" and "shot.png" are therefore found and written in the
        // work folder.
        options.workingDirectory = work.path();
        return runProcess(args, options);
    }
    std::string models() const { return home.file(".local/share/NodletApp/Models"); }
};

// Splits at line feeds and marks a last line that lacks one: "a\nb" gives "a" and "b(no line
// feed)". A missing final line feed thus fails the comparisons instead of going unnoticed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size()) result.push_back(text.substr(start) + "(no line feed)");
    return result;
}

// Checks the shape of the time stamp, not its value. The time uses hyphens where a colon would be
// usual, and regex_match demands that the whole name fits.
const std::regex folderName("nodlet-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ");

} // namespace

TEST_F(Generate, MeshyMakesAModelFileThatTheSnapshotRenders) {
    serveMeshy(services, {meshySucceeded(100)}, squareGlb());
    // The doubled and the trailing comma leave empty pieces, which urls drops, so exactly a.jpg
    // and b.jpg remain.
    const ProcessResult r =
        run({"--generate", "a.jpg,,b.jpg,"},
            {{"OPENAI_API_KEY", "sk-test"}, {"NODLET_MESH_PROVIDER", "meshy"}, {"MESHY_API_KEY", "mk-test"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(withoutLogLines(r.err), "");
    const auto out = lines(r.out);
    // Five stage lines and the path. ASSERT guards the end() - 1 and back() below, which need at
    // least one line.
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(
        std::vector<std::string>(out.begin(), out.end() - 1),
        (std::vector<std::string>{"\u2026 Studying your photos\u2026", "\u2026 Painting your face\u2026",
                                  "\u2026 Sculpting in 3D\u2026 0%", "\u2026 Sculpting in 3D\u2026 100%",
                                  "\u2026 Adding the spring\u2026"}));
    // The path is compared in parts, because the folder name holds the time of the run and cannot
    // be known beforehand.
    const fs::path model = out.back();
    EXPECT_EQ(model.filename(), "nodlet.glb");
    EXPECT_EQ(model.parent_path().parent_path(), fs::path(models()));
    EXPECT_TRUE(std::regex_match(model.parent_path().filename().string(), folderName)) << model;
    // The model file must hold the very bytes the 3D service delivered.
    EXPECT_EQ(Files::read(model), squareGlb());
    // Two photos, whatever the stray commas: the style reference and both go to the image service.
    const auto edit = images.requests().at(0);
    EXPECT_EQ(std::count_if(edit.parts.begin(), edit.parts.end(),
                            [](const auto& p) { return p.name == "image[]"; }),
              3);
    EXPECT_TRUE(fs::exists(model.parent_path() / "sources/photo2.jpg"));
    EXPECT_EQ(services.requests().at(0).header("Authorization"), "Bearer mk-test");

    // Feeds the printed path straight back in as "--model", which shows that the output can be
    // used as it stands. No keys are given, since rendering needs no service.
    const ProcessResult shot = run({"--snapshot", "shot.png", "--model", model.string()}, {});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    EXPECT_EQ(ImageCodec::sniff(Files::read(work.file("shot.png"))), ImageCodec::Format::png);
}

TEST_F(Generate, WithoutA3DServiceItPrintsTheModelFolder) {
    // With no 3D provider named and no key for one, the run ends with the painted picture. The
    // photo is given by its absolute path here, the other form urls accepts.
    const ProcessResult r = run({"--generate", work.file("a.jpg")}, {{"OPENAI_API_KEY", "sk-test"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    // No percentage here, unlike the run with the 3D service, which reports its progress.
    EXPECT_EQ(out[2], "\u2026 Sculpting in 3D\u2026");
    EXPECT_EQ(out[3], "\u2026 Adding the spring\u2026");
    // The printed path is the folder itself, so Models is one level up; with a model file it is
    // two.
    EXPECT_EQ(fs::path(out[4]).parent_path(), fs::path(models()));
    EXPECT_TRUE(fs::exists(fs::path(out[4]) / "front.png"));
    EXPECT_FALSE(fs::exists(fs::path(out[4]) / "nodlet.glb"));
}

TEST_F(Generate, FailuresPrintTheirMessageAndExitWithOne) {
    // In the second case generate owns the process although "--stylize" is present too, because
    // its row comes first in the command table; it then refuses a flag as its photo list. The
    // missing key is reported before any stage is printed, while the refused key leaves the stages
    // already reached on standard output.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> keys;
        std::string out, err;
    } cases[] = {
        {"no photo list",
         {"--generate"},
         {{"OPENAI_API_KEY", "sk"}},
         "",
         "error: --generate needs photo paths\n"},
        {"the next flag is no photo list",
         {"--generate", "--stylize", "a.jpg"},
         {{"OPENAI_API_KEY", "sk"}},
         "",
         "error: --generate needs photo paths\n"},
        {"no image-service key",
         {"--generate", "a.jpg"},
         {},
         "",
         "error: Add your OpenAI API key in Settings first.\n"},
        {"the 3D service refuses the key",
         {"--generate", "a.jpg"},
         {{"OPENAI_API_KEY", "sk"}, {"NODLET_MESH_PROVIDER", "meshy"}, {"MESHY_API_KEY", "bad"}},
         "\u2026 Studying your photos\u2026\n\u2026 Painting your face\u2026\n\u2026 Sculpting in 3D\u2026 "
         "0%\n",
         "error: Meshy error 401: {\"message\":\"Invalid API key\"}\n"},
    };
    // Replaces the 3D service's success with a refusal; only the last case gets far enough to ask
    // it.
    services.on("POST", "/openapi/v1/image-to-3d", FakeReply(401, R"({"message":"Invalid API key"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All four runs share the fixture's home, so the count after the loop covers them
        // together: a folder left by one of the first three would raise it above 1.
        const ProcessResult r = run(c.args, c.keys);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out);
        // Log lines are taken out first, so the error must be all that remains on standard error.
        EXPECT_EQ(withoutLogLines(r.err), c.err);
    }
    // Only the run that reached the pipeline with a key made a folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 1);
}
