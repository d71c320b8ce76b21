// The one pixel budget: small files that claim huge pictures are refused from their header, large
// photos come out scaled, and a picture whose data ends early is an error, not a picture.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nodlet;
using Bytes = std::vector<std::uint8_t>;
using Reason = ImageCodec::DecodeError::Reason;

namespace {

// A 1-bit grey PNG of the given size, every pixel black: a few kilobytes for any size.
Bytes blackPng(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The frame header of a JPEG rewritten to another size.
Bytes withJpegSize(Bytes jpeg, int width, int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height & 0xFF);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width & 0xFF);
            break;
        }
    return jpeg;
}

Reason failure(const Bytes& bytes) {
    try {
        const Image image = ImageCodec::decodeTexture(bytes);
        ADD_FAILURE() << "decoded as " << image.width() << " x " << image.height();
    } catch (const ImageCodec::DecodeError& e) {
        return e.reason();
    }
    return Reason::unknownFormat;
}

} // namespace

TEST(ImageBudgetTest, HeadersOverTheBudgetAndDamagedDataAreRefused) {
    const Bytes jpeg = ImageCodec::encodeJpeg(Image(64, 64, Bytes(64 * 64 * 4, 255)), 90);
    // GIF89a of 16384 x 16384 with one image descriptor and a cut-off data block.
    const Bytes gif = {'G',  'I', 'F', '8', '9', 'a',  0x00, 0x40, 0x00, 0x40, 0x00, 0,    0,     // screen
                       0x2C, 0,   0,   0,   0,   0x00, 0x40, 0x00, 0x40, 0x00, 0x08, 0xFF, 0x00}; // image
    Bytes smallGif = gif;
    smallGif[6] = smallGif[8] = smallGif[18] = smallGif[20] = 16;
    smallGif[7] = smallGif[9] = smallGif[19] = smallGif[21] = 0;

    const struct {
        const char* name;
        Bytes bytes;
        Reason reason;
    } cases[] = {
        {"1-bit PNG of 16384 x 16384", blackPng(16384, 16384), Reason::tooLarge},
        {"1-bit PNG of 12000 x 6000", blackPng(12000, 6000), Reason::tooLarge},
        {"JPEG claiming 16384 x 16384 whose data ends early", withJpegSize(jpeg, 16384, 16384),
         Reason::damaged},
        {"GIF claiming 16384 x 16384", gif, Reason::tooLarge},
        {"GIF of 16 x 16 whose data ends early", smallGif, Reason::damaged},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.bytes), c.reason) << c.name;
}

TEST(ImageBudgetTest, LargeImagesComeOutReducedAndLargePhotosDecodeScaled) {
    // Within the header budget, over what is kept: a whole-factor reduction, mean of each block.
    const Image png = ImageCodec::decode(blackPng(8192, 4100));
    EXPECT_EQ(png.width(), 4096);
    EXPECT_EQ(png.height(), 2050);
    EXPECT_LE(std::uint64_t(png.width()) * std::uint64_t(png.height()), ImageCodec::maxKeptPixels);
    EXPECT_EQ(png.pixel(100, 100)[0], 0);
    EXPECT_EQ(png.pixel(100, 100)[3], 255);

    // A JPEG over what is kept decodes scaled by libjpeg, never whole.
    Bytes rgba(std::size_t(4104) * 4104 * 4, 0);
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        rgba[i] = rgba[i + 3] = 255;
    const Image photo = ImageCodec::decode(ImageCodec::encodeJpeg(Image(4104, 4104, std::move(rgba)), 80));
    EXPECT_EQ(photo.width(), 2052); // scaled by libjpeg while decoding, by 1/2
    EXPECT_EQ(photo.height(), 2052);
    EXPECT_GT(photo.pixel(1000, 1000)[0], 240);
    // 48 megapixels (8000 x 6000) fit the header budget of any format.
    EXPECT_GE(ImageCodec::maxPixels, std::uint64_t(8000) * 6000);
}

TEST(ImageBudgetTest, AFifoIsNeverOpenedForReading) {
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("nodlet-budget-fifo-" + std::to_string(::getpid())))
            .string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto result = std::async(std::launch::async, [&] {
        try {
            ImageCodec::decodeFile(fifo);
        } catch (const ImageCodec::DecodeError& e) {
            return std::string(e.what());
        }
        return std::string("(decoded)");
    });
    if (result.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "reading the FIFO blocked";
    }
    EXPECT_NE(result.get().find("is not a regular file"), std::string::npos);
    ::unlink(fifo.c_str());
}
