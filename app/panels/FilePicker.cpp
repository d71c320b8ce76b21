#include "panels/FilePicker.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>

namespace nodlet {

namespace {

// Globs in both letter cases: the dialog's own matching is case-sensitive on Linux, and cameras and
// phones write upper-case extensions.
QString photoFilter() {
    QStringList globs;
    for (const char* ext : {"png", "jpg", "jpeg", "heic", "heif", "webp"}) {
        const QString e = QString::fromLatin1(ext);
        globs << QStringLiteral("*.") + e << QStringLiteral("*.") + e.toUpper();
    }
    return QStringLiteral("Photos (%1)").arg(globs.join(QLatin1Char(' ')));
}

class DialogPicker : public FilePicker {
  public:
    std::optional<std::vector<std::string>> pick(bool multiple) override {
        // The dialog has no message line of its own, so the request is its title.
        QFileDialog dialog(nullptr, QStringLiteral("Choose clear photos of your face"));
        dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilter(photoFilter());
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        std::vector<std::string> paths;
        for (const QString& file : dialog.selectedFiles())
            paths.push_back(file.toStdString());
        return paths;
    }
};

} // namespace

std::shared_ptr<FilePicker> FilePicker::platform() {
    return std::make_shared<DialogPicker>();
}

} // namespace nodlet
