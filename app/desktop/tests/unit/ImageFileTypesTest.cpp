// The one image test of the program: the extension alone decides.
#include "desktop/ImageFiles.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

TEST(ImageFiles, theExtensionNamesAnImageType) {
    // No path here has to exist: "/no/such/dir/a.png" still counts as an image. "/p/png" has no
    // dot and "/p/a." has nothing after its dot, so both are refused, while "JPG" and "HEIF" pin
    // down that case does not matter.
    const std::vector<std::pair<std::string, bool>> table{
        {"/p/a.png", true},           {"/p/a.JPG", true},  {"/p/a.jpeg", true},
        {"/p/a.heic", true},          {"/p/a.HEIF", true}, {"/p/a.webp", true},
        {"/p/a.gif", true},           {"/p/a.tiff", true}, {"/p/a.svg", true},
        {"/no/such/dir/a.png", true}, {"/p/a.txt", false}, {"/p/a.pdf", false},
        {"/p/a.PDF", false},          {"/p/a", false},     {"/p/a.", false},
        {"/p/a.unknownext", false},   {"/p/png", false},   {"/p/a.mp4", false},
        {"/p/a.zip", false},
    };
    for (const auto& [path, image] : table)
        EXPECT_EQ(ImageFiles::isImage(path), image) << path;
}

TEST(ImageFiles, imagesKeepsTheOrder) {
    // The comparison covers position as well as content, so swapping the two surviving paths would
    // fail.
    EXPECT_EQ(ImageFiles::images({"/b.png", "/a.txt", "/c.jpg", "/d.pdf"}),
              (std::vector<std::string>{"/b.png", "/c.jpg"}));
}

} // namespace
} // namespace nodlet
