#include "pipeline/OpenAINodletImage.hpp"
#include "platform/ImageCodec.hpp"
#include "support/TempDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace nodlet;
using nodlet::test::TempDir;

namespace {

// Left half red, right half blue, opaque unless `alpha` says otherwise.
Image halves(int w, int h, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            const bool left = x < w / 2;
            p[0] = left ? 230 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 230;
            p[3] = alpha;
        }
    Image::premultiply(px);
    return Image(w, h, std::move(px));
}

// A JPEG with an EXIF APP1 segment that holds only the orientation tag.
std::vector<std::uint8_t> withOrientation(std::vector<std::uint8_t> jpeg, std::uint16_t orientation) {
    const std::uint8_t tiff[] = {'I',  'I',  42, 0, 8, 0, 0, 0, // header, IFD at 8
                                 1,    0,                       // one entry
                                 0x12, 0x01, 3,  0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0, // SHORT
                                 0,    0,    0,  0}; // no next IFD
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
    const std::size_t length = app1.size() - 2;
    app1[2] = std::uint8_t(length >> 8);
    app1[3] = std::uint8_t(length & 0xFF);
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

Image prepared(const std::string& path) {
    const auto bytes = OpenAINodletImage::prepare(path);
    EXPECT_EQ(ImageCodec::sniff(bytes), ImageCodec::Format::jpeg);
    return ImageCodec::decode(bytes);
}

} // namespace

TEST(PhotoPreparation, LongerSideAtMost1536AndNeverEnlarged) {
    TempDir dir;
    const struct {
        int w, h, expectedW, expectedH;
    } cases[] = {
        {4000, 3000, 1536, 1152}, {3000, 4000, 1152, 1536},
        {1000, 800, 1000, 800},   {2000, 1333, 1536, 1023}, // 1023.744 truncated
        {1536, 1536, 1536, 1536}, {1537, 10, 1536, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto path = dir.write("photo.png", ImageCodec::encodePng(halves(c.w, c.h)));
        const auto out = prepared(path);
        EXPECT_EQ(out.width(), c.expectedW);
        EXPECT_EQ(out.height(), c.expectedH);
    }
}

TEST(PhotoPreparation, UnreadablePhotosFailWithTheCorruptFileError) {
    TempDir dir;
    const auto text = dir.write("notes.jpg", std::string("just some words, not a photo\n"));
    const auto strip = dir.write("strip.png", ImageCodec::encodePng(halves(4000, 2)));
    try {
        OpenAINodletImage::prepare(text);
        FAIL() << "a text file was prepared";
    } catch (const OpenAINodletImage::PhotoError& e) {
        EXPECT_EQ(e.path(), text);
        EXPECT_STREQ(e.what(),
                     "The file \u201cnotes.jpg\u201d couldn\u2019t be opened because it isn\u2019t in the "
                     "correct format.");
    }
    try {
        OpenAINodletImage::prepare(strip);
        FAIL() << "a strip scaled to no rows was prepared";
    } catch (const OpenAINodletImage::PhotoError& e) {
        EXPECT_FALSE(e.path().has_value());
        EXPECT_STREQ(e.what(),
                     "The file couldn\u2019t be opened because it isn\u2019t in the correct format.");
    }
    EXPECT_THROW(OpenAINodletImage::prepare(dir.file("missing.jpg")), OpenAINodletImage::PhotoError);
}

TEST(PhotoPreparation, APhotoGoneOrUnreadableSaysSo) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string text;
    };
    const std::vector<Case> table{
        {"gone", dir.file("vanish.jpg"),
         "The file \u201cvanish.jpg\u201d couldn\u2019t be opened because there is no such file."},
        // A folder exists but reads as no file (root reads every file, whatever its mode).
        {"aFolder", dir.path(),
         "The file \u201c" + std::filesystem::path(dir.path()).filename().string() +
             "\u201d couldn\u2019t be read."},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        try {
            OpenAINodletImage::prepare(c.path);
            FAIL() << "prepared";
        } catch (const OpenAINodletImage::PhotoError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(PhotoPreparation, CameraOrientationIsApplied) {
    TempDir dir;
    const auto jpeg = ImageCodec::encodeJpeg(halves(400, 200), 95);
    // Orientation 6: the camera was turned clockwise; upright, the stored left half is on top.
    const auto out = prepared(dir.write("turned.jpg", withOrientation(jpeg, 6)));
    ASSERT_EQ(out.width(), 200);
    ASSERT_EQ(out.height(), 400);
    EXPECT_GT(out.pixel(100, 50)[0], 180);
    EXPECT_GT(out.pixel(100, 350)[2], 180);
    const auto plain = prepared(dir.write("plain.jpg", jpeg));
    EXPECT_EQ(plain.width(), 400);
}

TEST(PhotoPreparation, TransparencyBecomesBlack) {
    TempDir dir;
    const auto out = prepared(dir.write("clear.png", ImageCodec::encodePng(halves(64, 64, 0))));
    for (int c = 0; c < 3; ++c)
        EXPECT_LT(out.pixel(10, 10)[c], 8);
    EXPECT_EQ(out.pixel(10, 10)[3], 255);
}

TEST(PhotoPreparation, MimeByExtensionInAnyCase) {
    const struct {
        const char *path, *mime;
    } cases[] = {
        {"a/photo.JPEG", "image/jpeg"}, {"x.jpg", "image/jpeg"}, {"x.webp", "image/webp"},
        {"x.heic", "image/png"},        {"noext", "image/png"},  {"image.png", "image/png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenAINodletImage::mime(c.path), c.mime) << c.path;
}
