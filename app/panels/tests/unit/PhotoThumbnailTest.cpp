// A photo slot's picture: what a file turns out to hold, and the decode scaled to the tile.
#include "panels/PhotoThumbnail.hpp"
#include "support/TempDir.hpp"

#include <QImage>
#include <gtest/gtest.h>

namespace nodlet {
namespace {

// Writes real image and non-image files into a temporary folder and runs PhotoThumbnail on them.
// One test compares the problem found by check with the one found by load; the other compares the
// size of the decoded image with the tile it has to cover.
std::string photo(const test::TempDir& dir, const std::string& name, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const std::string path = dir.file(name);
    EXPECT_TRUE(image.save(QString::fromStdString(path)));
    return path;
}

TEST(PhotoThumbnail, tellsWhatAFileHolds) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        PhotoProblem problem;
    };
    const std::vector<Case> table{
        {"aPhoto", photo(dir, "a.jpg", {40, 30}), PhotoProblem::none},
        {"textNamedLikeAPhoto", dir.write("fake.png", std::string("only words")), PhotoProblem::notImage},
        {"emptyFile", dir.write("empty.jpg", std::string()), PhotoProblem::notImage},
        {"gone", dir.file("vanished.jpg"), PhotoProblem::missing},
        {"aFolder", dir.path(), PhotoProblem::notImage},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PhotoThumbnail::check(c.path), c.problem);
        // check and load must agree on each file, and the image is null exactly when there is a
        // problem.
        const PhotoThumbnail::Result r = PhotoThumbnail::load(QString::fromStdString(c.path), {100, 128});
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.image.isNull(), c.problem != PhotoProblem::none);
    }
}

TEST(PhotoThumbnail, decodesJustEnoughToCoverTheTile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        QSize photo, tile, expected;
    };
    // The larger of the two scale factors wins and the other side rounds up. For the landscape,
    // 256/3000 gives 341.3 by 256, so 342; for the portrait, 200/3000 gives 200 by 266.7, so 267.
    // A photo smaller than the tile keeps its own size.
    const std::vector<Case> table{
        {"landscape", {4000, 3000}, {200, 256}, {342, 256}},
        {"portrait", {3000, 4000}, {200, 256}, {200, 267}},
        {"smallerThanTheTile", {80, 60}, {200, 256}, {80, 60}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const std::string path = photo(dir, std::string(c.name) + ".jpg", c.photo);
        const PhotoThumbnail::Result r = PhotoThumbnail::load(QString::fromStdString(path), c.tile);
        ASSERT_EQ(r.problem, PhotoProblem::none);
        EXPECT_EQ(r.image.size(), c.expected);
    }
}

} // namespace
} // namespace nodlet
