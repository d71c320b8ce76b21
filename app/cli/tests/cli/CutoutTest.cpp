// `nodlet --cutout` as users run it: the real binary, no display, a private home.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "support/FigureFixture.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

using namespace nodlet;
using test::ProcessResult;

namespace {

// The binary runs with no display and a home of its own, from a working folder of its own.
struct Cutout : ::testing::Test {
    test::TempDir home, work;

    // Takes the arguments without the program's path and puts the binary in front. Relative names
    // in them resolve against the work folder.
    ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), test::nodletBinary());
        test::ProcessOptions options;
        options.environment = {{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.file(".config")},
                               {"XDG_DATA_HOME", home.file(".local/share")},
                               {"XDG_CACHE_HOME", home.file(".cache")},
                               {"LANG", "C.UTF-8"}};
        options.workingDirectory = work.path();
        return test::runProcess(args, options);
    }
    // The absolute path of a file the command knows by its relative name: the tests prepare and
    // check files through this, while the command line says just "in.png".
    std::string at(const std::string& name) const { return work.file(name); }
};

test::FigureOptions on(test::FigureBackground background) {
    test::FigureOptions options;
    options.background = std::move(background);
    return options;
}

} // namespace

// Runs the same figure through a lossless and a lossy input and compares both results with the box
// the fixture knows to be true.
TEST_F(Cutout, WritesTheFigureWithATransparentBorderAndSaysSo) {
    test::FigureOptions options = on(test::lightGreyBackground());
    options.shadow = true;
    const test::FigureFixture fixture = test::makeFigure(options);
    Files::writeAtomically(at("figure.png"), fixture.png());
    Files::writeAtomically(at("figure.jpg"), fixture.jpeg(90));
    std::filesystem::create_directory(at("rel"));

    for (const std::string in : {"figure.png", "figure.jpg"}) {
        SCOPED_TRACE(in);
        // Without this the second round could pass on the picture left by the first.
        std::filesystem::remove(at("rel/out.png"));
        const ProcessResult r = run({"--cutout", in, "--out", "rel/out.png"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The path is printed as it was given, not made absolute.
        EXPECT_EQ(r.out, "wrote rel/out.png\n");
        EXPECT_EQ(r.err, "");
        const std::vector<std::uint8_t> bytes = Files::read(at("rel/out.png"));
        ASSERT_EQ(ImageCodec::sniff(bytes), ImageCodec::Format::png);
        const Image cut = ImageCodec::decode(bytes);
        const auto box = fixture.truthBox();
        // The box corners are inclusive, hence the + 1: columns 10 to 19 are 10 pixels. A figure
        // of 200 by 300 has p = 18, so the picture should measure about 236 by 336, with 8 pixels
        // of tolerance in each direction.
        const int w = box[2] - box[0] + 1, h = box[3] - box[1] + 1,
                  p = int(std::lround(0.06 * std::max(w, h)));
        EXPECT_NEAR(cut.width(), w + 2 * p, 8);
        EXPECT_NEAR(cut.height(), h + 2 * p, 8);
        // Component 3 is alpha. The four corners lie in the margin and must be fully transparent,
        // while the centre lies within the figure and must be fully opaque.
        for (auto [x, y] : {std::pair{0, 0},
                            {cut.width() - 1, 0},
                            {0, cut.height() - 1},
                            {cut.width() - 1, cut.height() - 1}})
            EXPECT_EQ(cut.pixel(x, y)[3], 0) << x << "," << y;
        EXPECT_EQ(cut.pixel(cut.width() / 2, cut.height() / 2)[3], 255);
    }
}

TEST_F(Cutout, ReplacesAnExistingOutputFile) {
    const test::FigureFixture fixture = test::makeFigure(on(test::whiteBackground()));
    Files::writeAtomically(at("in.png"), fixture.png());
    Files::writeAtomically(at("out.png"), std::string("old contents"));
    // The flag appears twice and the first occurrence counts, so out.png is replaced and
    // second.png must not appear.
    const ProcessResult r = run({"--cutout", "in.png", "--out", "out.png", "--out", "second.png"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "wrote out.png\n");
    EXPECT_EQ(ImageCodec::sniff(Files::read(at("out.png"))), ImageCodec::Format::png);
    EXPECT_FALSE(Files::exists(at("second.png")));
}

TEST_F(Cutout, FailuresPrintTheirMessageAndWriteNothing) {
    // 64 × 64 pixels of 4 bytes, all 224: a valid picture of one flat colour, with no figure to
    // tell from the background.
    std::vector<std::uint8_t> plain(64 * 64 * 4, 224);
    Files::writeAtomically(at("plain.png"), ImageCodec::encodePng(Image(64, 64, std::move(plain))));
    // The name ends in .png but the contents are text, so the run gets as far as decoding and
    // fails there.
    Files::writeAtomically(at("notes.png"), std::string("these are notes, not an image"));
    const test::FigureFixture fixture = test::makeFigure(on(test::tealBackground()));
    Files::writeAtomically(at("in.png"), fixture.png());
    const std::string usage = "error: usage: --cutout in.png --out cutout.png\n";

    struct Row {
        std::vector<std::string> args;
        std::string err; // empty: any text after "error: "
    };
    // The usage rows cover a flag that is absent, one that comes last, and one followed by an
    // element beginning with "--". The last two rows fail on reading and on writing a file, and
    // their wording is left open.
    const std::vector<Row> rows = {
        {{"--cutout"}, usage},
        {{"--cutout", "in.png"}, usage},
        {{"--out", "x.png", "--cutout"}, usage},
        {{"--cutout", "in.png", "--out", "--x"}, usage},
        {{"--cutout", "--out", "x.png"}, usage},
        {{"--cutout", "notes.png", "--out", "x.png"}, "error: Couldn't decode the generated image.\n"},
        {{"--cutout", "plain.png", "--out", "x.png"},
         "error: Couldn't find the figure to cut out of the background.\n"},
        {{"--cutout", "missing.png", "--out", "x.png"}, ""},
        {{"--cutout", "in.png", "--out", "no/such/folder/x.png"}, ""},
    };
    for (const Row& row : rows) {
        // Labels a failure with the row's second argument, or with its sole one when the row has
        // just "--cutout".
        SCOPED_TRACE(row.args.size() > 1 ? row.args[1] : row.args[0]);
        const ProcessResult r = run(row.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        // For open wording only the frame is checked: the "error: " prefix and the closing line
        // feed.
        if (row.err.empty()) {
            EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        } else {
            EXPECT_EQ(r.err, row.err);
        }
        // The rows share one work folder, so an x.png written by one row would fail the later ones
        // too.
        EXPECT_FALSE(Files::exists(at("x.png")));
    }
    // The missing file is named in its message.
    EXPECT_NE(run({"--cutout", "missing.png", "--out", "x.png"}).err.find("missing.png"), std::string::npos);
}
