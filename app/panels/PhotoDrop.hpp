#pragma once
// What a drag onto the intake card or one of its photo slots brings, as image files the intake model
// can take: dragged files that name an image by their extension, or image data (an image dragged out
// of another program) written to a JPEG file of its own in a private folder of the user's.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMimeData;
class QByteArray;

namespace nodlet::PhotoDrop {

/// Whether a drop target takes the drag: it offers files or image data.
bool accepts(const QMimeData& data);

/// The image files of the drop in the order of its items. Files go only the file way (a dragged file
/// that is no image by its extension gives nothing, even when image data comes along); a URL that is
/// no local file gives nothing; a drop without files gives its image data as one saved file. May be
/// empty; never throws.
std::vector<std::string> load(const QMimeData& data);

/// The folder for dropped image data: $XDG_RUNTIME_DIR/nodlet-drops, else
/// <cache home>/NodletApp/drops; made with mode 0700 where missing. None when it cannot be made or is
/// not a real folder of this user's (a link, another owner): face photos must not land where others
/// can read or swap them.
std::optional<std::string> folder();

/// Writes the image (any format Qt or the program's codecs read) as a JPEG of quality 92 to a new file
/// <folder>/<UUID>.jpg, created exclusively with mode 0600. Its path, or none when the bytes are no
/// readable image or the file cannot be written. The file stays until the last hold() on it ends (or, when
/// nothing ever holds it, until removeStale() finds it old).
std::optional<std::string> saveImage(const QByteArray& bytes);

/// Keeps the dropped image files among the paths on disk while the handle lives; once no handle holds
/// one any more, it is deleted (face photos shouldn't outlive their use). Paths outside the drop folder
/// are never touched. Safe from any thread.
std::shared_ptr<const void> hold(const std::vector<std::string>& paths);

/// Deletes the files in the drop folder last changed more than `age` ago: what an earlier run left
/// behind, when it ended before letting go of them.
void removeStale(std::chrono::seconds age);

} // namespace nodlet::PhotoDrop
