#pragma once
// Shows a file or folder to the user in their file manager, selected in its parent folder where the
// file manager can do that.
#include <memory>
#include <string>

namespace nodlet {

class FileRevealer {
  public:
    virtual ~FileRevealer() = default;
    /// Asks the file manager to show `path` (absolute). Returns at once; nothing is reported.
    virtual void reveal(const std::string& path) = 0;

    /// The desktop's file manager: org.freedesktop.FileManager1.ShowItems on the session bus, which
    /// opens the parent folder with the item selected; where no file manager answers it, the item itself
    /// opened with xdg-open.
    static std::shared_ptr<FileRevealer> desktop();
};

} // namespace nodlet
