/*
 * Checks background removal on images drawn in memory, so the right answer is known for each one.
 * Drawn figures come with their true coverage per pixel and are used to judge quality, while flat
 * rectangles give sizes that can be checked exactly. matte() takes a decoded image and keeps its
 * size; cutout() takes encoded bytes and returns a PNG trimmed to the figure plus a margin, or
 * throws a Failure whose kind and message are both checked. Each test builds its own input, so
 * they can run in any order.
 */
#include "pipeline/BackgroundRemover.hpp"
#include "platform/ImageCodec.hpp"
#include "support/FigureFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace nodlet;
using test::FigureVariant;
using Kind = BackgroundRemover::Failure::Kind;

namespace {

// A plain image of one colour, optionally with a hard-edged rectangle and a vertical gradient.
struct Plain {
    // The tests fill this aggregate by position, so reordering the fields would silently change
    // their images.
    int width, height;
    std::array<std::uint8_t, 3> colour;
    // With zero width or height no pixel passes the rectangle test, so the default is an image
    // without a figure.
    int rectLeft = 0, rectTop = 0, rectWidth = 0, rectHeight = 0;
    std::array<std::uint8_t, 3> rectColour{30, 60, 160};
    int gradient = 0; // levels darker at the bottom than at the top
    int noise = 0;    // up to this many levels either way, per channel
};

// Each pixel is fully opaque, so its straight and premultiplied colours are the same and the
// buffer can go to Image unchanged. The gradient darkens only the background; noise also touches
// the rectangle.
Image plainImage(const Plain& p) {
    std::vector<std::uint8_t> rgba(std::size_t(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const bool inRect = x >= p.rectLeft && x < p.rectLeft + p.rectWidth && y >= p.rectTop &&
                                y < p.rectTop + p.rectHeight;
            std::uint8_t* px = &rgba[(std::size_t(y) * p.width + x) * 4];
            for (int k = 0; k < 3; ++k) {
                // Multiplying before the integer division keeps the steps of the gradient. With a
                // gradient of 20 and a height of 200, row 100 gets 20 * 100 / 199 = 10 levels
                // darker. The max avoids a division by zero for an image one row high.
                const int base = inRect
                                     ? p.rectColour[std::size_t(k)]
                                     : p.colour[std::size_t(k)] - p.gradient * y / std::max(1, p.height - 1);
                // The noise is a hash of the pixel index and channel instead of a random number,
                // so each run draws the same image. The unsigned arithmetic wraps by definition.
                const std::uint32_t hash =
                    (std::uint32_t(y * p.width + x) * 3u + std::uint32_t(k)) * 2654435761u;
                // The shift leaves at most 65535, which stays positive as an int. For noise 3 the
                // remainder of 7 is 0 to 6, and subtracting 3 gives -3 to 3.
                const int jitter = p.noise ? int(hash >> 16) % (2 * p.noise + 1) - p.noise : 0;
                // Clamping has to come before the narrowing, or 256 would wrap round to 0 and
                // leave a black dot in a bright area.
                px[k] = std::uint8_t(std::clamp(base + jitter, 0, 255));
            }
            px[3] = 255;
        }
    return Image(p.width, p.height, std::move(rgba));
}

test::FigureOptions figure(test::FigureBackground background, FigureVariant variant, bool shadow) {
    test::FigureOptions s;
    s.background = std::move(background);
    s.variant = variant;
    s.shadow = shadow;
    return s;
}

// Grey clothes are a darker shade of a white background, as a cast shadow is, and smoothly lit.
test::FigureOptions greyClothes(test::FigureOptions s) {
    s.palette.shirt = s.palette.trousers = {200, 200, 204};
    return s;
}

// Corner and centre pixels of a decoded cut-out.
std::uint8_t alphaAt(const Image& image, int x, int y) {
    return image.pixel(x, y)[3];
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Segmentation quality against the drawn coverage.

struct SegmentationCase {
    const char* name;
    test::FigureOptions options;
    // The least overlap accepted, as intersection over union. The cases below all keep this
    // default; a harder one can set its own third value.
    double minIoU = 0.97;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SegmentationCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SegmentationCase& c, std::ostream* out) {
    *out << c.name;
}

class Segmentation : public ::testing::TestWithParam<SegmentationCase> {};

// Overlap alone would miss small faults: one stray pixel hardly changes the ratio, yet it can
// stretch the trimmed box a long way. The arm gap, the specks and the box are therefore checked
// separately.
TEST_P(Segmentation, FindsTheDrawnFigureAndNothingElse) {
    const SegmentationCase& c = GetParam();
    const test::FigureFixture fixture = test::makeFigure(c.options);
    const Image matte = BackgroundRemover::matte(fixture.image());
    ASSERT_EQ(matte.width(), fixture.width);
    ASSERT_EQ(matte.height(), fixture.height);

    EXPECT_GE(test::intersectionOverUnion(fixture, matte), c.minIoU);

    // The background gap between the arm and the body comes out transparent.
    std::size_t gap = 0, open = 0;
    // The comma joins both updates under the if, so open counts only pixels that belong to the gap
    // and are less than half opaque.
    for (std::size_t i = 0; i < fixture.gap.size(); ++i)
        if (fixture.gap[i]) ++gap, open += matte.bytes()[i * 4 + 3] < 128;
    // This stops the test before the division below could have a zero divisor, and before a tiny
    // gap could pass by chance.
    ASSERT_GT(gap, 100u) << "the fixture lost its arm gap";
    EXPECT_GE(double(open) / double(gap), 0.95);

    // No specks: nothing visible farther than 3 px from the figure. They would widen the trim.
    std::size_t specks = 0;
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x) {
            // Any alpha above zero counts as visible here, unlike in the box check further down,
            // which needs at least half opacity.
            if (!alphaAt(matte, x, y)) continue;
            bool nearFigure = false;
            for (int dy = -3; dy <= 3 && !nearFigure; ++dy)
                for (int dx = -3; dx <= 3 && !nearFigure; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    // The bounds are tested first, so truth is never read outside the image.
                    // Coverage just above 0.02 already counts as figure, which lets the faint rim
                    // of a smooth edge pass. The search window is a 7 x 7 square, so a diagonal
                    // offset of 3 and 3 is still near.
                    nearFigure = xx >= 0 && yy >= 0 && xx < fixture.width && yy < fixture.height &&
                                 fixture.truth[std::size_t(yy) * fixture.width + xx] > 0.02f;
                }
            specks += !nearFigure;
        }
    EXPECT_EQ(specks, 0u);

    // The trim follows the figure: within 3 px of its box (a shadow may only extend it at the feet).
    const auto truth = fixture.truthBox();
    // The box starts inside out, so the first pixel found sets all four sides. If no pixel is
    // found, right and bottom stay at -1.
    int left = fixture.width, top = fixture.height, right = -1, bottom = -1;
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x)
            if (alphaAt(matte, x, y) > 127)
                left = std::min(left, x), top = std::min(top, y), right = std::max(right, x),
                bottom = std::max(bottom, y);
    EXPECT_NEAR(left, truth[0], 3);
    EXPECT_NEAR(top, truth[1], 3);
    EXPECT_NEAR(right, truth[2], 3);
    // A shadow may be kept in part below the feet, so the lower limit is looser. For a true bottom
    // row of 500, rows 497 to 508 are accepted with a shadow and 497 to 503 without.
    if (c.options.shadow) {
        EXPECT_GE(bottom, truth[3] - 3);
        EXPECT_LE(bottom, truth[3] + 8);
    } else {
        EXPECT_NEAR(bottom, truth[3], 3);
    }
}

// The lambda turns each case's name into the suffix of its test name. GoogleTest needs these to be
// unique and made only of letters, digits and underscores, so a new case must follow that.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Segmentation,
    ::testing::Values(
        SegmentationCase{"whiteFront", figure(test::whiteBackground(), FigureVariant::front, false)},
        SegmentationCase{"whiteFrontShadow", figure(test::whiteBackground(), FigureVariant::front, true)},
        SegmentationCase{"whiteTwoObjectsShadow",
                         figure(test::whiteBackground(), FigureVariant::twoObjects, true)},
        SegmentationCase{"lightGreyFront", figure(test::lightGreyBackground(), FigureVariant::front, false)},
        SegmentationCase{"lightGreyBackShadow",
                         figure(test::lightGreyBackground(), FigureVariant::back, true)},
        SegmentationCase{"lightGreyCutAtBottom",
                         figure(test::lightGreyBackground(), FigureVariant::cutAtBottom, false)},
        SegmentationCase{"tealCutAtBottom",
                         figure(test::tealBackground(), FigureVariant::cutAtBottom, false)},
        SegmentationCase{"tealFrontShadow", figure(test::tealBackground(), FigureVariant::front, true)},
        SegmentationCase{"greenTwoObjects",
                         figure(test::greenBackground(), FigureVariant::twoObjects, false)},
        SegmentationCase{"whiteGreyClothesShadow",
                         greyClothes(figure(test::whiteBackground(), FigureVariant::front, true))},
        SegmentationCase{"whiteGreyTrousersCutAtBottom",
                         greyClothes(figure(test::whiteBackground(), FigureVariant::cutAtBottom, false))}),
    [](const ::testing::TestParamInfo<SegmentationCase>& info) { return std::string(info.param.name); });

TEST(BackgroundRemover, KeepsBothObjectsAndTrimsToBoth) {
    const test::FigureFixture fixture =
        test::makeFigure(figure(test::whiteBackground(), FigureVariant::twoObjects, false));
    const Image cut = ImageCodec::decode(BackgroundRemover::cutout(fixture.png(), 0));
    // The box holds inclusive pixel positions, hence the + 1 below: columns 100 to 299 are 200
    // pixels wide. The margin of 0 makes the canvas equal to the trim.
    const auto truth = fixture.truthBox();
    // The ball sets the right and bottom edge of the trim, the figure the left and top.
    EXPECT_NEAR(cut.width(), truth[2] - truth[0] + 1, 4);
    EXPECT_NEAR(cut.height(), truth[3] - truth[1] + 1, 4);
}

// A partly covered edge pixel of the input is a mix of figure and green. The test measures how far
// such pixels lie from the pure figure colour before and after the matte, and wants at least half
// of that distance gone.
TEST(BackgroundRemover, CleansTheBackgroundOutOfEdgeColours) {
    const test::FigureFixture fixture =
        test::makeFigure(figure(test::greenBackground(), FigureVariant::front, false));
    const Image matte = BackgroundRemover::matte(fixture.image());
    // The matte holds colours multiplied by their alpha. They must be divided back first, or a
    // half-transparent pixel would look too dark next to the straight colours of the fixture.
    const std::vector<std::uint8_t> straight = Image::unpremultiplied(matte);
    double rawError = 0, cleanError = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < fixture.truth.size(); ++i) {
        const float a = fixture.truth[i];
        // Only real edge pixels are compared. Pixels that are nearly all figure have little
        // background to remove, those that are nearly all background say little about the figure,
        // and a fully transparent result has no colour left to judge.
        if (a < 0.15f || a > 0.85f || straight[i * 4 + 3] == 0) continue;
        double raw = 0, clean = 0;
        for (int k = 0; k < 3; ++k) {
            const double want = fixture.figure[i * 3 + k];
            // Squared differences are summed over the three channels and the root is taken later,
            // which gives the distance in RGB. Differences of 3, 4 and 0 give 5.
            raw += std::pow(fixture.rgb[i * 3 + k] - want, 2);
            clean += std::pow(straight[i * 4 + k] - want, 2);
        }
        rawError += std::sqrt(raw), cleanError += std::sqrt(clean), ++count;
    }
    // With no samples both sums would be 0 and the next check would pass without testing anything.
    ASSERT_GT(count, 500u);
    // Both sums run over the same pixels, so comparing them is the same as comparing the means in
    // the message.
    EXPECT_LE(cleanError, rawError / 2)
        << "mean error raw " << rawError / count << ", cleaned " << cleanError / count;
}

// JPEG compression disturbs colours around the outline, so the overlap asked for is 0.95 instead
// of the 0.97 used for undamaged pixels.
TEST(BackgroundRemover, JpegInputStillFindsTheFigure) {
    const test::FigureFixture fixture =
        test::makeFigure(figure(test::whiteBackground(), FigureVariant::front, true));
    const Image matte = BackgroundRemover::matte(ImageCodec::decode(fixture.jpeg(85)));
    EXPECT_GE(test::intersectionOverUnion(fixture, matte), 0.95);
}

// ---------------------------------------------------------------------------------------------------------
// The cut-out's contract: canvas, margin, formats, failures.

TEST(BackgroundRemover, PadsTheTrimmedFigureBySixPercentOfItsLongerSide) {
    // A 1000 x 600 figure gives a 1120 x 720 canvas with margin 0.06, and exactly the trim with margin 0.
    const Image input = plainImage({1200, 800, {224, 224, 224}, 100, 120, 1000, 600});
    const std::vector<std::uint8_t> png = ImageCodec::encodePng(input);
    struct Row {
        double margin;
        int width, height;
    };
    // The margin is a share of the longer side and is added on all four sides. 0.06 of 1000 is 60,
    // so 1000 x 600 grows by 120 each way; 0.5 adds 500 per side and gives 2000 x 1600. A negative
    // margin acts as 0.
    for (const Row& row :
         {Row{0.06, 1120, 720}, Row{0, 1000, 600}, Row{0.5, 2000, 1600}, Row{-1, 1000, 600}}) {
        SCOPED_TRACE(row.margin);
        const std::vector<std::uint8_t> out = BackgroundRemover::cutout(png, row.margin);
        ASSERT_EQ(ImageCodec::sniff(out), ImageCodec::Format::png);
        const Image cut = ImageCodec::decode(out);
        ASSERT_EQ(cut.width(), row.width);
        ASSERT_EQ(cut.height(), row.height);
        // The margin in pixels is recovered from the expected width: (1120 - 1000) / 2 = 60. Pixel
        // (60, 60) is then the first of the figure and (59, 59) the last of the margin.
        const int p = (row.width - 1000) / 2;
        EXPECT_EQ(alphaAt(cut, p, p), 255) << "the trim's corner is figure";
        EXPECT_EQ(alphaAt(cut, cut.width() / 2, cut.height() / 2), 255);
        // The range covers the first three bytes, so this compares colour without alpha. 30, 60,
        // 160 is the default rectangle colour of Plain.
        EXPECT_EQ(std::vector<std::uint8_t>(cut.pixel(cut.width() / 2, cut.height() / 2),
                                            cut.pixel(cut.width() / 2, cut.height() / 2) + 3),
                  (std::vector<std::uint8_t>{30, 60, 160}));
        // Without a margin the corners belong to the figure, and p - 1 would be a position outside
        // the image.
        if (p > 0) {
            for (auto [x, y] : {std::pair{0, 0},
                                {cut.width() - 1, 0},
                                {0, cut.height() - 1},
                                {cut.width() - 1, cut.height() - 1},
                                {p - 1, p - 1}})
                EXPECT_EQ(alphaAt(cut, x, y), 0) << x << "," << y;
        }
    }
}

TEST(BackgroundRemover, FigureCutOutHasTransparentCorners) {
    const test::FigureFixture fixture =
        test::makeFigure(figure(test::lightGreyBackground(), FigureVariant::front, true));
    const Image cut = ImageCodec::decode(BackgroundRemover::cutout(fixture.png(), 0.06));
    const auto truth = fixture.truthBox();
    const int w = truth[2] - truth[0] + 1, h = truth[3] - truth[1] + 1;
    // The expected margin comes from the drawn box. A figure of 300 x 900 would get 54 pixels per
    // side. The sizes below may differ by 6, since the trim itself can be off by a few pixels.
    const int p = int(std::lround(0.06 * std::max(w, h)));
    EXPECT_NEAR(cut.width(), w + 2 * p, 6);
    EXPECT_NEAR(cut.height(), h + 2 * p, 6);
    for (auto [x, y] :
         {std::pair{0, 0}, {cut.width() - 1, 0}, {0, cut.height() - 1}, {cut.width() - 1, cut.height() - 1}})
        EXPECT_EQ(alphaAt(cut, x, y), 0);
    EXPECT_EQ(alphaAt(cut, cut.width() / 2, cut.height() / 2), 255);
}

TEST(BackgroundRemover, VeryLargeImageIsCutOnAReducedCopyAtFullSize) {
    const Image input = plainImage({2160, 2000, {236, 236, 236}, 500, 400, 1000, 1200});
    const Image matte = BackgroundRemover::matte(input);
    ASSERT_EQ(matte.width(), 2160);
    ASSERT_EQ(matte.height(), 2000);
    EXPECT_EQ(alphaAt(matte, 10, 10), 0);
    EXPECT_EQ(alphaAt(matte, 1000, 1000), 255);
    // The rectangle covers columns 500 to 1499 and rows 400 to 1599. These points lie 3 pixels
    // outside it and must be clear; those in the next loop lie 2 or 3 pixels inside and must be
    // solid. The narrow band between them is left unchecked.
    for (auto [x, y] : {std::pair{497, 1000}, {1502, 1000}, {1000, 397}, {1000, 1602}})
        EXPECT_EQ(alphaAt(matte, x, y), 0) << x << "," << y;
    for (auto [x, y] : {std::pair{502, 1000}, {1497, 1000}, {1000, 402}, {1000, 1597}})
        EXPECT_EQ(alphaAt(matte, x, y), 255) << x << "," << y;
}

// The result has to be a PNG whatever the input format, because JPEG cannot hold transparency. The
// sizes get 2 pixels of slack for edges blurred by compression.
TEST(BackgroundRemover, JpegInGivesPngOut) {
    const Image input = plainImage({400, 300, {250, 250, 250}, 120, 80, 160, 140});
    const std::vector<std::uint8_t> out = BackgroundRemover::cutout(ImageCodec::encodeJpeg(input, 92), 0);
    ASSERT_EQ(ImageCodec::sniff(out), ImageCodec::Format::png);
    const Image cut = ImageCodec::decode(out);
    EXPECT_NEAR(cut.width(), 160, 2);
    EXPECT_NEAR(cut.height(), 140, 2);
}

TEST(BackgroundRemover, ImageWithoutFigureFailsWithNoForeground) {
    // The empty braces in the gradient rows set the rectangle colour to zeros, not to its default.
    // That has no effect, since the rectangle has no area.
    const std::vector<Plain> rows = {
        {300, 200, {224, 224, 224}},
        {300, 200, {0, 177, 64}},
        {300, 200, {250, 250, 250}, 0, 0, 0, 0, {}, 20},    // a plain gradient
        {300, 200, {222, 222, 222}, 0, 0, 0, 0, {}, 15, 3}, // a noisy gradient
        {1, 1, {10, 20, 30}},
        {3, 300, {250, 250, 250}}, // narrower than the border ring
    };
    for (const Plain& row : rows) {
        try {
            BackgroundRemover::cutout(ImageCodec::encodePng(plainImage(row)), 0.06);
            // Reached only if cutout() returned normally. An exception of another type is not
            // caught here, and GoogleTest reports it as a failure of the test.
            ADD_FAILURE() << "no failure for " << row.width << "x" << row.height;
        } catch (const BackgroundRemover::Failure& failure) {
            EXPECT_EQ(failure.kind(), Kind::noForeground);
            EXPECT_STREQ(failure.what(), "Couldn't find the figure to cut out of the background.");
        }
    }
}

TEST(BackgroundRemover, BytesThatAreNoImageFailWithBadImage) {
    std::vector<std::uint8_t> garbage(4096);
    // A fixed formula gives the same bytes on each run. The first one is 0, which starts neither a
    // PNG nor a JPEG.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = std::uint8_t(i * 2654435761u >> 13);
    const Image good = plainImage({64, 64, {240, 240, 240}, 16, 16, 32, 32});
    std::vector<std::uint8_t> truncated = ImageCodec::encodePng(good);
    // Half of the file still begins with a valid PNG signature, so this input can only be refused
    // by decoding it, not by looking at its first bytes.
    truncated.resize(truncated.size() / 2);
    for (const auto& bytes : {garbage, std::vector<std::uint8_t>{}, truncated}) {
        try {
            BackgroundRemover::cutout(bytes, 0.06);
            ADD_FAILURE() << "no failure for " << bytes.size() << " bytes";
        } catch (const BackgroundRemover::Failure& failure) {
            EXPECT_EQ(failure.kind(), Kind::badImage);
            EXPECT_STREQ(failure.what(), "Couldn't decode the generated image.");
        }
    }
}

TEST(BackgroundRemover, ImageWithTransparentBackgroundKeepsItsOwnAlpha) {
    // A soft-edged disc on a clear background, drawn in a colour the background model would call background.
    const int size = 200;
    std::vector<std::uint8_t> rgba(std::size_t(size) * size * 4, 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - 100, y + 0.5 - 100);
            // Alpha falls from full to none over one pixel of radius. At distance 59.5 it is 255,
            // at 60 it is 128 and from 60.5 on it is 0.
            const auto a = std::uint8_t(std::lround(255 * std::clamp(60.5 - d, 0.0, 1.0)));
            std::uint8_t* px = &rgba[(std::size_t(y) * size + x) * 4];
            px[0] = px[1] = px[2] = 240;
            px[3] = a;
        }
    std::vector<std::uint8_t> premultiplied = rgba;
    // Image expects premultiplied colours. The work is done on a copy, while rgba stays as the
    // reference for the alpha comparison below; premultiplying leaves alpha itself as it is.
    Image::premultiply(premultiplied);
    const Image cut = ImageCodec::decode(
        BackgroundRemover::cutout(ImageCodec::encodePng(Image(size, size, premultiplied)), 0));
    // Columns 40 to 159 are the ones with any alpha: column 40 has its centre 59.5 from the
    // middle, column 39 already 60.5. That gives 120 pixels, and the offset of 40 used in the loop
    // below.
    ASSERT_EQ(cut.width(), 120);
    ASSERT_EQ(cut.height(), 120);
    for (int y = 0; y < cut.height(); ++y)
        for (int x = 0; x < cut.width(); ++x)
            ASSERT_EQ(alphaAt(cut, x, y), rgba[(std::size_t(y + 40) * size + x + 40) * 4 + 3])
                << x << "," << y;
}

TEST(BackgroundRemover, RepeatedAndConcurrentCallsGiveTheSameBytes) {
    const test::FigureFixture fixture =
        test::makeFigure(figure(test::whiteBackground(), FigureVariant::back, true));
    const std::vector<std::uint8_t> png = fixture.png();
    const std::vector<std::uint8_t> first = BackgroundRemover::cutout(png, 0.06);
    std::vector<std::uint8_t> a, b;
    // Both threads only read png and each writes its own vector, so no lock is needed. The results
    // may be compared only after both joins.
    std::thread ta([&] { a = BackgroundRemover::cutout(png, 0.06); });
    std::thread tb([&] { b = BackgroundRemover::cutout(png, 0.06); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, first);
}
