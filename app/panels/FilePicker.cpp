#include "panels/FilePicker.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QStringList>
#include <QWindow>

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
    explicit DialogPicker(QWindow* over) : over_(over) {}

    std::optional<std::vector<std::string>> pick(bool multiple) override {
        // The dialog has no message line of its own, so the request is its title.
        QFileDialog dialog(nullptr, QStringLiteral("Choose clear photos of your face"));
        dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilter(photoFilter());
        dialog.setWindowModality(Qt::ApplicationModal);
        // Transient for the panel: the window manager keeps it above the panel (which stays above
        // others), and a native chooser (portal, GTK) takes the same parent from the dialog's window.
        dialog.winId();
        if (over_ && dialog.windowHandle()) dialog.windowHandle()->setTransientParent(over_);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        const bool accepted = dialog.exec() == QDialog::Accepted;
        // The keyboard goes back to the panel, not to whatever window the window manager picks next.
        if (over_ && over_->isVisible()) over_->requestActivate();
        if (!accepted) return std::nullopt;
        std::vector<std::string> paths;
        for (const QString& file : dialog.selectedFiles())
            paths.push_back(file.toStdString());
        return paths;
    }

  private:
    QPointer<QWindow> over_;
};

} // namespace

std::shared_ptr<FilePicker> FilePicker::platform(QWindow* over) {
    return std::make_shared<DialogPicker>(over);
}

} // namespace nodlet
