#pragma once
// How the intake asks the user for photo files: the platform's file dialog, or a scripted one in tests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWindow;

namespace nodlet {

class FilePicker {
  public:
    virtual ~FilePicker() = default;
    /// Asks for one existing image file, or several when `multiple`; returns after the dialog closes.
    /// The chosen paths, or none when the user cancelled.
    virtual std::optional<std::vector<std::string>> pick(bool multiple) = 0;

    /// The desktop's file dialog (through the platform theme or portal where one is offered), offering
    /// the photo types the program reads: PNG, JPEG, HEIC and WebP. Needs the QApplication. The dialog
    /// stands above `over` (transient for it) while open, and gives it the keyboard back once closed.
    static std::shared_ptr<FilePicker> platform(QWindow* over = nullptr);
};

} // namespace nodlet
