// Files written whole or not at all, never through whatever sits at their name.
#pragma once

#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace orvane_base_utils
{

/// Whether a write reaches the disk before it replaces its target.
enum class FileSync
{
  /// The temporary file and then its directory are fsynced: the new content survives a power
  /// loss. For stored state (meshes, roster, histories).
  kDurable,
  /// No fsync, which costs milliseconds per file: a power loss may lose the new content. For side
  /// products that are merely drawn or logged (pictures, scenes, pages, records).
  kCached,
};

/// The outcome of a write: success, or why not.
struct FileWriteResult
{
  /// Empty when the file was written; else the reason, naming the file.
  std::string error;

  explicit operator bool() const { return error.empty(); }
};

/// Puts `bytes` at `path` through a temporary file in the same directory ("<path>.<pid>.<n>.tmp",
/// the name shortened when it would be too long), created exclusively and without following links
/// (so it never opens a FIFO or writes through a link), written whole, fsynced by `sync` and renamed
/// over `path`. The rename replaces whatever entry is there (an old file, a link, a FIFO) and never
/// touches a link's target. An existing regular file keeps its permission bits; a new one gets 0644
/// (less the umask). On failure the temporary file is removed and `path` is left as it was. The
/// directory is not created. Never throws for an I/O error.
FileWriteResult writeFileAtomically(const std::string & path, std::string_view bytes, FileSync sync);

/// `image` encoded for the extension of `path` (cv::imencode), then written as writeFileAtomically
/// writes. An extension without an encoder or an image it cannot encode throw cv::Exception, as
/// cv::imwrite does.
FileWriteResult writeImageAtomically(const std::string & path, const cv::Mat & image, FileSync sync);

}  // namespace orvane_base_utils
