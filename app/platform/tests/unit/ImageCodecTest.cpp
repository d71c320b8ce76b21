// Fixtures are encoded here with the format libraries themselves, so every expected byte is known.
#include "platform/ImageCodec.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <string>
#include <unistd.h>
#include <webp/encode.h>

// The fixture tables below name only the leading fields of each spec; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The HEVC encoder that makes the HEIC fixtures keeps a few blocks until the process exits; the
// sanitizer build would count them as our leaks. The decoder under test does not use it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace nodlet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ImageCodec::DecodeError;
using Reason = ImageCodec::DecodeError::Reason;

// ------------------------------------------------------------------------------------ fixture makers

struct PngSpec {
    int width = 0, height = 0;
    int colorType = PNG_COLOR_TYPE_RGBA;
    int bitDepth = 8;
    Bytes rows; // packed as the colour type and depth say, rows back to back
    std::vector<png_color> palette;
    Bytes paletteAlpha;
    bool interlaced = false;
};

void appendToVector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes makePng(const PngSpec& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToVector, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.paletteAlpha.empty())
        png_set_tRNS(png, info, s.paletteAlpha.data(), int(s.paletteAlpha.size()), nullptr);
    png_write_info(png, info);
    if (s.bitDepth == 16) png_set_swap(png); // our rows hold 16-bit samples in machine order
    const std::size_t stride = s.rows.size() / std::size_t(s.height);
    std::vector<png_bytep> rows(s.height);
    for (int y = 0; y < s.height; ++y)
        rows[y] = const_cast<png_bytep>(s.rows.data() + y * stride);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes samples16(std::initializer_list<std::uint16_t> values) {
    Bytes out(values.size() * 2);
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

struct JpegSpec {
    int width = 0, height = 0;
    int components = 3;
    J_COLOR_SPACE colorSpace = JCS_RGB;
    Bytes pixels;
    bool adobeMarker = true; // only matters for CMYK
    Bytes app1;              // body of an APP1 segment written right after SOI, when not empty
};

Bytes makeJpeg(const JpegSpec& s) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = s.width;
    cinfo.image_height = s.height;
    cinfo.input_components = s.components;
    cinfo.in_color_space = s.colorSpace;
    jpeg_set_defaults(&cinfo);
    if (s.colorSpace == JCS_CMYK) {
        jpeg_set_colorspace(&cinfo, JCS_CMYK);
        cinfo.write_Adobe_marker = s.adobeMarker;
    }
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) // no chroma subsampling: flat fixtures stay flat
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    if (!s.app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, s.app1.data(), unsigned(s.app1.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(s.pixels.data() + cinfo.next_scanline * s.width * s.components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Four flat quadrants of 8 x 8, so block-based codecs reproduce them closely.
Bytes quadrants(const std::vector<Bytes>& colours, int side = 16) {
    Bytes out;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const Bytes& c = colours[(y < side / 2 ? 0 : 2) + (x < side / 2 ? 0 : 1)];
            out.insert(out.end(), c.begin(), c.end());
        }
    return out;
}

struct HeifSpec {
    int width = 64, height = 64;
    Bytes rgba;
    bool premultiplied = false;
    heif_orientation orientation = heif_orientation_normal;
    Bytes exif;        // TIFF data, with or without the "Exif\0\0" prefix
    bool alpha = true; // false: only the colour of rgba is stored
};

heif_error appendHeif(heif_context*, const void* data, std::size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data),
                static_cast<const std::uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

Bytes makeHeic(const HeifSpec& s) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    EXPECT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_image* image = nullptr;
    heif_image_create(s.width, s.height, heif_colorspace_RGB,
                      s.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, s.width, s.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int channels = s.alpha ? 4 : 3;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            std::memcpy(plane + y * stride + x * channels, s.rgba.data() + (y * s.width + x) * 4, channels);
    heif_image_set_premultiplied_alpha(image, s.premultiplied);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = s.orientation;
    heif_image_handle* handle = nullptr;
    EXPECT_EQ(heif_context_encode_image(ctx, image, encoder, options, &handle).code, heif_error_Ok);
    if (!s.exif.empty()) heif_context_add_exif_metadata(ctx, handle, s.exif.data(), int(s.exif.size()));
    Bytes out;
    heif_writer writer{1, appendHeif};
    heif_context_write(ctx, &writer, &out);
    heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

bool canEncodeHeic() {
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

// A PNG signature and a valid IHDR chunk (correct CRC), with nothing after it.
Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    putBigEndian(out, 13);
    const std::size_t typeAt = out.size();
    out.insert(out.end(), {'I', 'H', 'D', 'R'});
    putBigEndian(out, width);
    putBigEndian(out, height);
    out.insert(out.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    putBigEndian(out, crc32(&out[typeAt], out.size() - typeAt));
    return out;
}

// A TIFF block with one IFD0 entry: the orientation.
Bytes exifBlock(int orientation, bool bigEndian) {
    Bytes out = {'E', 'x', 'i', 'f', 0, 0};
    const auto u16 = [&](unsigned v) {
        if (bigEndian)
            out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    const auto u32 = [&](unsigned v) {
        if (bigEndian)
            u16(v >> 16), u16(v & 0xFFFF);
        else
            u16(v & 0xFFFF), u16(v >> 16);
    };
    out.insert(out.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                    : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(8);      // IFD0 right after the header
    u16(1);      // one entry
    u16(0x0112); // orientation
    u16(3);      // SHORT
    u32(1);
    u16(unsigned(orientation));
    u16(0);
    u32(0); // no next IFD
    return out;
}

void expectPixels(const Image& image, int width, int height, const Bytes& expected, int tolerance = 0) {
    ASSERT_EQ(image.width(), width);
    ASSERT_EQ(image.height(), height);
    ASSERT_EQ(image.byteCount(), expected.size());
    int worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int d = std::abs(int(image.data()[i]) - int(expected[i]));
        if (d > worst) worst = d, worstAt = i;
    }
    EXPECT_LE(worst, tolerance) << "byte " << worstAt << " (pixel " << worstAt / 4 << ", channel "
                                << worstAt % 4 << "): got " << int(image.data()[worstAt]) << ", want "
                                << int(expected[worstAt]);
}

// Every pixel of a premultiplied image holds colour no brighter than its alpha.
void expectValidPremultiplied(const Image& image) {
    for (std::size_t i = 0; i < image.byteCount(); i += 4)
        for (int c = 0; c < 3; ++c)
            ASSERT_LE(image.data()[i + c], image.data()[i + 3]) << "pixel " << i / 4;
}

DecodeError::Reason decodeFailure(const Bytes& bytes) {
    try {
        ImageCodec::decode(bytes);
    } catch (const DecodeError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
        return e.reason();
    }
    ADD_FAILURE() << "decoded without an error";
    return Reason::unreadableFile;
}

// ------------------------------------------------------------------------------------------- tests

TEST(ImageCodecTest, PngOfEveryColourTypeBecomesPremultipliedRgba) {
    struct Case {
        const char* name;
        PngSpec spec;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"palette, 2 bits, with tRNS",
         {4,
          1,
          PNG_COLOR_TYPE_PALETTE,
          2,
          {0b00011011},
          {{255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {10, 20, 30}},
          {255, 128, 0}},
         {255, 0, 0, 255, /**/ 0, 100, 0, 128, /**/ 0, 0, 0, 0, /**/ 10, 20, 30, 255}},
        {"grey, 1 bit",
         {3, 1, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey, 8 bits", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {200, 7}}, {200, 200, 200, 255, 7, 7, 7, 255}},
        {"grey and alpha",
         {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 51, 255, 0}},
         {20, 20, 20, 51, 0, 0, 0, 0}},
        // 0x12F0 / 257 = 18.87: scaling rounds to 19 where dropping the low byte would give 18.
        {"RGBA, 16 bits",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, samples16({0x12F0, 0xFFFF, 0x0000, 0xFFFF})},
         {19, 255, 0, 255}},
        {"RGB, 16 bits",
         {1, 1, PNG_COLOR_TYPE_RGB, 16, samples16({0x8080, 0x017F, 0xFEFF})},
         {128, 1, 254, 255}},
        {"RGB", {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 250, 251, 252}}, {1, 2, 3, 255, 250, 251, 252, 255}},
        // (200 * 128 + 127) / 255 = 100, (100 * 128 + 127) / 255 = 50, (50 * 128 + 127) / 255 = 25.
        {"RGBA with partial alpha",
         {3, 1, PNG_COLOR_TYPE_RGBA, 8, {200, 100, 50, 128, 9, 9, 9, 0, 30, 60, 90, 255}},
         {100, 50, 25, 128, 0, 0, 0, 0, 30, 60, 90, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectPixels(ImageCodec::decode(makePng(c.spec)), c.spec.width, c.spec.height, c.expected);
    }
}

TEST(ImageCodecTest, InterlacedPngMatchesTheSameImageStoredProgressively) {
    PngSpec spec{13, 11, PNG_COLOR_TYPE_RGBA, 8, {}};
    for (int i = 0; i < 13 * 11; ++i)
        spec.rows.insert(spec.rows.end(),
                         {std::uint8_t(i * 7), std::uint8_t(i * 3), std::uint8_t(255 - i), 255});
    const Image plain = ImageCodec::decode(makePng(spec));
    spec.interlaced = true;
    const Bytes interlaced = makePng(spec);
    expectPixels(ImageCodec::decode(interlaced), 13, 11, plain.bytes());
}

TEST(ImageCodecTest, JpegDecodesRgbGreyAndBothCmykConventions) {
    const Bytes rgbColours[4] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {128, 128, 128}};
    expectPixels(
        ImageCodec::decode(makeJpeg({16, 16, 3, JCS_RGB, quadrants({rgbColours, rgbColours + 4})})), 16, 16,
        quadrants({{250, 10, 10, 255}, {10, 250, 10, 255}, {10, 10, 250, 255}, {128, 128, 128, 255}}), 4);
    expectPixels(ImageCodec::decode(makeJpeg({8, 8, 1, JCS_GRAYSCALE, Bytes(64, 77)})), 8, 8,
                 quadrants({{77, 77, 77, 255}, {77, 77, 77, 255}, {77, 77, 77, 255}, {77, 77, 77, 255}}, 8),
                 1);

    // Inks (c, m, y, k) = (0, 128, 255, 64): R = 255 * 191 / 255, G = 127 * 191 / 255, B = 0.
    const Bytes inks = {0, 128, 255, 64};
    Bytes inverted;
    for (std::uint8_t v : inks)
        inverted.push_back(std::uint8_t(255 - v));
    struct Case {
        const char* name;
        bool adobe;
        Bytes stored;
    };
    for (const Case& c : {Case{"Adobe, inverted inks", true, inverted}, Case{"plain inks", false, inks}}) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        for (int i = 0; i < 64; ++i)
            pixels.insert(pixels.end(), c.stored.begin(), c.stored.end());
        JpegSpec spec{8, 8, 4, JCS_CMYK, pixels, c.adobe};
        const Bytes file = makeJpeg(spec);
        Bytes expected;
        for (int i = 0; i < 64; ++i)
            expected.insert(expected.end(), {191, 95, 0, 255});
        expectPixels(ImageCodec::decode(file), 8, 8, expected, 2);
    }
}

TEST(ImageCodecTest, LosslessWebpDecodesToExactPremultipliedBytes) {
    const Bytes rgba = {200, 100, 50, 128, 9, 9, 9, 0, 30, 60, 90, 255, 255, 255, 255, 1};
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 2, 2, 8, &out);
    ASSERT_GT(size, 0u);
    const Bytes file(out, out + size);
    WebPFree(out);
    EXPECT_EQ(ImageCodec::sniff(file), ImageCodec::Format::webp);
    expectPixels(ImageCodec::decode(file), 2, 2, {100, 50, 25, 128, 0, 0, 0, 0, 30, 60, 90, 255, 1, 1, 1, 1});
}

TEST(ImageCodecTest, HeicHonoursThePremultipliedFlag) {
    if (!canEncodeHeic()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const auto flat = [](Bytes pixel) {
        Bytes out;
        for (int i = 0; i < 64 * 64; ++i)
            out.insert(out.end(), pixel.begin(), pixel.end());
        return out;
    };
    const Bytes straightFile = makeHeic({64, 64, flat({200, 100, 40, 128})});
    ASSERT_EQ(ImageCodec::sniff(straightFile), ImageCodec::Format::heic);
    expectPixels(ImageCodec::decode(straightFile), 64, 64, flat({100, 50, 20, 128}), 6);

    // Colour already multiplied by alpha is taken as it is, not multiplied a second time.
    const Image decoded = ImageCodec::decode(makeHeic({64, 64, flat({100, 50, 20, 128}), true}));
    expectPixels(decoded, 64, 64, flat({100, 50, 20, 128}), 6);
    expectValidPremultiplied(decoded);
}

TEST(ImageCodecTest, HeicRotationAndMirroringAreNotApplied) {
    if (!canEncodeHeic()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    // Four flat quadrants of a 64 x 32 picture, each with its own colour and alpha, so that any turn
    // or flip of colour or alpha shows.
    const Bytes quadrant[4] = {
        {250, 10, 10, 255}, {10, 250, 10, 200}, {10, 10, 250, 128}, {128, 128, 128, 255}};
    const auto quadrantOf = [](int x, int y) { return (y < 16 ? 0 : 2) + (x < 32 ? 0 : 1); };
    Bytes rgba;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            rgba.insert(rgba.end(), quadrant[quadrantOf(x, y)].begin(), quadrant[quadrantOf(x, y)].end());

    // Opaque images take libheif's own path, so a mirror and a quarter turn stand for all; images with
    // alpha are turned back by the codec, so every orientation counts.
    for (bool alpha : {false, true})
        for (int orientation : alpha ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<int>{2, 6}) {
            SCOPED_TRACE((alpha ? "with alpha, orientation " : "opaque, orientation ") +
                         std::to_string(orientation));
            const Image image =
                ImageCodec::decode(makeHeic({64, 32, rgba, false, heif_orientation(orientation), {}, alpha}));
            ASSERT_EQ(image.width(), 64);
            ASSERT_EQ(image.height(), 32);
            for (auto [x, y] : {std::pair{16, 8}, {48, 8}, {16, 24}, {48, 24}}) {
                const Bytes& q = quadrant[quadrantOf(x, y)];
                const int a = alpha ? q[3] : 255;
                for (int c = 0; c < 4; ++c) {
                    const int want = c == 3 ? a : (q[c] * a + 127) / 255;
                    EXPECT_NEAR(image.pixel(x, y)[c], want, 6)
                        << "pixel " << x << ", " << y << " channel " << c;
                }
            }
        }
}

TEST(ImageCodecTest, SniffGoesByContent) {
    struct Case {
        const char* name;
        Bytes bytes;
        ImageCodec::Format format;
    };
    const auto ftyp = [](const char* major, const char* compatible) {
        Bytes b = {0, 0, 0, 20, 'f', 't', 'y', 'p'};
        b.insert(b.end(), major, major + 4);
        b.insert(b.end(), {0, 0, 0, 0});
        b.insert(b.end(), compatible, compatible + 4);
        return b;
    };
    const std::vector<Case> cases = {
        {"PNG signature", pngHeaderOnly(1, 1), ImageCodec::Format::png},
        {"JPEG SOI", {0xFF, 0xD8, 0xFF, 0xE0}, ImageCodec::Format::jpeg},
        {"WebP", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ImageCodec::Format::webp},
        {"RIFF that is sound",
         {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
         ImageCodec::Format::unknown},
        {"HEIC brand", ftyp("heic", "mif1"), ImageCodec::Format::heic},
        {"HEIF by a compatible brand", ftyp("xxxx", "mif1"), ImageCodec::Format::heic},
        {"MP4 video", ftyp("isom", "mp41"), ImageCodec::Format::unknown},
        {"text", {'h', 'e', 'l', 'l', 'o'}, ImageCodec::Format::unknown},
        {"nothing", {}, ImageCodec::Format::unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageCodec::sniff(c.bytes), c.format) << c.name;
}

TEST(ImageCodecTest, BadInputIsATypedErrorNeverACrash) {
    PngSpec small{16, 16, PNG_COLOR_TYPE_RGBA, 8, Bytes(16 * 16 * 4, 90)};
    const Bytes png = makePng(small);
    Bytes corruptPng = png;
    corruptPng[corruptPng.size() / 2] ^= 0x55; // inside IDAT: its CRC no longer matches
    const Bytes jpeg = makeJpeg({16, 16, 3, JCS_RGB, Bytes(16 * 16 * 3, 60)});
    Bytes hugeJpeg = jpeg; // the frame header rewritten to 20000 x 20000
    for (std::size_t i = 2; i + 9 < hugeJpeg.size(); ++i)
        if (hugeJpeg[i] == 0xFF && hugeJpeg[i + 1] == 0xC0) {
            hugeJpeg[i + 5] = hugeJpeg[i + 7] = 20000 >> 8;
            hugeJpeg[i + 6] = hugeJpeg[i + 8] = 20000 & 0xFF;
            break;
        }
    const Bytes webp = [] {
        const Bytes rgba(8 * 8 * 4, 200);
        std::uint8_t* out = nullptr;
        const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 8, 8, 32, &out);
        Bytes b(out, out + size);
        WebPFree(out);
        return b;
    }();
    const auto cut = [](const Bytes& b, std::size_t n) {
        return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n));
    };

    struct Case {
        const char* name;
        Bytes bytes;
        Reason reason;
    };
    std::vector<Case> cases = {
        {"empty", {}, Reason::unknownFormat},
        {"text", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, Reason::unknownFormat},
        {"PNG header of 20000 x 20000 and no data", pngHeaderOnly(20000, 20000), Reason::tooLarge},
        {"PNG one pixel wider than the limit", pngHeaderOnly(16385, 1), Reason::tooLarge},
        {"PNG of 0 x 5", pngHeaderOnly(0, 5), Reason::damaged},
        {"PNG signature only", cut(png, 8), Reason::damaged},
        {"PNG cut in the middle", cut(png, png.size() / 2), Reason::damaged},
        {"PNG with a damaged IDAT", corruptPng, Reason::damaged},
        {"JPEG cut in the middle", cut(jpeg, jpeg.size() / 2), Reason::damaged},
        {"JPEG cut after SOI", cut(jpeg, 4), Reason::damaged},
        {"JPEG frame of 20000 x 20000", hugeJpeg, Reason::tooLarge},
        {"WebP cut in the middle", cut(webp, webp.size() / 2), Reason::damaged},
        {"WebP header only", cut(webp, 16), Reason::damaged},
        {"HEIF ftyp only",
         {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0},
         Reason::damaged},
    };
    if (canEncodeHeic()) {
        Bytes rgba(64 * 64 * 4, 255);
        const Bytes heic = makeHeic({64, 64, rgba});
        cases.push_back({"HEIC cut in the middle", cut(heic, heic.size() / 2), Reason::damaged});
    }
    for (const Case& c : cases)
        EXPECT_EQ(decodeFailure(c.bytes), c.reason) << c.name;
}

TEST(ImageCodecTest, DecodeFileGoesByContentNotName) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nodlet-codec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    };
    const std::string text = "just some words\n";
    const std::string fakePng = write("photo.png", Bytes(text.begin(), text.end()));
    const std::string pngAsJpg = write("really-a-png.jpg", makePng({1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}}));

    try {
        ImageCodec::decodeFile(fakePng);
        ADD_FAILURE() << "a text file named .png was decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.reason(), Reason::unknownFormat);
    }
    expectPixels(ImageCodec::decodeFile(pngAsJpg), 1, 1, {1, 2, 3, 255});
    try {
        ImageCodec::decodeFile((dir / "missing.png").string());
        ADD_FAILURE() << "a missing file was decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.reason(), Reason::unreadableFile);
    }
    std::filesystem::remove_all(dir);
}

TEST(ImageCodecTest, ExifOrientationOfJpegAndHeic) {
    const Bytes pixels(16 * 8 * 3, 128);
    const auto jpegWith = [&](const Bytes& app1) {
        return makeJpeg({16, 8, 3, JCS_RGB, pixels, true, app1});
    };
    Bytes cutShort = jpegWith(exifBlock(6, true));
    cutShort.resize(30); // the APP1 segment claims more bytes than there are

    struct Case {
        const char* name;
        Bytes file;
        int orientation;
    };
    const std::vector<Case> cases = {
        {"big-endian 6", jpegWith(exifBlock(6, true)), 6},
        {"little-endian 8", jpegWith(exifBlock(8, false)), 8},
        {"no EXIF", jpegWith({}), 1},
        {"out of range 9", jpegWith(exifBlock(9, true)), 1},
        {"APP1 that is not EXIF", jpegWith({'h', 't', 't', 'p', ':', '/', '/', 0}), 1},
        {"segment past the end", cutShort, 1},
        {"PNG", makePng({1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}}), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageCodec::exifOrientation(c.file), c.orientation) << c.name;

    // The orientation is only reported: the pixels stay as stored.
    Bytes grey;
    for (int i = 0; i < 16 * 8; ++i)
        grey.insert(grey.end(), {128, 128, 128, 255});
    expectPixels(ImageCodec::decode(cases[0].file), 16, 8, grey, 1);

    if (canEncodeHeic()) {
        Bytes rgba(64 * 64 * 4, 255);
        EXPECT_EQ(ImageCodec::exifOrientation(
                      makeHeic({64, 64, rgba, false, heif_orientation_normal, exifBlock(3, true)})),
                  3);
        EXPECT_EQ(ImageCodec::exifOrientation(makeHeic({64, 64, rgba})), 1);
    }
}

TEST(ImageCodecTest, PngRoundTripKeepsEveryPremultipliedValue) {
    // Every valid (colour, alpha) pair once: colour c in row a, for c <= a.
    Bytes rgba;
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            const auto v = std::uint8_t(std::min(c, a));
            rgba.insert(rgba.end(), {v, std::uint8_t(v / 2), std::uint8_t(a - v), std::uint8_t(a)});
        }
    const Image original(256, 256, rgba);
    const Bytes file = ImageCodec::encodePng(original);
    ASSERT_EQ(ImageCodec::sniff(file), ImageCodec::Format::png);
    expectPixels(ImageCodec::decode(file), 256, 256, rgba, 0);
}

TEST(ImageCodecTest, JpegAndWebpEncodersKeepTheColour) {
    // Half-transparent colour (50, 25, 10) over alpha 128 is (100, 50, 20) un-premultiplied.
    Bytes rgba;
    for (int i = 0; i < 16 * 16; ++i)
        rgba.insert(rgba.end(), {50, 25, 10, 128});
    const Image translucent(16, 16, rgba);

    const Bytes jpeg = ImageCodec::encodeJpeg(translucent, 95);
    ASSERT_EQ(ImageCodec::sniff(jpeg), ImageCodec::Format::jpeg);
    Bytes opaque;
    for (int i = 0; i < 16 * 16; ++i)
        opaque.insert(opaque.end(), {100, 50, 20, 255});
    expectPixels(ImageCodec::decode(jpeg), 16, 16, opaque, 3);

    const Bytes webp = ImageCodec::encodeWebp(translucent, 90.0f);
    ASSERT_EQ(ImageCodec::sniff(webp), ImageCodec::Format::webp);
    expectPixels(ImageCodec::decode(webp), 16, 16, rgba, 4);

    EXPECT_THROW(ImageCodec::encodePng(Image()), ImageCodec::EncodeError);
    EXPECT_THROW(ImageCodec::encodeJpeg(Image(), 90), ImageCodec::EncodeError);
    EXPECT_THROW(ImageCodec::encodeWebp(Image(), 90.0f), ImageCodec::EncodeError);
}

} // namespace
} // namespace nodlet
