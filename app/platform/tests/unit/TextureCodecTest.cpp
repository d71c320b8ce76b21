// The texture formats that model files bring along. The fixtures in tests/data/textures were written by
// ImageMagick from bands.png, so each must decode to exactly its pixels.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nodlet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ImageCodec::DecodeError;
using Reason = DecodeError::Reason;

Bytes fixture(const std::string& name) {
    return Files::read(std::string(NODLET_SOURCE_DIR) + "/tests/data/textures/" + name);
}

Reason decodeFailure(const Bytes& bytes) {
    try {
        ImageCodec::decodeTexture(bytes);
    } catch (const DecodeError& e) {
        return e.reason();
    }
    ADD_FAILURE() << "decoded";
    return Reason::unreadableFile;
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

TEST(TextureCodecTest, TgaBmpGifAndTiffDecodeToThePixelsTheyWereWrittenFrom) {
    const Image reference = ImageCodec::decode(fixture("bands.png"));
    for (const char* name : {"bands.tga", "bands.bmp", "bands.gif", "bands.tif"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = fixture(name);
        EXPECT_NE(ImageCodec::sniffTexture(bytes.data(), bytes.size()), ImageCodec::TextureFormat::none);
        const Image image = ImageCodec::decodeTexture(bytes);
        ASSERT_EQ(image.width(), reference.width());
        ASSERT_EQ(image.height(), reference.height());
        EXPECT_EQ(image.bytes(), reference.bytes());
        // Photos keep their own four formats; these are for model textures only.
        EXPECT_THROW(ImageCodec::decode(bytes), DecodeError);
    }
    // The formats decode() reads also come through.
    EXPECT_EQ(ImageCodec::decodeTexture(fixture("bands.png")).bytes(), reference.bytes());
}

TEST(TextureCodecTest, AnimatedGifGivesItsFirstFrameAndTiffAlphaIsPremultiplied) {
    const Image gif = ImageCodec::decodeTexture(fixture("two-frames.gif"));
    ASSERT_EQ(gif.width(), 8);
    EXPECT_EQ(std::vector<int>(gif.pixel(3, 3), gif.pixel(3, 3) + 4), (std::vector<int>{255, 0, 0, 255}));

    // Stored as straight (unassociated) red at half coverage.
    const Image tiff = ImageCodec::decodeTexture(fixture("half-red.tif"));
    ASSERT_EQ(tiff.width(), 8);
    const std::uint8_t* p = tiff.pixel(4, 4);
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
    EXPECT_NEAR(p[3], 128, 1);
}

TEST(TextureCodecTest, OversizedHeadersAreRefusedBeforeAnyPixelIsAllocated) {
    // 60000 × 60000 pixels would take 14 GB; each header below claims it over a few bytes of data.
    Bytes tga = fixture("bands.tga");
    put16(tga, 12, 60000);
    put16(tga, 14, 60000);

    Bytes bmp = fixture("bands.bmp");
    put32(bmp, 18, 60000);
    put32(bmp, 22, 60000);

    // The little-endian TIFF's first directory: its ImageWidth and ImageLength entries, SHORT or LONG.
    Bytes tiff = fixture("bands.tif");
    ASSERT_EQ(tiff[0], 'I');
    const std::size_t ifd = std::size_t(tiff[4] | tiff[5] << 8 | tiff[6] << 16 | tiff[7] << 24);
    const std::size_t entries = std::size_t(tiff[ifd] | tiff[ifd + 1] << 8);
    int patched = 0;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + e * 12;
        const int tag = tiff[at] | tiff[at + 1] << 8, type = tiff[at + 2] | tiff[at + 3] << 8;
        if (tag != 256 && tag != 257) continue;
        if (type == 3)
            put16(tiff, at + 8, 60000);
        else
            put32(tiff, at + 8, 60000);
        ++patched;
    }
    ASSERT_EQ(patched, 2);

    for (const auto& [name, bytes] : {std::pair{"TGA", tga}, {"BMP", bmp}, {"TIFF", tiff}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decodeFailure(bytes), Reason::tooLarge);
    }
}

TEST(TextureCodecTest, CutOffAndForeignBytesGiveAClearError) {
    for (const char* name : {"bands.tga", "bands.bmp", "bands.gif", "bands.tif"}) {
        SCOPED_TRACE(name);
        Bytes bytes = fixture(name);
        bytes.resize(bytes.size() / 3);
        EXPECT_EQ(decodeFailure(bytes), Reason::damaged);
    }
    const std::string text = "newmtl Paint\nKd 1 1 1\n";
    try {
        ImageCodec::decodeTexture(Bytes(text.begin(), text.end()));
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.reason(), Reason::unknownFormat);
        EXPECT_STREQ(e.what(), "The file is not an image in a format that can be opened (PNG, JPEG, HEIC, "
                               "WebP, TGA, BMP, GIF or TIFF).");
    }
}

} // namespace
} // namespace nodlet
