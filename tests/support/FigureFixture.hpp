#pragma once
// Synthetic generated-figure images with their true coverage, for scoring the cut-out: a stylised figure
// (hair cap with thin translucent strands, face, shirt, an arm on the hip enclosing a gap, a hanging arm,
// trousers, outlined shoes) on a studio background with a gradient, a vignette, noise and optionally a
// soft contact shadow (which counts as background). Everything is drawn from a fixed-seed generator of our
// own, so a fixture is the same on every machine.
#include "platform/Image.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nodlet::test {

struct Rgb {
    double r, g, b;
};

struct FigureBackground {
    std::string name;
    Rgb top, bottom;     ///< vertical gradient
    double vignette = 0; ///< darkening at the corners, 0 to 1
    double noise = 1.5;  ///< Gaussian noise, standard deviation in 8-bit units
};

enum class FigureVariant {
    front,      ///< face, hair strands, arm gap
    back,       ///< hair over the whole head
    twoObjects, ///< the figure and a separate ball
    cutAtBottom ///< legs run off the bottom edge
};

struct FigurePalette {
    Rgb skin{236, 196, 164}, hair{92, 58, 36}, shirt{196, 42, 52}, trousers{48, 60, 118},
        shoes{236, 236, 230}, outline{38, 34, 36}, ball{240, 132, 28};
};

struct FigureOptions {
    FigureBackground background;
    FigureVariant variant = FigureVariant::front;
    bool shadow = false;
    double shadowDepth = 0.2; ///< darkening at the shadow's centre
    FigurePalette palette;
    int width = 512, height = 768;
    std::uint64_t seed = 1;
};

struct FigureFixture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb; ///< straight RGB, 3 bytes a pixel, top row first
    std::vector<float> truth;      ///< figure coverage 0 to 1 per pixel
    std::vector<std::uint8_t> gap; ///< 1 inside the background gap enclosed by the arm
    std::vector<float> figure;     ///< the figure's own straight RGB where truth > 0, 3 a pixel

    Image image() const; ///< opaque
    std::vector<std::uint8_t> png() const;
    std::vector<std::uint8_t> jpeg(int quality) const;
    /// Box of coverage above 0.5: left, top, right, bottom (inclusive).
    std::array<int, 4> truthBox() const;
};

FigureFixture makeFigure(const FigureOptions& options);

/// Intersection over union of (alpha > 127) in a same-size matte with (truth > 0.5).
double intersectionOverUnion(const FigureFixture& fixture, const Image& matte);

/// Common backgrounds of the image service's figures.
FigureBackground whiteBackground();
FigureBackground lightGreyBackground();
FigureBackground tealBackground();
FigureBackground greenBackground();

} // namespace nodlet::test
