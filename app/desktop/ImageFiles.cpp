#include "desktop/ImageFiles.hpp"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>

namespace nodlet::ImageFiles {

namespace {
bool namesImage(const QMimeType& type) {
    if (!type.isValid() || type.isDefault()) return false;
    if (type.name().startsWith(QLatin1String("image/"))) return true;
    // Ancestors only: aliases are other names of the same type, and some non-images carry an image-like
    // one (PDF is also known as image/pdf).
    for (const QString& name : type.allAncestors())
        if (name.startsWith(QLatin1String("image/"))) return true;
    return false;
}
} // namespace

bool isImage(const std::string& path) {
    const QString file = QString::fromStdString(path);
    if (QFileInfo(file).suffix().isEmpty()) return false;
    static const QMimeDatabase database;
    return namesImage(database.mimeTypeForFile(file, QMimeDatabase::MatchExtension));
}

std::vector<std::string> images(const std::vector<std::string>& paths) {
    std::vector<std::string> result;
    for (const std::string& p : paths)
        if (isImage(p)) result.push_back(p);
    return result;
}

} // namespace nodlet::ImageFiles
