/*
 * Paints small pictures in memory with Cairo and returns them as images of premultiplied RGBA
 * bytes. Each painter draws on an ARGB32 surface of its own, and toImage copies the pixels out, so
 * the surface can be destroyed straight afterwards. The shadow and the sparkle share one radial
 * painter and differ only in size, colour and stops. No state is kept between calls.
 */
#include "scene/StudioImages.hpp"

#include <array>
#include <cairo.h>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace nodlet::StudioImages {

namespace {

/// Cairo's ARGB32 (premultiplied, native-endian words) into our premultiplied RGBA bytes.
Image toImage(cairo_surface_t* surface) {
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    // Cairo may pad its rows, so reading steps by stride while the output is packed at w * 4.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t p;
            // The word holds alpha in its top byte, then red, green, blue; shifting the value
            // works in either byte order: 0x80402010 gives 40 20 10 80.
            std::memcpy(&p, data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4);
            std::uint8_t* o = &rgba[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            o[0] = std::uint8_t(p >> 16);
            o[1] = std::uint8_t(p >> 8);
            o[2] = std::uint8_t(p);
            o[3] = std::uint8_t(p >> 24);
        }
    }
    return Image(w, h, std::move(rgba));
}

/// The images are laid out with the origin at the bottom left, y up; Cairo's runs from the top left.
double flipY(double height, double y, double boxHeight) {
    return height - y - boxHeight;
}

// Only adds the path; the caller fills it. Restoring the matrix leaves the path intact, since its
// points are already transformed.
void oval(cairo_t* cr, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, x + w / 2.0, y + h / 2.0);
    cairo_scale(cr, w / 2.0, h / 2.0);
    cairo_arc(cr, 0.0, 0.0, 1.0, 0.0, 6.283185307179586);
    cairo_restore(cr);
}

/// A size x size transparent image with a radial gradient of one colour from the centre to radius
/// size / 2, alpha at each (location, alpha) stop; nothing beyond. Transparent throughout when the
/// gradient cannot be made.
Image radial(int size, std::array<double, 3> rgb, std::initializer_list<std::pair<double, double>> stops) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double c = size / 2.0;
    cairo_pattern_t* pattern = cairo_pattern_create_radial(c, c, 0.0, c, c, c);
    for (const auto& [location, alpha] : stops)
        cairo_pattern_add_color_stop_rgba(pattern, location, rgb[0], rgb[1], rgb[2], alpha);
    // Radial patterns pad by default, which would carry the last stop's colour into the corners.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
    if (cairo_pattern_status(pattern) == CAIRO_STATUS_SUCCESS) {
        cairo_set_source(cr, pattern);
        cairo_paint(cr);
    }
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);
    Image image = toImage(surface);
    cairo_surface_destroy(surface);
    // A surface in error reports size 0, so callers still get the size they asked for.
    if (image.empty())
        return Image(size, size, std::vector<std::uint8_t>(std::size_t(size) * std::size_t(size) * 4, 0));
    return image;
}

} // namespace

Image environment() {
    constexpr int w = 512, h = 256;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);

    cairo_pattern_t* gradient = cairo_pattern_create_linear(0.0, h, 0.0, 0.0); // bottom to top
    cairo_pattern_add_color_stop_rgba(gradient, 0.0, 0.25, 0.25, 0.25, 1.0);
    cairo_pattern_add_color_stop_rgba(gradient, 0.5, 0.6, 0.6, 0.6, 1.0);
    cairo_pattern_add_color_stop_rgba(gradient, 1.0, 1.0, 1.0, 1.0, 1.0);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_pattern_destroy(gradient);

    cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.9);
    // 256 - 160 - 50 puts this box's top at row 46; the second box also starts there.
    oval(cr, 60.0, flipY(h, 160.0, 50.0), 110.0, 50.0);
    cairo_fill(cr);
    oval(cr, 330.0, flipY(h, 170.0, 40.0), 80.0, 40.0);
    cairo_fill(cr);

    cairo_destroy(cr);
    Image image = toImage(surface);
    cairo_surface_destroy(surface);
    return image;
}

Image contactShadow() {
    // Colours are straight here and Cairo premultiplies them: blue 28 at alpha 0.48 is stored as
    // about 13.
    return radial(256, {4.0 / 255.0, 15.0 / 255.0, 28.0 / 255.0},
                  {{0.0, 0.48}, {0.32, 0.27}, {0.65, 0.09}, {1.0, 0.0}});
}

Image sparkle() {
    return radial(32, {1.0, 1.0, 1.0}, {{0.0, 1.0}, {1.0, 0.0}});
}

} // namespace nodlet::StudioImages
