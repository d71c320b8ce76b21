#pragma once
// The folder a model file sits in, and the one rule for the files it names: model files come from 3D
// services over the network, so a buffer, image or material library they refer to must lie inside
// that folder. Absolute paths, ".." components and network addresses are refused; data: URIs and
// GLB chunks never reach this check because they are no files. A file that is there must also be a
// regular file once links are resolved, and a link must not lead out of the folder: a FIFO would block
// the reader for ever, a device never ends, and a link could make the reader reveal any file.
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

class ModelFolder {
  public:
    /// `modelPath` is the model file; its folder is made absolute against the working directory.
    explicit ModelFolder(const std::string& modelPath);

    const std::string& path() const { return folder_; }
    const std::string& modelFile() const { return model_; }

    /// The full path of `reference` (relative to the folder, '/' or '\' separated), or nothing when the
    /// rule refuses it. Refusals are remembered for the error text.
    std::optional<std::string> resolve(const std::string& reference) const;
    /// Accepts a full path some reader built by joining the folder and a reference; the model file
    /// itself is always accepted, a path outside the folder never (and is not remembered).
    bool allows(const std::string& fullPath) const;

    /// The references refused so far, in order.
    const std::vector<std::string>& refused() const { return refused_; }
    /// Files inside the folder by name that were refused for what they are, each as "reference, which
    /// is …" for the error text: a link leading out of the folder, or no regular file.
    const std::vector<std::string>& unsafe() const { return unsafe_; }

  private:
    std::string prefix() const; // the folder with one trailing '/'
    std::string folder_; // absolute, without a trailing '/' (except for the root folder "/")
    std::string model_;  // absolute
    mutable std::vector<std::string> refused_;
    mutable std::vector<std::string> unsafe_;
    bool safe(const std::string& fullPath, const std::string& reference) const;
};

} // namespace nodlet
