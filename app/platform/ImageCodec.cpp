/*
 * Turns encoded image bytes into premultiplied RGBA Images and back. Decoding goes by content, not
 * by file name: sniff or sniffTexture picks a decoder, which checks the stated size against the
 * budget before it allocates pixels, decodes through the format's library and hands over top-down
 * RGBA that finishAlpha or an opaque alpha makes valid as premultiplied; reduced then shrinks what
 * exceeds maxKeptPixels. Orientation is not applied to the pixels but reported separately by
 * exifOrientation. Encoders first undo the premultiplication, since the formats are given straight
 * colour. Library failures end as DecodeError or EncodeError, and library objects are freed by
 * local owners on success and failure alike.
 */
#include "platform/ImageCodec.hpp"

#include "platform/Files.hpp"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <jerror.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

// libpng and libjpeg report errors by calling a function that must not return. Ours longjmp back to
// a setjmp in a small "guarded" function. Those functions and the callbacks libpng and libjpeg call
// hold no object with a destructor, so the jump skips no C++ cleanup; everything that owns memory
// lives in the caller, which the jump never leaves.

namespace nodlet::ImageCodec {

// The sides are tested first, so the product is formed only for two values of at most maxSide.
// With scalable set the pixel count is not limited, because the decoder can produce a smaller
// picture directly; the side limit still holds.
bool withinBudget(std::uint64_t width, std::uint64_t height, bool scalable) {
    return width <= std::uint64_t(maxSide) && height <= std::uint64_t(maxSide) &&
           (scalable || width * height <= maxPixels);
}

namespace {

using Reason = DecodeError::Reason;

std::string sizeText(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

// Zero sides are refused as damage, so later code may divide by and index with the sides. Callers
// run this on header values before allocating, and again on the sizes a library reports, since the
// two need not agree.
void checkBudget(std::uint64_t width, std::uint64_t height, bool scalable = false) {
    if (width == 0 || height == 0) throw DecodeError("The image is damaged: it has no pixels.");
    if (!withinBudget(width, height, scalable))
        throw DecodeError("The image is too large to open (" + sizeText(width, height) + "; at most " +
                              std::to_string(maxSide) + " pixels on a side and " +
                              std::to_string(maxPixels / 1000000) + " megapixels).",
                          Reason::tooLarge);
}

// Each pixel of the result the mean of a factor x factor block (premultiplied, so means are right);
// blocks at the right and bottom edges may be partial.
Image reduced(Image image) {
    const std::uint64_t w = std::uint64_t(image.width()), h = std::uint64_t(image.height());
    // Small enough already: the pixels are handed on untouched.
    if (w * h <= maxKeptPixels) return image;
    // Finds the smallest whole factor whose result fits. Sides are rounded up, so a width of 5
    // with factor 2 gives 3 columns, the last one made from a single source column.
    std::uint64_t factor = 2;
    while (((w + factor - 1) / factor) * ((h + factor - 1) / factor) > maxKeptPixels)
        ++factor;
    const std::size_t ow = std::size_t((w + factor - 1) / factor),
                      oh = std::size_t((h + factor - 1) / factor);
    std::vector<std::uint8_t> out(ow * oh * 4);
    // One output row is accumulated at a time: four channel sums and one pixel count per block.
    // The counts are needed because edge blocks hold fewer than factor x factor pixels.
    std::vector<std::uint32_t> sums(ow * 4), counts(ow);
    const std::uint8_t* in = image.data();
    for (std::size_t oy = 0; oy < oh; ++oy) {
        std::fill(sums.begin(), sums.end(), 0u);
        std::fill(counts.begin(), counts.end(), 0u);
        // The last band of rows ends at the image's edge rather than at a full factor.
        const std::size_t y1 = std::min<std::size_t>(std::size_t(h), (oy + 1) * factor);
        for (std::size_t y = oy * factor; y < y1; ++y) {
            const std::uint8_t* row = in + y * std::size_t(w) * 4;
            for (std::size_t x = 0; x < std::size_t(w); ++x) {
                const std::size_t ox = x / factor;
                for (int c = 0; c < 4; ++c)
                    sums[ox * 4 + std::size_t(c)] += row[x * 4 + std::size_t(c)];
                ++counts[ox];
            }
        }
        // Adding half the count rounds to nearest: a sum of 510 over 4 pixels gives (510 + 2) / 4
        // = 128. Each count is at least 1, since every block covers some source pixel. Colour
        // stays at or below alpha, because its sum is never above the alpha sum and both are
        // rounded alike.
        for (std::size_t ox = 0; ox < ow; ++ox)
            for (int c = 0; c < 4; ++c)
                out[(oy * ow + ox) * 4 + std::size_t(c)] =
                    std::uint8_t((sums[ox * 4 + std::size_t(c)] + counts[ox] / 2) / counts[ox]);
    }
    return Image(int(ow), int(oh), std::move(out));
}

// Gives the decoders one wording, such as "The PNG image is damaged (no image header)."; an empty
// detail drops the brackets.
[[noreturn]] void damaged(const char* format, const std::string& detail) {
    std::string text = std::string("The ") + format + " image is damaged";
    if (!detail.empty()) text += " (" + detail + ")";
    throw DecodeError(text + ".");
}

// No bounds check: the caller must have made sure that four bytes are there. The casts come before
// the shifts so that a first byte of 0x80 or more does not shift into the sign bit of an int.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Straight RGBA from a decoder that honours alpha: premultiply. Already-premultiplied input only needs
// colour clamped to alpha, so a hostile file cannot produce values the renderer's blending assumes away.
void finishAlpha(std::vector<std::uint8_t>& rgba, bool premultiplied) {
    // Straight and premultiplied input must not be confused: premultiplying twice would darken
    // every half-transparent pixel.
    if (!premultiplied) {
        Image::premultiply(rgba);
        return;
    }
    // For example (200, 90, 10) with alpha 100 becomes (100, 90, 10).
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            rgba[i + c] = std::min(rgba[i + c], rgba[i + 3]);
}

// ---------------------------------------------------------------------------------------------- PNG

struct PngIo {
    // Reading uses data, size and pos, with pos never above size; writing uses only out. One
    // object serves as libpng's error pointer and I/O pointer alike, so it must live until the png
    // structs are destroyed.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::vector<std::uint8_t>* out = nullptr;
    // Valid only while the function that called setjmp is still running, so each guarded function
    // sets it anew before its first libpng call that can fail.
    std::jmp_buf jump;
    char message[256] = {};
};

// Keeps the text for the caller's exception, cut to the buffer if needed, then jumps to the
// guarded function, which returns false.
void pngError(png_structp png, png_const_charp message) {
    auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
    std::snprintf(io->message, sizeof io->message, "%s", message ? message : "");
    std::longjmp(io->jump, 1);
}

// A handler that does nothing is still needed: given none, libpng prints its warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    // Compares with the bytes left instead of adding to pos, so a huge count cannot wrap around
    // and pass. png_error does not return.
    if (count > io->size - io->pos) png_error(png, "the file ends too early");
    std::memcpy(out, io->data + io->pos, count);
    io->pos += count;
}

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    bool stored = true;
    // Growing the vector can throw, and an exception must not travel through libpng's C frames.
    // The failure is only noted here, and png_error is called after the handler has ended, so the
    // jump does not leave a catch block with its exception still alive.
    try {
        io->out->insert(io->out->end(), data, data + count);
    } catch (...) {
        stored = false;
    }
    if (!stored) png_error(png, "out of memory");
}

// The buffer needs no flushing, but with a null flush function libpng would use its default, which
// treats the I/O pointer as a FILE.
void pngFlush(png_structp) {}

// First of two reading steps: it goes as far as the chunks before the pixel data. The caller then
// knows the size and can allocate the rows outside the reach of the jump, before
// pngGuardedReadImage fills them.
bool pngGuardedReadInfo(png_structp png, png_infop info, PngIo* io) {
    if (setjmp(io->jump)) return false;
    png_set_read_fn(png, io, pngRead);
    png_set_user_limits(png, maxSide, maxSide);
    png_read_info(png, info);
    return true;
}

bool pngGuardedReadImage(png_structp png, png_infop info, PngIo* io, png_bytepp rows, png_uint_32 width) {
    if (setjmp(io->jump)) return false;
    // The properties of the file, fetched before the transformations below change what libpng
    // reports.
    const int bitDepth = png_get_bit_depth(png, info);
    const int colorType = png_get_color_type(png, info);
    png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to an alpha channel
    if (bitDepth == 16) png_set_scale_16(png); // rounds, where strip_16 would truncate
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Adds an opaque fourth byte only where the expanded pixels have no alpha of their own; a real
    // alpha channel is left alone. The filler goes after the colour, giving R, G, B, A.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Lets png_read_image combine the passes of an interlaced file into complete rows; it must be
    // set before the info is updated.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The caller allocated exactly 4 bytes a pixel, so 100 pixels need rows of 400 bytes. Any
    // other row length would make libpng write outside the buffer or leave part of it unset.
    if (png_get_rowbytes(png, info) != png_size_t(width) * 4) png_error(png, "unexpected row layout");
    png_read_image(png, rows);
    return true;
}

void checkPngHeader(const std::vector<std::uint8_t>& bytes) {
    // The first chunk must be IHDR; its size is refused here before libpng sees anything.
    if (bytes.size() < 33 || bigEndian32(&bytes[8]) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0)
        damaged("PNG", "no image header");
    // The signature takes 8 bytes, then come the chunk's length and type, so the width lies at 16
    // and the height at 20. The 33 bytes asked for above are the signature plus the whole chunk: 8
    // + 4 + 4 + 13 + 4.
    checkBudget(bigEndian32(&bytes[16]), bigEndian32(&bytes[20]));
}

Image decodePng(const std::vector<std::uint8_t>& bytes) {
    checkPngHeader(bytes);
    // Declared before the Release below, so it is destroyed after libpng's structs, which point to
    // it.
    PngIo io;
    io.data = bytes.data();
    io.size = bytes.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, pngError, pngWarning);
    if (!png) damaged("PNG", "out of memory");
    png_infop info = png_create_info_struct(png);
    // Holds the addresses of both variables, so it frees the read struct even when no info struct
    // could be made. The guarded functions free nothing themselves.
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_read_struct(png, *info ? info : nullptr, nullptr); }
    } release{&png, &info};
    if (!info) damaged("PNG", "out of memory");

    if (!pngGuardedReadInfo(png, info, &io)) damaged("PNG", io.message);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    checkBudget(width, height);

    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    std::vector<png_bytep> rows(height);
    // Points libpng's row table at consecutive stretches of one buffer, which becomes the Image's
    // pixels without another copy.
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = rgba.data() + std::size_t(y) * width * 4;
    if (!pngGuardedReadImage(png, info, &io, rows.data(), width)) damaged("PNG", io.message);
    finishAlpha(rgba, false);
    return Image(int(width), int(height), std::move(rgba));
}

// --------------------------------------------------------------------------------------------- JPEG

// A progressive JPEG can ask for any number of scans, each a full pass over the coefficients; real
// encoders use about a dozen.
constexpr int maxJpegScans = 500;

struct JpegErrors {
    jpeg_error_mgr mgr; // first, so that the library's err pointer is also a pointer to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// For failures found by this code, which have no libjpeg message number. It ends in the same jump
// as jpegFail, so the guarded functions have one failure path.
[[noreturn]] void jpegFailWith(j_common_ptr cinfo, const char* text) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    std::longjmp(errors->jump, 1);
}

// libjpeg's fatal error handler. The library's formatter expects a buffer of JMSG_LENGTH_MAX
// bytes, which is the size message has.
void jpegFail(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// libjpeg only warns at the end of the data, or at a marker met before the scan's data is complete,
// and fills the rest of the picture with grey; a cut-off photo is refused instead. Other warnings
// (stray bytes between markers, common in camera files) are not.
void jpegMessage(j_common_ptr cinfo, int level) {
    // Level -1 marks a warning; 0 and above are trace messages. Whatever is not turned into a
    // failure here is dropped without being printed.
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
        jpegFail(cinfo);
}

void jpegProgress(j_common_ptr cinfo) {
    // The scan number exists only in the decompressor's struct, so the cast below is valid only
    // after this test.
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > maxJpegScans)
        jpegFailWith(cinfo, "too many progressive scans");
}

// jpeg_std_error fills in the whole table, so the two handlers must be replaced after it. Until
// then a fatal error would end the process, which is libjpeg's default.
void initJpegErrors(JpegErrors& errors) {
    jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFail;
    errors.mgr.emit_message = jpegMessage;
}

// Creates the decompressor and reads up to the first scan, leaving size and colour space in cinfo.
// cinfo->err must be set beforehand, because creation can already fail; data is not copied and
// must stay alive until the pixels are read.
bool jpegGuardedReadHeader(jpeg_decompress_struct* cinfo, JpegErrors* errors, jpeg_progress_mgr* progress,
                           const std::uint8_t* data, std::size_t size) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(cinfo);
    // Only after creation, which clears every field of the struct except a few such as err; set
    // earlier, the scan limit would be lost.
    cinfo->progress = progress;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    return true;
}

// Chooses the first of the scales 1/1, 1/2, 1/4 and 1/8 that fits maxKeptPixels, and leaves the
// resulting size in cinfo. An 8000 x 6000 photo has 48 million pixels in full, 12 million at 1/2
// and 3 million at 1/4. If even 1/8 is not enough, the caller's budget check and reduced deal with
// the rest.
bool jpegGuardedScale(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
    if (setjmp(errors->jump)) return false;
    cinfo->scale_num = 1;
    cinfo->scale_denom = 1;
    jpeg_calc_output_dimensions(cinfo);
    while (std::uint64_t(cinfo->output_width) * cinfo->output_height > maxKeptPixels &&
           cinfo->scale_denom < 8) {
        cinfo->scale_denom *= 2;
        jpeg_calc_output_dimensions(cinfo);
    }
    return true;
}

// The caller has sized out from the dimensions jpegGuardedScale left, so they are compared again
// after the start of decompression, before a row is written. Four components hold for both output
// spaces in use, RGBA and CMYK.
bool jpegGuardedReadPixels(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::uint8_t* out,
                           JDIMENSION width, JDIMENSION height) {
    if (setjmp(errors->jump)) return false;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != width || cinfo->output_height != height || cinfo->output_components != 4)
        jpegFailWith(reinterpret_cast<j_common_ptr>(cinfo), "unexpected pixel layout");
    while (cinfo->output_scanline < cinfo->output_height) {
        // output_scanline advances with each row read, so it also says where the next row goes.
        JSAMPROW row = out + std::size_t(cinfo->output_scanline) * width * 4;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            jpegFailWith(reinterpret_cast<j_common_ptr>(cinfo), "the file ends too early");
    }
    return true;
}

// CMYK as decoded into RGBA's four bytes. Adobe's writers store every ink inverted (0 = full ink),
// which the Adobe marker announces; plain CMYK stores 255 for full ink.
void cmykToRgba(std::vector<std::uint8_t>& pixels, bool adobeInverted) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
        // Brings plain CMYK to the inverted form, where 255 means no ink and each value acts as
        // the light let through.
        if (!adobeInverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Colour times black, rounded to nearest: 200 with k = 100 gives (20000 + 127) / 255 = 78.
        // Plain ink of 55 with black 155 is inverted to the same 200 and 100 and gives the same
        // result. The bytes are replaced in place, which works because all four were copied first.
        pixels[i] = std::uint8_t((c * k + 127) / 255);
        pixels[i + 1] = std::uint8_t((m * k + 127) / 255);
        pixels[i + 2] = std::uint8_t((y * k + 127) / 255);
        pixels[i + 3] = 255;
    }
}

Image decodeJpeg(const std::vector<std::uint8_t>& bytes) {
    JpegErrors errors;
    initJpegErrors(errors);
    // The monitor is what calls jpegProgress during decoding; without it the limit on scans would
    // have no effect.
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpegProgress;
    // Zeroed, so that jpeg_destroy_decompress finds no memory manager and does nothing if creation
    // fails early.
    jpeg_decompress_struct cinfo{};
    cinfo.err = &errors.mgr;
    struct Release {
        jpeg_decompress_struct* cinfo;
        ~Release() { jpeg_destroy_decompress(cinfo); }
    } release{&cinfo};

    if (!jpegGuardedReadHeader(&cinfo, &errors, &progress, bytes.data(), bytes.size()))
        damaged("JPEG", errors.message);
    // Only the sides are limited here, since libjpeg can scale while decoding; the scaled size has
    // to pass the full check further down.
    checkBudget(cinfo.image_width, cinfo.image_height, true);
    // A progressive file keeps every coefficient of the whole image (2 bytes a sample) while it is read,
    // whatever the scale; beyond this libjpeg stops with an error instead of allocating.
    cinfo.mem->max_memory_to_use = 512L << 20;

    // libjpeg converts YCCK to CMYK but neither of them to RGB, so these files are decoded as four
    // inks and converted by cmykToRgba. The output space is set after the header is read, because
    // reading it picks a default, and before the scale is calculated.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    if (!jpegGuardedScale(&cinfo, &errors)) damaged("JPEG", errors.message);
    // The dimensions after scaling, which the buffer and the Image use; image_width and
    // image_height still give the full size.
    const JDIMENSION width = cinfo.output_width, height = cinfo.output_height;
    checkBudget(width, height);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    if (!jpegGuardedReadPixels(&cinfo, &errors, rgba.data(), width, height)) damaged("JPEG", errors.message);
    if (cmyk) cmykToRgba(rgba, cinfo.saw_Adobe_marker);
    // No finishAlpha: both colour paths give an alpha of 255, where straight and premultiplied
    // colour are the same.
    return Image(int(width), int(height), std::move(rgba));
}

// --------------------------------------------------------------------------------------------- HEIF

void initHeif() {
    // Decoding may start on several threads at once; the flag lets one of them initialise the
    // library while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

struct HeifDeleter {
    // One overload for each libheif type, so that HeifPtr can own any of them with its matching
    // release function.
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
    void operator()(heif_decoding_options* p) const { heif_decoding_options_free(p); }
};
template <typename T> using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// An error's message may be null, from which a std::string must not be built.
std::string heifText(const heif_error& error) {
    return error.message ? error.message : "";
}

// The primary image of a HEIF file; throws DecodeError. The bytes must outlive the context.
std::pair<HeifPtr<heif_context>, HeifPtr<heif_image_handle>>
openHeif(const std::vector<std::uint8_t>& bytes) {
    // The context is made first and stands first in the returned pair; members are destroyed in
    // reverse, so the handle is released before its context.
    initHeif();
    HeifPtr<heif_context> context(heif_context_alloc());
    if (!context) damaged("HEIC", "out of memory");
    heif_error error =
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code != heif_error_Ok) damaged("HEIC", heifText(error));
    heif_image_handle* handle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &handle);
    if (error.code != heif_error_Ok) damaged("HEIC", heifText(error));
    return {std::move(context), HeifPtr<heif_image_handle>(handle)};
}

// --- the primary item's rotation and mirroring, read from the container's boxes

std::uint64_t bigEndian64(const std::uint8_t* p) {
    return std::uint64_t(bigEndian32(p)) << 32 | bigEndian32(p + 4);
}

struct BoxSpan {
    const std::uint8_t* data;
    std::size_t size;
};

// Calls visit(type, body) for each box in the span, until it returns false; stops at a malformed box.
template <typename Visit> void forEachBox(BoxSpan span, Visit visit) {
    std::size_t pos = 0;
    // pos never passes span.size, because a box is accepted only if it fits the rest. The
    // subtraction therefore cannot wrap.
    while (span.size - pos >= 8) {
        const std::uint8_t* box = span.data + pos;
        std::uint64_t length = bigEndian32(box);
        std::size_t header = 8;
        // A length of 1 means that the real one follows as 64 bits, which makes the header 16
        // bytes; 0 means that the box reaches to the end of the span.
        if (length == 1) {
            if (span.size - pos < 16) return;
            length = bigEndian64(box + 8);
            header = 16;
        } else if (length == 0) {
            length = span.size - pos;
        }
        // The length includes the header: a box of length 14 has a body of 6 bytes. Since an
        // accepted length is at least 8, every round moves forward and the loop ends.
        if (length < header || length > span.size - pos) return;
        const std::string type(reinterpret_cast<const char*>(box + 4), 4);
        if (!visit(type, BoxSpan{box + header, std::size_t(length) - header})) return;
        pos += std::size_t(length);
    }
}

struct HeifTransform {
    enum Kind { rotate, mirror, crop } kind;
    int value; // rotate: quarter turns anticlockwise; mirror: as libheif reads imir, 0 top to bottom, 1 left
               // to right
};

// The transformative properties of the primary item, in the order they apply; empty when there are
// none or the boxes cannot be read.
std::vector<HeifTransform> heifTransforms(const std::vector<std::uint8_t>& bytes) {
    // The spans here point into bytes and copy nothing, so they are valid only as long as bytes
    // is. The first "meta" box at the top level is the one used.
    BoxSpan meta{nullptr, 0};
    forEachBox({bytes.data(), bytes.size()}, [&](const std::string& type, BoxSpan body) {
        if (type != "meta") return true;
        meta = body;
        return false;
    });
    if (meta.size < 4) return {};
    meta = {meta.data + 4, meta.size - 4}; // version and flags

    std::uint32_t primary = 0;
    bool havePrimary = false;
    struct Property {
        std::string type;
        BoxSpan value;
    };
    std::vector<Property> properties;
    // Item numbers with their property indices. They are collected first and resolved after the
    // walk, because the boxes naming the primary item and listing the properties may come in any
    // order.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> associations;
    forEachBox(meta, [&](const std::string& type, BoxSpan body) {
        if (type == "pitm" && body.size >= 6) {
            // Version 0 stores the item number in 16 bits, later versions in 32.
            primary = body.data[0] == 0 ? (std::uint32_t(body.data[4]) << 8 | body.data[5])
                                        : (body.size >= 8 ? bigEndian32(body.data + 4) : 0);
            havePrimary = true;
        } else if (type == "iprp") {
            forEachBox(body, [&](const std::string& inner, BoxSpan content) {
                if (inner == "ipco") {
                    forEachBox(content, [&](const std::string& property, BoxSpan value) {
                        // Every property is kept, also kinds not used here, because the
                        // associations refer to them by position.
                        properties.push_back({property, value});
                        return true;
                    });
                } else if (inner == "ipma" && content.size >= 8) {
                    // Version 0 has 16-bit item numbers, later ones 32-bit; the lowest flag bit
                    // selects two-byte property indices instead of one-byte ones.
                    const int version = content.data[0];
                    const bool wideIndex = (content.data[3] & 1) != 0;
                    std::size_t pos = 8;
                    // The entry count comes from the file, but each round first checks that its
                    // bytes are there, so a false count ends at the end of the box.
                    for (std::uint32_t n = bigEndian32(content.data + 4); n > 0; --n) {
                        const std::size_t idBytes = version < 1 ? 2 : 4;
                        if (content.size - pos < idBytes + 1) break;
                        const std::uint8_t* p = content.data + pos;
                        const std::uint32_t item =
                            idBytes == 2 ? (std::uint32_t(p[0]) << 8 | p[1]) : bigEndian32(p);
                        const std::size_t count = p[idBytes];
                        pos += idBytes + 1;
                        const std::size_t each = wideIndex ? 2 : 1;
                        // An entry whose index list is cut off is dropped whole, and so is
                        // everything after it.
                        if ((content.size - pos) / each < count) break;
                        std::vector<std::uint32_t> indices;
                        // The top bit of each index is a flag and is masked off: the byte 0x83
                        // refers to property 3.
                        for (std::size_t i = 0; i < count; ++i, pos += each)
                            indices.push_back(
                                wideIndex ? ((std::uint32_t(content.data[pos]) << 8 | content.data[pos + 1]) &
                                             0x7FFF)
                                          : (content.data[pos] & 0x7Fu));
                        associations.emplace_back(item, std::move(indices));
                    }
                }
                return true;
            });
        }
        return true;
    });
    if (!havePrimary) return {};
    std::vector<HeifTransform> transforms;
    for (const auto& [item, indices] : associations) {
        if (item != primary) continue;
        for (std::uint32_t index : indices) {
            // Indices count from 1 and 0 stands for no property; one beyond the list is ignored.
            if (index == 0 || index > properties.size()) continue;
            // The low bits carry the value: two for the quarter turns of a rotation, one for the
            // mirror axis. A crop is recorded without its size, since it is not undone but still
            // has to make the list non-empty.
            const auto& [type, value] = properties[index - 1];
            if (type == "irot" && value.size >= 1)
                transforms.push_back({HeifTransform::rotate, value.data[0] & 3});
            else if (type == "imir" && value.size >= 1)
                transforms.push_back({HeifTransform::mirror, value.data[0] & 1});
            else if (type == "clap")
                transforms.push_back({HeifTransform::crop, 0});
        }
    }
    return transforms;
}

struct Pixels {
    int width, height;
    std::vector<std::uint8_t> rgba;
};

// A quarter turn clockwise, the inverse of one anticlockwise step of irot.
Pixels turnClockwise(const Pixels& in) {
    // Width and height change places. Pixel (x, y) of the result comes from column y, row height -
    // 1 - x of the input, so the new top left pixel is the old bottom left one.
    Pixels out{in.height, in.width, std::vector<std::uint8_t>(in.rgba.size())};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            std::memcpy(&out.rgba[(std::size_t(y) * out.width + x) * 4],
                        &in.rgba[(std::size_t(in.height - 1 - x) * in.width + y) * 4], 4);
    return out;
}

// Swaps pixels in pairs up to the middle, in place. With an odd number of rows or columns the
// middle one stays where it is.
void mirror(Pixels& p, bool leftToRight) {
    const auto swapPixels = [&](std::size_t a, std::size_t b) {
        for (int c = 0; c < 4; ++c)
            std::swap(p.rgba[a * 4 + c], p.rgba[b * 4 + c]);
    };
    const std::size_t w = std::size_t(p.width), h = std::size_t(p.height);
    if (!leftToRight) {
        for (std::size_t y = 0; y < h / 2; ++y)
            for (std::size_t x = 0; x < w; ++x)
                swapPixels(y * w + x, (h - 1 - y) * w + x);
    } else {
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w / 2; ++x)
                swapPixels(y * w + x, y * w + (w - 1 - x));
    }
}

// Back from the displayed orientation to the stored one (a crop, where there is one, stays).
void undoTransforms(Pixels& p, const std::vector<HeifTransform>& transforms) {
    // Last applied is first undone, as turning and mirroring do not commute. Each anticlockwise
    // quarter turn is answered by one clockwise turn, and a mirror undoes itself. A crop entry is
    // passed over.
    for (auto it = transforms.rbegin(); it != transforms.rend(); ++it) {
        if (it->kind == HeifTransform::rotate)
            for (int turn = 0; turn < it->value; ++turn)
                p = turnClockwise(p);
        else if (it->kind == HeifTransform::mirror)
            mirror(p, it->value == 1);
    }
}

Image decodeHeic(const std::vector<std::uint8_t>& bytes) {
    auto [context, handle] = openHeif(bytes);
    // The coded size (ispe) is what gets allocated, whatever a crop makes of it afterwards.
    const auto side = [](int v) { return std::uint64_t(std::max(0, v)); };
    checkBudget(side(heif_image_handle_get_ispe_width(handle.get())),
                side(heif_image_handle_get_ispe_height(handle.get())));
    checkBudget(side(heif_image_handle_get_width(handle.get())),
                side(heif_image_handle_get_height(handle.get())));
    // Premultiplication is asked about only when there is alpha; finishAlpha needs the answer at
    // the end.
    const bool hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const bool premultiplied = hasAlpha && heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;

    // libheif 1.15 still rotates, mirrors and crops the alpha plane when told to ignore transformations,
    // so alpha and colour no longer line up (or fail to combine at all). Such images are decoded as
    // displayed and turned back here.
    const std::vector<HeifTransform> transforms =
        hasAlpha ? heifTransforms(bytes) : std::vector<HeifTransform>{};

    HeifPtr<heif_decoding_options> options(heif_decoding_options_alloc());
    if (!options) damaged("HEIC", "out of memory");
    // Set when there is nothing to undo, which includes images without alpha, for which the boxes
    // are not read. Otherwise libheif applies the transformations and undoTransforms reverses them
    // on the copied pixels.
    options->ignore_transformations = transforms.empty() ? 1 : 0; // the pixels as stored
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    const heif_error error = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                                               heif_chroma_interleaved_RGBA, options.get());
    // Takes ownership before the error is looked at, so whatever was returned is released on both
    // paths.
    HeifPtr<heif_image> image(decoded);
    if (error.code != heif_error_Ok || !image) damaged("HEIC", heifText(error));

    // The size of the decoded picture, which may differ from the handle's size when
    // transformations are ignored; the copy below must go by this one.
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    checkBudget(side(width), side(height));
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // Rows may be padded, so stride may be larger than 4 x width but not smaller; the row-by-row
    // copy drops the padding.
    if (!plane || stride < width * 4 ||
        heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8)
        damaged("HEIC", "unexpected pixel layout");

    Pixels pixels{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels.rgba.data() + std::size_t(y) * width * 4, plane + std::size_t(y) * stride,
                    std::size_t(width) * 4);
    // Frees libheif's picture before turning, which needs a second buffer of the full size for
    // each step.
    image.reset();
    // Without an alpha channel the fourth byte is not relied on but set opaque.
    if (!hasAlpha)
        for (std::size_t i = 3; i < pixels.rgba.size(); i += 4)
            pixels.rgba[i] = 255;
    undoTransforms(pixels, transforms);
    finishAlpha(pixels.rgba, premultiplied);
    return Image(pixels.width, pixels.height, std::move(pixels.rgba));
}

// --------------------------------------------------------------------------------------------- WebP

Image decodeWebp(const std::vector<std::uint8_t>& bytes) {
    // Reads the header only. Size and animation are thus settled before the pixels are decoded.
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) damaged("WebP", "");
    checkBudget(std::uint64_t(std::max(0, features.width)), std::uint64_t(std::max(0, features.height)),
                true);
    if (features.has_animation)
        throw DecodeError("Animated WebP images cannot be opened; save a single frame as a still image.",
                          Reason::unknownFormat);
    int width = features.width, height = features.height;
    std::uint64_t factor = 1;
    // The same rule as in reduced, smallest factor with sides rounded up, but applied inside
    // libwebp, so the full-size RGBA picture is not allocated here. The result fits maxKeptPixels,
    // so reduced later returns it unchanged.
    while (((std::uint64_t(width) + factor - 1) / factor) * ((std::uint64_t(height) + factor - 1) / factor) >
           maxKeptPixels)
        ++factor;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) damaged("WebP", "");
    if (factor > 1) {
        width = int((std::uint64_t(width) + factor - 1) / factor);
        height = int((std::uint64_t(height) + factor - 1) / factor);
        config.options.use_scaling = 1;
        config.options.scaled_width = width;
        config.options.scaled_height = height;
    }
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into rgba and does not own it: WebPFreeDecBuffer leaves that memory
    // alone. The stated size and stride must match the buffer, hence the use of the scaled width.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba.data();
    config.output.u.RGBA.stride = width * 4;
    config.output.u.RGBA.size = rgba.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) damaged("WebP", "");
    finishAlpha(rgba, false);
    return Image(width, height, std::move(rgba));
}

// ------------------------------------------------------------------------------- model textures

std::uint16_t littleEndian16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

// A TGA header whose fields all hold values the format defines and whose colour map and pixels could
// fit the file; stray bytes of another kind almost never pass all of them.
bool looksLikeTga(const std::uint8_t* data, std::size_t size) {
    // The format has no signature at its start, so the fixed 18-byte header itself is tested for
    // sense.
    if (size < 18) return false;
    const unsigned idLength = data[0], mapType = data[1], imageType = data[2];
    const unsigned mapLength = littleEndian16(data + 5), mapEntryBits = data[7];
    const unsigned width = littleEndian16(data + 12), height = littleEndian16(data + 14);
    const unsigned depth = data[16], descriptor = data[17];
    if (mapType > 1 || width == 0 || height == 0 || (descriptor & 0xC0) != 0) return false;
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3.
    const bool mapped = imageType == 1 || imageType == 9;
    const bool truecolor = imageType == 2 || imageType == 10;
    const bool grey = imageType == 3 || imageType == 11;
    if (!mapped && !truecolor && !grey) return false;
    if (mapped && (mapType != 1 || depth != 8 || mapLength == 0)) return false;
    if (truecolor && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
    if (grey && depth != 8 && depth != 16) return false;
    if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
        return false;
    // The pixels start after the header, the id text and the colour map: 256 entries of 24 bits
    // take 768 bytes, and 15-bit entries take two bytes each. At least one byte must follow.
    const std::size_t header =
        18 + idLength + (mapType ? std::size_t(mapLength) * ((mapEntryBits + 7) / 8) : 0);
    return header < size;
}

// stb_image fills the rest of a cut-off TGA or BMP with black without a word; these refuse such files.
// An uncompressed TGA needs all its pixels; a run-length one is walked packet by packet.
bool tgaComplete(const std::uint8_t* data, std::size_t size) {
    // Reads the header without checking its length, so looksLikeTga must have accepted the data
    // first; decodeTexture sees to that.
    const unsigned idLength = data[0], mapType = data[1], imageType = data[2];
    const unsigned mapLength = littleEndian16(data + 5), mapEntryBits = data[7];
    const std::uint64_t pixels = std::uint64_t(littleEndian16(data + 12)) * littleEndian16(data + 14);
    const std::size_t bytesPerPixel = (data[16] + 7u) / 8u;
    std::size_t pos = 18 + idLength + (mapType ? std::size_t(mapLength) * ((mapEntryBits + 7) / 8) : 0);
    // The position is tested first, so that size - pos cannot wrap.
    if (imageType < 9) return pos <= size && pixels * bytesPerPixel <= size - pos;
    for (std::uint64_t done = 0; done < pixels;) {
        if (pos >= size) return false;
        const std::uint8_t packet = data[pos++];
        // The low seven bits hold the pixel count less one. With the top bit set, one stored pixel
        // is repeated: 0x82 gives 3 pixels from a single one, whereas 0x02 is followed by 3
        // separate pixels.
        const std::size_t count = (packet & 0x7Fu) + 1;
        const std::size_t bytes = (packet & 0x80u) ? bytesPerPixel : count * bytesPerPixel;
        if (bytes > size - pos) return false;
        pos += bytes;
        done += count;
    }
    return true;
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Uncompressed BMP rows (BI_RGB, BI_BITFIELDS), padded to four bytes, must all be in the file.
bool bmpComplete(const std::uint8_t* data, std::size_t size) {
    if (size < 34) return false;
    const std::uint64_t offset = littleEndian32(data + 10);
    const std::uint32_t header = littleEndian32(data + 14);
    if (header < 40) return true; // the old OS/2 header: stb checks it as it reads
    // Read as signed values: a negative height marks rows stored from the top down, and only its
    // amount matters for the size. Widened to 64 bits so that the smallest 32-bit value can be
    // negated.
    const std::int64_t width = std::int32_t(littleEndian32(data + 18));
    const std::int64_t height = std::int32_t(littleEndian32(data + 22));
    const std::uint64_t bits = littleEndian16(data + 28), compression = littleEndian32(data + 30);
    // Compressed rows have no size that follows from the header, so nothing can be checked for
    // them here.
    if (compression != 0 && compression != 3) return true;
    // Rounds the bits up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
    // 3 words, 12 bytes. The budget check in decodeWithStb comes first and bounds the sides in
    // these products.
    const std::uint64_t rowBytes = (std::uint64_t(std::max<std::int64_t>(width, 0)) * bits + 31) / 32 * 4;
    const std::uint64_t rows = std::uint64_t(height < 0 ? -height : height);
    return offset <= size && rowBytes * rows <= size - offset;
}

// A GIF's blocks up to the end of its first image's data: stb_image leaves whatever the data does not
// reach as transparent pixels, so a cut-off file would read as a picture.
bool gifComplete(const std::uint8_t* data, std::size_t size) {
    if (size < 13) return false;
    std::size_t pos = 13;
    // A global colour table of 2^(n+1) entries of three bytes follows the 13-byte header: n = 7
    // gives 3 << 8 = 768 bytes.
    if (data[10] & 0x80) pos += 3u << ((data[10] & 7) + 1);
    // Skips length-prefixed blocks up to the empty one that ends them, and returns false if the
    // data ends first. pos may be left beyond size by a cut-off block, which the loop condition
    // catches.
    const auto subBlocks = [&]() {
        while (pos < size) {
            const std::size_t length = data[pos++];
            if (length == 0) return true;
            pos += length;
        }
        return false;
    };
    while (pos < size) {
        const std::uint8_t introducer = data[pos++];
        // An extension, skipped by its blocks whatever its label; any number may precede the
        // image.
        if (introducer == 0x21) {
            if (pos >= size) return false;
            ++pos; // the label
            if (!subBlocks()) return false;
        } else if (introducer == 0x2C) {
            // The image descriptor after its introducer: position and size in 8 bytes, then flags
            // that may announce a local colour table.
            if (size - pos < 9) return false;
            const std::uint8_t packed = data[pos + 8];
            pos += 9;
            if (packed & 0x80) pos += 3u << ((packed & 7) + 1);
            if (pos >= size) return false;
            ++pos; // the LZW minimum code size
            // The first image's data decides; later frames are not looked at, as only the first is
            // decoded.
            return subBlocks();
        } else {
            return false;
        }
    }
    return false;
}

// stb_image for TGA, BMP and GIF: it reads from memory within the given length. Its own size limit is
// far above ours, so the header is asked first and nothing is allocated for an image over the budget.
Image decodeWithStb(const std::vector<std::uint8_t>& bytes, const char* format) {
    // stb_image takes the length as an int, so a longer file could not be passed on.
    if (bytes.size() > std::size_t(INT_MAX)) damaged(format, "the file is too large");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = int(bytes.size());
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &components))
        damaged(format, stbi_failure_reason() ? stbi_failure_reason() : "");
    checkBudget(std::uint64_t(std::max(0, width)), std::uint64_t(std::max(0, height)));
    // Must follow the header and budget checks and come before decoding. The names are compared as
    // text, so a caller has to pass exactly "TGA", "BMP" or "GIF" for its check to run.
    if ((std::strcmp(format, "TGA") == 0 && !tgaComplete(bytes.data(), bytes.size())) ||
        (std::strcmp(format, "BMP") == 0 && !bmpComplete(bytes.data(), bytes.size())) ||
        (std::strcmp(format, "GIF") == 0 && !gifComplete(bytes.data(), bytes.size())))
        damaged(format, "the file ends too early");
    int w = 0, h = 0;
    // The final 4 asks for RGBA whatever the file holds; components still receives the file's own
    // channel count, so it must not be used to size the copy.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(data, length, &w, &h, &components, 4), stbi_image_free);
    if (!pixels) damaged(format, stbi_failure_reason() ? stbi_failure_reason() : "");
    // The copy below goes by w and h; they have to be the size that passed the budget.
    if (w != width || h != height) damaged(format, "unexpected pixel layout");
    std::vector<std::uint8_t> rgba(pixels.get(), pixels.get() + std::size_t(w) * std::size_t(h) * 4);
    finishAlpha(rgba, false);
    return Image(w, h, std::move(rgba));
}

struct TiffMemory {
    // A read position over the caller's bytes, standing in for a file. pos may lie beyond size
    // after a seek.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    char message[256] = {};
};

tmsize_t tiffRead(thandle_t handle, void* out, tmsize_t count) {
    auto* m = static_cast<TiffMemory*>(handle);
    if (count <= 0) return 0;
    // Limiting pos to size first keeps the subtraction from wrapping: with pos 120 and size 100
    // nothing is left and 0 is returned. Otherwise a short read gives what there is.
    const std::size_t n = std::min(std::size_t(count), m->size - std::min(m->pos, m->size));
    if (n > 0) std::memcpy(out, m->data + m->pos, n);
    m->pos += n;
    return tmsize_t(n);
}

// Files are opened for reading only, so nothing is accepted for writing.
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = m->pos;
    else if (whence == SEEK_END)
        base = m->size;
    else if (whence != SEEK_SET)
        return toff_t(-1);
    // Positions past the end are allowed (reads there return nothing); only wrap-around is refused.
    if (offset > std::numeric_limits<std::uint64_t>::max() - base) return toff_t(-1);
    m->pos = std::size_t(std::min<std::uint64_t>(base + offset, std::numeric_limits<std::size_t>::max()));
    return m->pos;
}

// Nothing to close: the bytes belong to decodeTiff's caller.
int tiffClose(thandle_t) {
    return 0;
}

toff_t tiffSize(thandle_t handle) {
    return static_cast<TiffMemory*>(handle)->size;
}

// 0 says that mapping is not available, so libtiff goes through tiffRead and tiffSeek.
int tiffMap(thandle_t, void**, toff_t*) {
    return 0;
}

void tiffUnmap(thandle_t, void*, toff_t) {}

// Per-handle handlers: libtiff's global ones print to stderr and are shared by every thread.
int tiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* m = static_cast<TiffMemory*>(user);
    // Keeps the first message, since later ones are often only consequences of it.
    if (m->message[0] == 0) std::vsnprintf(m->message, sizeof m->message, format, args);
    return 1;
}

int tiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

Image decodeTiff(const std::vector<std::uint8_t>& bytes) {
    // Declared before options and tiff, so it outlives both: closing the handle may still call the
    // functions that use it.
    TiffMemory memory{bytes.data(), bytes.size()};
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                         TIFFOpenOptionsFree);
    if (!options) damaged("TIFF", "out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffError, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarning, &memory);
    // Strips and tiles are allocated as the file states them; none may exceed the whole budget.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(maxPixels * 4));
    // In the mode "rm", r opens for reading and m turns memory mapping off. The name only appears
    // in messages.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFClientOpenExt("texture", "rm", &memory, tiffRead,
                                                                  tiffWrite, tiffSeek, tiffClose, tiffSize,
                                                                  tiffMap, tiffUnmap, options.get()),
                                                TIFFClose);
    if (!tiff) damaged("TIFF", memory.message);
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        damaged("TIFF", "no image size");
    checkBudget(width, height);
    std::vector<std::uint32_t> raster(std::size_t(width) * height);
    // Asks for the top row first, where libtiff's plain variant starts at the bottom. The final 1
    // makes it stop at the first error, so a partly read picture is refused instead of shown.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        damaged("TIFF", memory.message);
    // Each value holds R in its low byte up to A in its high byte, with the alpha already associated.
    std::vector<std::uint8_t> rgba(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        rgba[4 * i] = std::uint8_t(TIFFGetR(raster[i]));
        rgba[4 * i + 1] = std::uint8_t(TIFFGetG(raster[i]));
        rgba[4 * i + 2] = std::uint8_t(TIFFGetB(raster[i]));
        rgba[4 * i + 3] = std::uint8_t(TIFFGetA(raster[i]));
    }
    // Premultiplied already, so colour is only limited to alpha.
    finishAlpha(rgba, true);
    return Image(int(width), int(height), std::move(rgba));
}

// --------------------------------------------------------------------------------------------- EXIF

int orientationFromExif(const std::uint8_t* data, std::size_t size) {
    // Expects the data to begin with "Exif\0\0", as in a JPEG segment; heicOrientation puts that
    // in front itself. Whatever is missing or unusable gives 1, the upright orientation.
    ExifData* exif = exif_data_new();
    if (!exif) return 1;
    // Reading only: libexif's "fix to the standard" pass would add and rewrite entries.
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, data, static_cast<unsigned int>(std::min<std::size_t>(size, 0xffffffffu)));
    int orientation = 1;
    // The type, count and size are tested before the value is read, since the entry comes from the
    // file as it is. The byte order is that of the EXIF block: 00 06 in a big-endian one reads as
    // 6.
    if (ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2 &&
        entry->data) {
        const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(exif);
    return orientation;
}

int jpegOrientation(const std::vector<std::uint8_t>& bytes) {
    // Skips the two-byte start marker; the caller has recognised a JPEG already. From here pos
    // stands at a marker, and the loop condition guarantees that the marker and its length can be
    // read.
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size()) {
        if (bytes[pos] != 0xFF) break;
        const std::uint8_t marker = bytes[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) { // markers without a length
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break; // entropy-coded data starts: no more metadata
        // The length counts its own two bytes but not the marker: with 16, the body has 14 bytes
        // and the next marker is at pos + 18. Below 2 it would be invalid.
        const std::size_t length = std::size_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
        if (length < 2 || pos + 2 + length > bytes.size()) break;
        const std::uint8_t* body = &bytes[pos + 4];
        // The same marker also carries other metadata, so the identifier decides; such segments
        // are skipped like any other. A length of 8 is the least that holds the six bytes
        // compared.
        if (marker == 0xE1 && length >= 8 && std::memcmp(body, "Exif\0\0", 6) == 0)
            return orientationFromExif(body, length - 2);
        pos += 2 + length;
    }
    return 1;
}

int heicOrientation(const std::vector<std::uint8_t>& bytes) {
    // Orientation is extra information: a file that cannot be opened counts as upright here, and
    // decode reports the damage.
    try {
        auto [context, handle] = openHeif(bytes);
        heif_item_id id = 0;
        // Room for one id: the first EXIF block is used and further ones are ignored.
        if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return 1;
        std::vector<std::uint8_t> block(heif_image_handle_get_metadata_size(handle.get(), id));
        if (block.size() < 4 ||
            heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok)
            return 1;
        // The block starts with the offset of the TIFF header that follows; libexif wants the JPEG
        // APP1 form, "Exif\0\0" and the TIFF data.
        const std::uint64_t tiff = 4 + std::uint64_t(bigEndian32(block.data()));
        if (tiff >= block.size()) return 1;
        std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
        app1.insert(app1.end(), block.begin() + std::ptrdiff_t(tiff), block.end());
        return orientationFromExif(app1.data(), app1.size());
    } catch (const DecodeError&) {
        return 1;
    }
}

// ------------------------------------------------------------------------------------------ encoding

void checkEncodable(const Image& image) {
    if (image.empty()) throw EncodeError("An empty image cannot be saved.");
}

// Runs the whole encoding; the bytes go through pngWrite into io->out. The rows and the vector
// belong to encodePng, so the jump on an error passes over no destructor.
bool pngGuardedWrite(png_structp png, png_infop info, PngIo* io, png_bytepp rows, png_uint_32 width,
                     png_uint_32 height) {
    if (setjmp(io->jump)) return false;
    png_set_write_fn(png, io, pngWrite, pngFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Snapshots are written often and read back once: zlib level 3 with two cheap filters takes about a
    // quarter of the time of the defaults (level 6, every filter) for about 15 % more bytes.
    png_set_compression_level(png, 3);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// buffer and size are passed by address because libjpeg allocates the output itself; encodeJpeg
// owns and frees it, also when this returns false.
bool jpegGuardedWrite(jpeg_compress_struct* cinfo, JpegErrors* errors, unsigned char** buffer,
                      unsigned long* size, const std::uint8_t* rgbx, JDIMENSION width, JDIMENSION height,
                      int quality) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, buffer, size);
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 4;
    // The fourth byte is skipped, so alpha is lost and fully transparent pixels come out black, as
    // unpremultiplied gives 0 for them. The colour space has to be set before jpeg_set_defaults,
    // which derives its settings from it.
    cinfo->in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgbx + std::size_t(cinfo->next_scanline) * width * 4);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

} // namespace

// Recognises the format from its first bytes without checking that the rest is sound. Each test
// looks at the size first, so short input gives unknown.
Format sniff(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!data) return Format::unknown;
    if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) return Format::png;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Format::jpeg;
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
        return Format::webp;
    if (size >= 16 && std::memcmp(data + 4, "ftyp", 4) == 0) {
        // The major brand at 8, then compatible brands from 16 to the end of the box.
        const std::size_t boxEnd = std::min<std::size_t>(bigEndian32(data), size);
        static const char* const brands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                             "heis", "mif1", "msf1", "avif", "avis"};
        const auto known = [&](std::size_t at) {
            return std::any_of(std::begin(brands), std::end(brands),
                               [&](const char* brand) { return std::memcmp(data + at, brand, 4) == 0; });
        };
        // A file whose major brand is unfamiliar still counts if it lists a known compatible one.
        // AVIF brands are included and take the same path through libheif.
        if (known(8)) return Format::heic;
        for (std::size_t at = 16; at + 4 <= boxEnd; at += 4)
            if (known(at)) return Format::heic;
    }
    return Format::unknown;
}

// Each decoder may return more than maxKeptPixels, and reduced brings that down, so the Image can
// be smaller than the file states.
Image decode(const std::vector<std::uint8_t>& bytes) {
    switch (sniff(bytes)) {
    case Format::png:
        return reduced(decodePng(bytes));
    case Format::jpeg:
        return reduced(decodeJpeg(bytes));
    case Format::heic:
        return reduced(decodeHeic(bytes));
    case Format::webp:
        return reduced(decodeWebp(bytes));
    case Format::unknown:
        break;
    }
    throw DecodeError("The file is not an image in a format that can be opened (PNG, JPEG, HEIC or WebP).",
                      Reason::unknownFormat);
}

// Formats with a signature are tested first. TGA has none and is judged by whether its header
// makes sense, so it comes last, where it cannot claim a file that another test recognises.
TextureFormat sniffTexture(const std::uint8_t* data, std::size_t size) {
    if (!data) return TextureFormat::none;
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return TextureFormat::gif;
    if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0))
        return TextureFormat::tiff;
    if (size >= 14 && data[0] == 'B' && data[1] == 'M') return TextureFormat::bmp;
    if (looksLikeTga(data, size)) return TextureFormat::tga;
    return TextureFormat::none;
}

Image decodeTexture(const std::vector<std::uint8_t>& bytes) {
    // The common formats come first, for the same reason: their signatures are stronger evidence
    // than a plausible TGA header.
    if (sniff(bytes) != Format::unknown) return decode(bytes);
    switch (sniffTexture(bytes.data(), bytes.size())) {
    case TextureFormat::tga:
        return reduced(decodeWithStb(bytes, "TGA"));
    case TextureFormat::bmp:
        return reduced(decodeWithStb(bytes, "BMP"));
    case TextureFormat::gif:
        return reduced(decodeWithStb(bytes, "GIF"));
    case TextureFormat::tiff:
        return reduced(decodeTiff(bytes));
    case TextureFormat::none:
        break;
    }
    throw DecodeError("The file is not an image in a format that can be opened (PNG, JPEG, HEIC, WebP, TGA, "
                      "BMP, GIF or TIFF).",
                      Reason::unknownFormat);
}

Image decodeFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = Files::read(path, maxFileBytes);
    } catch (const Files::FileError& error) {
        // Keeps the text of the file error but changes its type, so callers handle one kind of
        // exception and can still tell an unreadable file by its reason.
        throw DecodeError(error.what(), Reason::unreadableFile);
    }
    return decode(bytes);
}

// Gives the EXIF value 1 to 8, with 1 for other formats and for files without a usable entry. The
// pixels from decode are not turned by it; applying it is up to the caller.
int exifOrientation(const std::vector<std::uint8_t>& bytes) {
    switch (sniff(bytes)) {
    case Format::jpeg:
        return jpegOrientation(bytes);
    case Format::heic:
        return heicOrientation(bytes);
    default:
        return 1;
    }
}

std::vector<std::uint8_t> encodePng(const Image& image) {
    checkEncodable(image);
    // PNG stores straight alpha. The copy must stay alive until writing ends, since rows points
    // into it.
    const std::vector<std::uint8_t> rgba = Image::unpremultiplied(image);
    const auto width = png_uint_32(image.width()), height = png_uint_32(image.height());
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t(y) * width * 4);

    std::vector<std::uint8_t> out;
    // Only a guess to save regrowing; pngWrite extends the vector as needed.
    out.reserve(rgba.size() / 4);
    PngIo io;
    io.out = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, pngError, pngWarning);
    if (!png) throw EncodeError("Couldn't encode the PNG image: out of memory.");
    png_infop info = png_create_info_struct(png);
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_write_struct(png, *info ? info : nullptr); }
    } release{&png, &info};
    if (!info) throw EncodeError("Couldn't encode the PNG image: out of memory.");
    if (!pngGuardedWrite(png, info, &io, rows.data(), width, height))
        throw EncodeError(std::string("Couldn't encode the PNG image: ") + io.message + ".");
    return out;
}

std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality) {
    checkEncodable(image);
    const std::vector<std::uint8_t> rgba = Image::unpremultiplied(image);
    JpegErrors errors;
    initJpegErrors(errors);
    // Replaces the handler meant for decoding, so messages during compression are dropped. It must
    // follow initJpegErrors, which would set the other one again.
    errors.mgr.emit_message = [](j_common_ptr, int) {};
    jpeg_compress_struct cinfo{};
    cinfo.err = &errors.mgr;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    struct Release {
        jpeg_compress_struct* cinfo;
        unsigned char** buffer;
        // The compressor goes first, as it may still refer to the buffer; libjpeg allocated that
        // with malloc, hence free. A null buffer is fine for free.
        ~Release() {
            jpeg_destroy_compress(cinfo);
            std::free(*buffer);
        }
    } release{&cinfo, &buffer};
    if (!jpegGuardedWrite(&cinfo, &errors, &buffer, &size, rgba.data(), JDIMENSION(image.width()),
                          JDIMENSION(image.height()), std::clamp(quality, 1, 100)))
        throw EncodeError(std::string("Couldn't encode the JPEG image: ") + errors.message + ".");
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

std::vector<std::uint8_t> encodeWebp(const Image& image, float quality) {
    checkEncodable(image);
    const std::vector<std::uint8_t> rgba = Image::unpremultiplied(image);
    std::uint8_t* output = nullptr;
    // The comparison is false for NaN, which is how it ends at 0; 150 becomes 100 and -5 becomes
    // 0.
    const float q = quality >= 0.0f ? std::min(quality, 100.0f) : 0.0f; // NaN counts as 0
    const std::size_t size =
        WebPEncodeRGBA(rgba.data(), image.width(), image.height(), image.width() * 4, q, &output);
    // Owns libwebp's buffer before the result is tested and while the vector is built, so it is
    // also freed if that copy throws.
    std::unique_ptr<std::uint8_t, void (*)(void*)> release(output, WebPFree);
    if (size == 0 || !output)
        throw EncodeError("Couldn't encode the WebP image (" + sizeText(image.width(), image.height()) +
                          "; WebP holds at most 16383 on a side).");
    return std::vector<std::uint8_t>(output, output + size);
}

} // namespace nodlet::ImageCodec
