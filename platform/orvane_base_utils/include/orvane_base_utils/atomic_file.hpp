// Files written whole or not at all, never through whatever sits at their name.
#pragma once

#include <cstddef>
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

/// Puts `bytes` at `path` through a temporary file in the same directory
/// ("<path>.tarvic-<pid>-<n>.tmp", the name shortened when it would be too long), created without
/// a name or exclusively and without following links (so it never opens a FIFO or writes through a
/// link), locked before it bears that name, written whole, fsynced by `sync` and renamed over
/// `path`. The rename replaces whatever entry is there (an old file, a link, a FIFO) and never
/// touches a link's target. On failure the temporary file is removed and `path` is left as it was.
/// The directory is not created. Never throws for an I/O error.
///
/// When the entry at `path` itself is a regular file (a link at the name lends nothing, not even
/// its target's), the new file gets its permission bits exactly, whatever the umask, and its owner
/// and group where the process may: root always; another process at least the group when it is
/// one of its own, else the file becomes its own, without an error. Anything else at the name
/// leaves a new file 0644, less the umask, owned by the process.
///
/// Before it writes, the call removes what earlier writes of `path` killed midway left: regular
/// files of that temporary name whose pid is one the system can hand out but no process that runs
/// (one this process may not signal runs) and that nobody holds locked (each write holds its
/// temporary file locked from before it bears its name until it is renamed). Those of a running
/// process, this one included, and any other entry, whatever its name, are left alone. A checked
/// file is moved aside under a temporary name of this process and removed there only when that
/// name still holds it, so an entry put at the name meanwhile stays. A directory whose listing is
/// larger than 32 KiB (some 500 entries on ext4) is not searched, so that writes into a directory
/// that fills up stay cheap.
FileWriteResult writeFileAtomically(const std::string & path, std::string_view bytes, FileSync sync);

/// Removes from `directory` (not from its subdirectories) what writers killed midway left of any
/// name, for the names that are never written again (time-stamped records, scenes and pages),
/// whose leftovers no later write removes: every regular file named "<stem>.tarvic-<pid>-<n>.tmp"
/// as writeFileAtomically names its temporary files (a stem of 1 to 200 bytes; pid and n in
/// decimal without sign or leading zero) under the rule writeFileAtomically applies to those of
/// its own name: a pid the system can hand out that no process runs under, and a file nobody
/// holds locked, removed only as the file checked. Those of a running process, this one included,
/// and any other entry (a file of any other name, a link, a FIFO, a directory) are left alone;
/// entries are never followed and never opened blocking. At most 100,000 entries are read,
/// whatever the directory's size: beyond them the directory is not searched. A link at
/// `directory` itself is followed, as the writers follow it. A directory that is missing or
/// cannot be read is skipped.
/// Returns how many files were removed; never throws for an I/O error.
std::size_t removeStaleTemporaryFiles(const std::string & directory);

/// `image` encoded for the extension of `path` (cv::imencode), then written as writeFileAtomically
/// writes. An extension without an encoder or an image it cannot encode throw cv::Exception, as
/// cv::imwrite does.
FileWriteResult writeImageAtomically(const std::string & path, const cv::Mat & image, FileSync sync);

}  // namespace orvane_base_utils
