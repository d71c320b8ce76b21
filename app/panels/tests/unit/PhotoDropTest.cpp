// What drops onto the intake bring: files in order, image data saved privately, nothing else.
#include "panels/PhotoDrop.hpp"
#include "panels/IntakeModel.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>

namespace nodlet {
namespace {

// Gives each test a runtime folder and a cache folder under one temporary home, so dropped images
// land there and not in the real session's directories.
class PhotoDropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = home_.path() + "/run";
        std::filesystem::create_directory(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_.path() + "/cache").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CACHE_HOME");
    }

    static QByteArray pngBytes(QColor colour) {
        QImage image(8, 6, QImage::Format_ARGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    // lstat looks at the entry itself, so a link would not pass with its target's permissions. If
    // the call fails, the zeroed struct yields 0, which matches none of the expected modes.
    static mode_t mode(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 0777;
    }

    test::TempDir home_;
    std::string runtime_;
};

// The caller owns the result. A string with "://" is taken as a ready URL and anything else
// becomes a file URL, so a row can mix local files with web addresses.
QMimeData* files(const std::vector<QString>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << (p.contains(QLatin1String("://")) ? QUrl(p) : QUrl::fromLocalFile(p));
    data->setUrls(urls);
    return data;
}

// accepts answers for the kind of data, load for its content: the last row is accepted and still
// yields nothing. load goes by file name, as the test creates none of these files, and doesn't
// stop at three; cutting four files down to the slots is left to the intake model.
TEST_F(PhotoDropTest, filesKeepTheirOrderAndOnlyImagesCount) {
    struct Case {
        std::vector<QString> dragged;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> table{
        {{"/p/c.png", "/p/a.jpg", "/p/b.heic"}, {"/p/c.png", "/p/a.jpg", "/p/b.heic"}},
        {{"/p/doc.pdf", "/p/face.png"}, {"/p/face.png"}},
        {{"/p/1.png", "/p/2.png", "/p/3.png", "/p/4.png"}, {"/p/1.png", "/p/2.png", "/p/3.png", "/p/4.png"}},
        {{"https://example.invalid/face.png", "/p/notes.txt"}, {}},
    };
    for (const Case& c : table) {
        std::unique_ptr<QMimeData> data(files(c.dragged));
        EXPECT_TRUE(PhotoDrop::accepts(*data));
        EXPECT_EQ(PhotoDrop::load(*data), c.loaded);
    }
}

// File URLs take precedence: once a drop has them, its image data isn't used as a fallback. The
// missing folder shows that nothing was written on the way.
TEST_F(PhotoDropTest, aFileThatIsNoImageGoesNoFurtherEvenWithImageData) {
    std::unique_ptr<QMimeData> data(files({"/p/doc.pdf"}));
    data->setImageData(QImage(4, 4, QImage::Format_RGB32));
    EXPECT_TRUE(PhotoDrop::load(*data).empty());
    EXPECT_FALSE(std::filesystem::exists(runtime_ + "/nodlet-drops"));
}

TEST_F(PhotoDropTest, anEmptyDropOrTextGivesNothing) {
    QMimeData empty;
    EXPECT_FALSE(PhotoDrop::accepts(empty));
    EXPECT_TRUE(PhotoDrop::load(empty).empty());
    QMimeData text;
    text.setText("hello");
    EXPECT_FALSE(PhotoDrop::accepts(text));
    EXPECT_TRUE(PhotoDrop::load(text).empty());
}

// The same red picture comes in twice, once as PNG bytes and once as a decoded QImage. Both must
// be saved as JPEG under different names, so deleting one drop can't take the other's file.
TEST_F(PhotoDropTest, imageDataBecomesAPrivateJpegOfItsOwn) {
    QMimeData first;
    first.setData("image/png", pngBytes(Qt::red));
    ASSERT_TRUE(PhotoDrop::accepts(first));
    const std::vector<std::string> a = PhotoDrop::load(first);
    QMimeData second;
    second.setImageData(QImage::fromData(pngBytes(Qt::red)));
    const std::vector<std::string> b = PhotoDrop::load(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0], b[0]);

    const std::string dir = runtime_ + "/nodlet-drops";
    EXPECT_EQ(mode(dir), 0700u);
    for (const std::string& path : {a[0], b[0]}) {
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir);
        const std::string name = std::filesystem::path(path).filename();
        EXPECT_EQ(name.size(), 36u + 4u);
        EXPECT_EQ(name.substr(36), ".jpg");
        // Upper-casing the name and putting the extension back changes nothing only if the 36
        // characters before it hold no lower-case letter.
        EXPECT_EQ(name, QString::fromStdString(name).toUpper().replace(".JPG", ".jpg").toStdString());
        EXPECT_EQ(mode(path), 0600u);
        QImageReader reader(QString::fromStdString(path));
        EXPECT_EQ(reader.format(), "jpeg");
        const QImage decoded = reader.read();
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.size(), QSize(8, 6));
        // JPEG is lossy, so the red in the middle of the picture is checked against a floor and
        // not for exactly 255.
        EXPECT_GT(qRed(decoded.pixel(4, 3)), 240);
    }
}

TEST_F(PhotoDropTest, unreadableImageDataGivesNothing) {
    QMimeData data;
    data.setData("image/png", QByteArray("not a png at all"));
    EXPECT_TRUE(PhotoDrop::load(data).empty());
}

TEST_F(PhotoDropTest, imageDataOverThePixelBudgetIsRefusedAndLargeImagesAreKeptReduced) {
    // One bit per pixel keeps the test's own image small: 16384 x 16384 is 268,435,456 pixels, 32
    // MiB here against 1 GiB at four bytes each. A single colour also compresses to very little.
    const auto monoPng = [](int width, int height) {
        QImage image(width, height, QImage::Format_Mono);
        image.fill(0);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    };
    // A few kilobytes each, claiming a quarter of a gigapixel: refused from the header.
    EXPECT_FALSE(PhotoDrop::saveImage(monoPng(16384, 16384)));
    QByteArray gif("GIF89a\x00\x40\x00\x40\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                   "\x2c\x00\x00\x00\x00\x00\x40\x00\x40\x00\x02\x02\x44\x01\x00\x3b",
                   32);
    EXPECT_FALSE(PhotoDrop::saveImage(gif));

    // These 33,587,200 pixels are within the budget, but the picture is kept at half its width and
    // height, 4096 x 2050, so its proportions stay.
    const std::optional<std::string> kept = PhotoDrop::saveImage(monoPng(8192, 4100));
    ASSERT_TRUE(kept);
    EXPECT_EQ(QImageReader(QString::fromStdString(*kept)).size(), QSize(4096, 2050));
}

TEST_F(PhotoDropTest, aLinkedOrSharedDropFolderIsNotUsed) {
    // Another user's trap: the folder name pointing somewhere else.
    const std::string elsewhere = home_.path() + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, runtime_ + "/nodlet-drops");
    EXPECT_FALSE(PhotoDrop::folder());
    EXPECT_FALSE(PhotoDrop::saveImage(pngBytes(Qt::blue)));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(PhotoDropTest, withoutARuntimeFolderTheCacheIsUsed) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> dir = PhotoDrop::folder();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home_.path() + "/cache/NodletApp/drops");
    EXPECT_EQ(mode(*dir), 0700u);
    // A folder left open to others is closed again before a face photo goes in.
    ::chmod(dir->c_str(), 0755);
    EXPECT_TRUE(PhotoDrop::saveImage(pngBytes(Qt::blue)));
    EXPECT_EQ(mode(*dir), 0700u);
}

} // namespace

TEST_F(PhotoDropTest, aDroppedImageIsDeletedOnceNothingHoldsIt) {
    const auto saved = PhotoDrop::saveImage(pngBytes(Qt::red));
    ASSERT_TRUE(saved);
    // Holds on the same path count together: the file outlives the first reset and goes with the
    // second.
    auto first = PhotoDrop::hold({*saved});
    auto second = PhotoDrop::hold({*saved});
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(*saved));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(*saved));

    // A file of the user's own is never the drop folder's to delete.
    const std::string own = home_.write("own.png", "png");
    PhotoDrop::hold({own}).reset();
    EXPECT_TRUE(std::filesystem::exists(own));
}

TEST_F(PhotoDropTest, theIntakeHoldsItsDroppedPhotosUntilItLetsGoOfThem) {
    const auto replaced = PhotoDrop::saveImage(pngBytes(Qt::red));
    const auto kept = PhotoDrop::saveImage(pngBytes(Qt::green));
    ASSERT_TRUE(replaced && kept);
    {
        IntakeModel model;
        model.setPhoto(0, *replaced);
        model.setPhoto(1, *kept);
        // The new hold has to be taken before the old one is let go; the other way round, the
        // photo would be without a holder for a moment and be deleted while still in its slot.
        model.setPhoto(1, *kept); // set again: still held
        EXPECT_TRUE(std::filesystem::exists(*kept));
        model.setPhoto(0, home_.write("own.png", "png"));
        EXPECT_FALSE(std::filesystem::exists(*replaced));
        EXPECT_TRUE(std::filesystem::exists(*kept));
        // A run holds its photos past the intake's clearing.
        const auto run = PhotoDrop::hold(model.filled());
        // The run's hold is now the last one on the kept photo; it ends with the block, and the
        // file goes with it.
        model.clearPhotos();
        EXPECT_TRUE(std::filesystem::exists(*kept));
    }
    EXPECT_FALSE(std::filesystem::exists(*kept));
}

TEST_F(PhotoDropTest, atStartWhatAnEarlierRunLeftForADayIsRemoved) {
    const auto old = PhotoDrop::saveImage(pngBytes(Qt::red));
    const auto fresh = PhotoDrop::saveImage(pngBytes(Qt::green));
    const auto oldButHeld = PhotoDrop::saveImage(pngBytes(Qt::blue));
    ASSERT_TRUE(old && fresh && oldButHeld);
    // Must stay alive until removeStale has run: this hold is all that keeps the aged blue photo
    // from going the way of the aged red one.
    const auto held = PhotoDrop::hold({*oldButHeld});
    // What a session without a runtime folder left in the cache folder goes as well.
    unsetenv("XDG_RUNTIME_DIR");
    const auto oldInCache = PhotoDrop::saveImage(pngBytes(Qt::red));
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_TRUE(oldInCache);
    // Access and modification time, both 172,800 seconds back, well past the 24 hours given to
    // removeStale; the fresh photo keeps its real time.
    const timeval twoDaysAgo[2] = {{std::time(nullptr) - 2 * 86400, 0}, {std::time(nullptr) - 2 * 86400, 0}};
    for (const auto& path : {*old, *oldButHeld, *oldInCache})
        ASSERT_EQ(::utimes(path.c_str(), twoDaysAgo), 0);
    // The runtime variable is back by now, yet the photo in the cache folder must go too, so the
    // sweep can't stop at the folder currently in use.
    PhotoDrop::removeStale(std::chrono::hours(24));
    EXPECT_FALSE(std::filesystem::exists(*old));
    EXPECT_FALSE(std::filesystem::exists(*oldInCache));
    EXPECT_TRUE(std::filesystem::exists(*fresh));
    EXPECT_TRUE(std::filesystem::exists(*oldButHeld));
}

} // namespace nodlet
