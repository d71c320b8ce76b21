// The local pipeline end to end against loopback services: an image service, a fal queue and a Meshy
// task endpoint, in a private home, with the 3D services' pauses in virtual time.
#include "pipeline/NodletPipeline.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"
#include "support/FigureFixture.hpp"
#include "support/ScratchHome.hpp"
#include "support/ServiceFakes.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace nodlet;
namespace fs = std::filesystem;
using test::FakeReply;
using test::FakeServer;
using Stage = NodletPipeline::Stage;
using Stages = std::vector<Stage>;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The seed changes the figure, which gives two services' replies that can be told apart by their
// bytes.
Bytes figurePng(std::uint64_t seed) {
    test::FigureOptions figure;
    figure.background = test::lightGreyBackground();
    figure.width = 256;
    figure.height = 384;
    figure.seed = seed;
    return test::makeFigure(figure).png();
}

// Lists files and folders relative to the given folder. The names are sorted because directory
// order is unspecified, and a missing folder gives an empty list, so "nothing was made" can be
// checked either way.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The members' order matters: dir and both servers have to exist before installation, whose
// initialiser writes a file into dir and reads the servers' addresses.
struct Pipeline : ::testing::Test {
    test::ScratchHome home;
    test::TempDir dir;
    FakeServer images, services{500};
    // One services address ends in a slash and the other does not, so both spellings are in use.
    test::InstallationOverride installation{test::writeInstallation(
        dir.file("installation.json"), images.baseUrl(), services.baseUrl() + "/", services.baseUrl())};
    VirtualClock clock;
    const Bytes toy = figurePng(1);
    // Has to be a real GLB, because the pipeline opens the service's model before accepting it.
    const Bytes glb = test::squareGlb();
    std::string photoA, photoB;
    Stages stages;

    // Lays out what a run reads: the recipe, the style reference and two photos. The image service
    // answers with toy unless a test replaces the route.
    Pipeline() {
        dir.write("generation/generation.json",
                  std::string(R"({"toy":"make a toy","frontQuality":"high","size":"1024x1536"})"));
        dir.write("generation/style-reference.webp",
                  ImageCodec::encodeWebp(Image(8, 8, Bytes(8 * 8 * 4, 255)), 80));
        photoA =
            dir.write("photos/a.JPG", ImageCodec::encodeJpeg(Image(40, 30, Bytes(40 * 30 * 4, 255)), 90));
        // PNG data under a .heic name: the copy has to keep the extension while the run still
        // succeeds.
        photoB = dir.write("photos/b.heic", ImageCodec::encodePng(Image(30, 40, Bytes(30 * 40 * 4, 255))));
        test::serveImageEdits(images, toy);
    }

    // The pipeline holds a pointer to the fixture's clock, and its resource lookup refers to the
    // fixture, so it must not outlive the test.
    NodletPipeline pipeline(MeshProvider provider, std::string falKey = "", std::string meshyKey = "") {
        GenerationSettings settings;
        settings.openAIKey = "sk-test";
        settings.provider = provider;
        settings.falKey = std::move(falKey);
        settings.meshyKey = std::move(meshyKey);
        NodletPipeline p(settings);
        p.clock = &clock;
        p.resource = [this](const std::string& name) { return dir.file("generation/" + name); };
        return p;
    }
    // Appends to stages without clearing, so a test with several runs clears it in between.
    std::string run(const NodletPipeline& p, const std::vector<std::string>& photos) {
        return p.run(photos, [this](const Stage& stage) { stages.push_back(stage); });
    }
    std::string failure(const NodletPipeline& p, const std::vector<std::string>& photos) {
        try {
            run(p, photos);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // The one model folder a run made.
    std::string onlyFolder() const {
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(Paths::modelsFolder()))
            folders.push_back(entry.path());
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value; hence
        // the guard for an empty list below.
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? "" : folders.front();
    }
};

} // namespace

TEST_F(Pipeline, WithoutA3DServiceTheFolderIsTheReliefModel) {
    // A provider without its own key does not fall back to the other service, even though that
    // one's key is set.
    const struct {
        const char* name;
        NodletPipeline subject;
    } cases[] = {
        {"openai", pipeline(MeshProvider::openai, "fk", "mk")},
        {"fal with an empty key", pipeline(MeshProvider::fal, "", "mk")},
        {"meshy with an empty key", pipeline(MeshProvider::meshy, "fk", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stages.clear();
        const std::string folder = run(c.subject, {photoA, photoB});
        // Sculpting is reported once and without a fraction, since no service gives progress here.
        EXPECT_EQ(stages,
                  (Stages{Stage::studying(), Stage::painting(), Stage::sculpting(), Stage::finishing()}));
        // Without a 3D service the result is the folder itself; with one it is the path of the GLB
        // inside it.
        EXPECT_EQ(fs::path(folder).parent_path(), fs::path(Paths::modelsFolder()));
        EXPECT_EQ(fs::path(folder).filename().string().rfind("nodlet-", 0), 0u);
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"front.png", "sources", "sources/photo1.JPG",
                                                             "sources/photo2.heic", "sources/toy.png"}));
        EXPECT_EQ(Files::read(folder + "/sources/photo1.JPG"), Files::read(photoA));
        EXPECT_EQ(Files::read(folder + "/sources/photo2.heic"), Files::read(photoB));
        EXPECT_EQ(Files::read(folder + "/sources/toy.png"), toy);
        const Image front = ImageCodec::decode(Files::read(folder + "/front.png"));
        // Index 3 is the alpha of the corner pixel.
        EXPECT_EQ(front.pixel(0, 0)[3], 0) << "the cut-out has a transparent margin";
    }
    // Holds for all three cases together, as the server is shared.
    EXPECT_EQ(services.requestCount(), 0u);
    // The photos the caller named went to the image service, after the style reference.
    const auto edit = images.requests().at(0);
    EXPECT_EQ(edit.header("Authorization"), "Bearer sk-test");
    // The style reference and the two photos make three parts. Only the first case's request is
    // looked at.
    EXPECT_EQ(std::count_if(edit.parts.begin(), edit.parts.end(),
                            [](const auto& p) { return p.name == "image[]"; }),
              3);
}

TEST_F(Pipeline, FalsModelIsTheResultAndItsProgressTheSculptingStages) {
    test::serveFal(services, "fal-ai/trellis",
                   {R"({"status":"IN_QUEUE"})", R"({"status":"IN_PROGRESS"})", R"({"status":"COMPLETED"})"},
                   glb);
    const std::string model = run(pipeline(MeshProvider::fal, "fk"), {photoA});
    // The first 0.0 is reported before any reply. Then each poll gives one stage: IN_QUEUE 0.0,
    // IN_PROGRESS no fraction, COMPLETED 1.0.
    EXPECT_EQ(stages,
              (Stages{Stage::studying(), Stage::painting(), Stage::sculpting(0.0), Stage::sculpting(0.0),
                      Stage::sculpting(), Stage::sculpting(1.0), Stage::finishing()}));
    const std::string folder = fs::path(model).parent_path();
    EXPECT_EQ(fs::path(model).filename(), "nodlet.glb");
    EXPECT_EQ(Files::read(model), glb);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"front.png", "nodlet.glb", "sources",
                                                         "sources/photo1.JPG", "sources/toy.png"}));
    // The service got the cut-out exactly as written to front.png, with the fal key.
    const auto submit = services.requests().at(0);
    EXPECT_EQ(submit.header("Authorization"), "Key fk");
    EXPECT_EQ(nlohmann::json::parse(submit.body)["image_url"],
              MeshServices::pngDataUrl(Files::read(folder + "/front.png")));
}

TEST_F(Pipeline, MeshysModelIsTheResultAndItsPercentagesTheSculptingStages) {
    test::serveMeshy(services, {R"({"status":"IN_PROGRESS","progress":45})", test::meshySucceeded(100)}, glb);
    const std::string model = run(pipeline(MeshProvider::meshy, "", "mk"), {photoA, photoB});
    // As with fal, sculpting starts at 0.0 before the first poll; 45 percent then becomes 0.45.
    EXPECT_EQ(stages, (Stages{Stage::studying(), Stage::painting(), Stage::sculpting(0.0),
                              Stage::sculpting(0.45), Stage::sculpting(1.0), Stage::finishing()}));
    EXPECT_EQ(Files::read(model), glb);
    EXPECT_EQ(services.requests().at(0).header("Authorization"), "Bearer mk");
}

TEST_F(Pipeline, WithoutAnImageKeyNothingIsMadeAndNoStageReported) {
    // With a built-in key the empty setting would not be missing, and the run would go ahead.
    if (BundledKey::openAI()) GTEST_SKIP() << "this installation ships a built-in key";
    NodletPipeline p = pipeline(MeshProvider::meshy, "", "mk");
    // Cleared afterwards because the helper always fills in an image key.
    p.settings.openAIKey.clear();
    try {
        run(p, {photoA});
        FAIL() << "no failure";
    } catch (const NodletPipeline::MissingKey& e) {
        EXPECT_STREQ(e.what(), "Add your OpenAI API key in Settings first.");
    }
    // The key is checked before the first stage, the model folder and any request.
    EXPECT_TRUE(stages.empty());
    EXPECT_TRUE(entries(Paths::modelsFolder()).empty());
    EXPECT_EQ(images.requestCount() + services.requestCount(), 0u);
}

TEST_F(Pipeline, PhotoCopiesKeepTheirOwnExtensionAndAFailedCopyIsSkipped) {
    // A photo without an extension. Its copy is called "photo1." because the dot is written even
    // when nothing follows it.
    const std::string bare = dir.write("photos/portrait", Files::read(photoB));
    const std::string folder = run(pipeline(MeshProvider::openai), {bare, photoA});
    EXPECT_EQ(Files::read(folder + "/sources/photo1."), Files::read(bare));
    EXPECT_EQ(Files::read(folder + "/sources/photo2.JPG"), Files::read(photoA));

    // A photo that cannot be read is not copied; the image step then reports it where it lies.
    fs::remove_all(Paths::modelsFolder());
    stages.clear();
    try {
        // The first photo can be read and is copied, so the folder shows that one failed copy does
        // not undo or stop the others.
        run(pipeline(MeshProvider::openai), {photoA, dir.file("photos/missing.jpg")});
        FAIL() << "no failure";
    } catch (const OpenAINodletImage::PhotoError& e) {
        // The error names the caller's path, not the place the copy would have had.
        EXPECT_EQ(e.path(), dir.file("photos/missing.jpg"));
    }
    // Painting is already reported when the error comes: the missing photo is passed over while
    // copying and only stops the image step.
    EXPECT_EQ(stages, (Stages{Stage::studying(), Stage::painting()}));
    EXPECT_EQ(entries(onlyFolder()), (std::vector<std::string>{"sources", "sources/photo1.JPG"}));
}

TEST_F(Pipeline, AFailedStepLeavesWhatWasMadeSoFar) {
    // The cases fail later and later. A refused image leaves just the photo's copy, while a
    // failure of the 3D step also leaves toy.png and front.png.
    const struct {
        const char* name;
        std::function<void(FakeServer& images, FakeServer& services)> serve;
        std::string text;
        std::vector<std::string> left;
    } cases[] = {
        {"the image service refuses",
         [](FakeServer& images, FakeServer&) {
             images.on("POST", "/v1/images/edits", FakeReply(500, R"({"error":{"message":"down"}})"));
         },
         "OpenAI (500): down",
         {"sources", "sources/photo1.JPG"}},
        {"the 3D service fails",
         [this](FakeServer&, FakeServer& services) {
             test::serveFal(services, "fal-ai/trellis", {R"({"status":"FAILED"})"}, glb);
         },
         "3D generation failed: FAILED",
         {"front.png", "sources", "sources/photo1.JPG", "sources/toy.png"}},
        {"the service's model is truncated",
         [this](FakeServer&, FakeServer& services) {
             // The first 60 bytes keep the GLB magic, so this model passes the check that the next
             // case fails and breaks only when opened.
             test::serveFal(services, "fal-ai/trellis", {R"({"status":"COMPLETED"})"},
                            Bytes(glb.begin(), glb.begin() + 60));
         },
         "3D generation failed: the service\u2019s model can\u2019t be opened: ",
         {"front.png", "sources", "sources/photo1.JPG", "sources/toy.png"}},
        {"the service's model is no GLB at all",
         [](FakeServer&, FakeServer& services) {
             const std::string page = "<html>Service unavailable</html>";
             test::serveFal(services, "fal-ai/trellis", {R"({"status":"COMPLETED"})"},
                            Bytes(page.begin(), page.end()));
         },
         "3D generation failed: the service\u2019s model is not a GLB file.",
         {"front.png", "sources", "sources/photo1.JPG", "sources/toy.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without model folders, because onlyFolder() expects exactly one.
        fs::remove_all(Paths::modelsFolder());
        test::serveImageEdits(images, toy);
        // Has to follow serveImageEdits, since the first case replaces the route set there.
        c.serve(images, services);
        const std::string text = failure(pipeline(MeshProvider::fal, "fk"), {photoA});
        // Compares only the beginning: the text for a truncated model goes on with a detail after
        // the colon.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
        EXPECT_EQ(entries(onlyFolder()), c.left);
    }
}

TEST_F(Pipeline, RunsStartedTogetherKeepTheirOwnFolders) {
    // The fault guarded: two runs in one second shared a folder, and one figure showed the other's face.
    const Bytes other = figurePng(2);
    images.on("POST", "/v1/images/edits", [&](const test::RecordedRequest& request) {
        // Tells the runs apart by their images, whichever arrives first: style reference plus one
        // photo is 2, plus two photos is 3.
        const bool two = std::count_if(request.parts.begin(), request.parts.end(),
                                       [](const auto& p) { return p.name == "image[]"; }) == 3;
        const Bytes& png = two ? other : toy;
        const nlohmann::json reply = {
            {"data", {{{"b64_json", Text::base64Encode(std::string(png.begin(), png.end()))}}}}};
        return FakeReply(200, reply.dump());
    });
    // Both threads share this one pipeline, so run() has to work without changing it.
    const NodletPipeline p = pipeline(MeshProvider::openai);
    std::string first, second;
    // The stages are ignored here because the fixture's list has no lock, and two threads would
    // append to it at once.
    std::thread a([&] { first = p.run({photoA}, [](const Stage&) {}); });
    std::thread b([&] { second = p.run({photoA, photoB}, [](const Stage&) {}); });
    // The results are written by the threads and may be read only after both joins.
    a.join();
    b.join();
    EXPECT_NE(first, second);
    EXPECT_EQ(Files::read(first + "/sources/toy.png"), toy);
    EXPECT_EQ(Files::read(second + "/sources/toy.png"), other);
    // front.png, the sources folder, two photo copies and toy.png.
    EXPECT_EQ(entries(second).size(), 5u);
}
