#include "panels/PhotoThumbnail.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace nodlet::PhotoThumbnail {

namespace {

// The format by the file's first bytes, as the program's codecs know them (HEIC among them, which Qt
// cannot read here); none when the file cannot be read at all.
std::optional<ImageCodec::Format> sniffFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray head = file.read(64);
    if (head.isEmpty() && file.error() != QFileDevice::NoError) return std::nullopt;
    return ImageCodec::sniff(reinterpret_cast<const std::uint8_t*>(head.constData()),
                             std::size_t(head.size()));
}

PhotoProblem problemOf(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return PhotoProblem::missing;
    // Only a regular file: opening a FIFO would wait for a writer on the GUI thread.
    if (!Files::isRegularFile(path.toStdString())) return PhotoProblem::notImage;
    const auto format = sniffFile(path);
    if (!format) return PhotoProblem::unreadable;
    return *format == ImageCodec::Format::unknown ? PhotoProblem::notImage : PhotoProblem::none;
}

// The smallest size of the photo's shape that covers the tile.
QSize covering(QSize image, QSize pixels) {
    if (image.isEmpty() || pixels.isEmpty()) return image;
    const double scale = std::min(
        1.0, std::max(double(pixels.width()) / image.width(), double(pixels.height()) / image.height()));
    return QSize(std::max(1, int(std::ceil(image.width() * scale))),
                 std::max(1, int(std::ceil(image.height() * scale))));
}

} // namespace

PhotoProblem check(const std::string& path) {
    return problemOf(QString::fromStdString(path));
}

Result load(const QString& path, QSize pixels) {
    Result result;
    result.problem = problemOf(path);
    if (result.problem != PhotoProblem::none) return result;
    QImageReader reader(path);
    reader.setAutoTransform(true); // the camera's orientation tag, as photo viewers honour it
    const QSize stored = reader.size();
    // Over the pixel budget only a reader that scales while it decodes (JPEG) is asked; for the rest Qt
    // would decode the whole photo first, and the program's own decoder refuses it.
    const bool withinBudget = stored.isValid() && ImageCodec::withinBudget(std::uint64_t(stored.width()),
                                                                           std::uint64_t(stored.height()),
                                                                           reader.format() == "jpeg");
    if (withinBudget) {
        // The scale applies to the pixels as stored, before the orientation turns them.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        const QSize upright = turned ? stored.transposed() : stored;
        QSize target = covering(upright, pixels);
        if (turned) target.transpose();
        reader.setScaledSize(target);
        result.image = reader.read();
    }
    if (result.image.isNull()) {
        try {
            // HEIC, which Qt cannot read here; libheif turns it upright itself. It decodes at full size.
            const nodlet::Image decoded = ImageCodec::decodeFile(path.toStdString());
            const QImage full(decoded.data(), decoded.width(), decoded.height(), decoded.width() * 4,
                              QImage::Format_RGBA8888_Premultiplied);
            result.image =
                full.scaled(covering(full.size(), pixels), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (result.image.size() == full.size()) result.image = full.copy();
        } catch (const std::exception&) {
            result.image = {};
        }
    }
    if (result.image.isNull()) result.problem = PhotoProblem::unreadable;
    return result;
}

} // namespace nodlet::PhotoThumbnail
