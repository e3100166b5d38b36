#pragma once
// The file system as the engine and the configuration use it: status with
// creation time, folder listing, whole-file reads, one-step replacement and
// moves. One implementation per operating system (platform/<system>/).
//
// Every call blocks and reports failure as a value, with the system's own
// error code (its message() is the system's text).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace orbisk::platform {

using FileTime = std::chrono::system_clock::time_point;

// Which file an entry is, stable while the file exists (device and inode, or
// volume serial number and file index).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

enum class FileKind { regular, folder, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  FileId id;
  // When the file was created; empty where the file system records no such
  // time (some Linux file systems).
  std::optional<FileTime> created;
  std::optional<FileTime> modified;
  // Last change of the entry itself (its name, attributes or content).
  std::optional<FileTime> changed;
  std::uint64_t size = 0;  // bytes, for a regular file
};

// The status of `file`, symbolic links followed.
Expected<FileStatus, std::error_code> file_status(const std::filesystem::path& file);

struct FolderEntry {
  std::filesystem::path name;
  // Known from the listing alone. False also when the listing cannot tell:
  // ask file_status to be sure.
  bool is_folder = false;
};

// The entries directly in `folder`, without "." and "..", in the system's
// listing order.
Expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

// The whole content of a regular file (links followed). Anything else
// (a folder, a FIFO, a device) is refused without waiting on it, and so is a
// file larger than `max_size` (std::errc::file_too_large).
Expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& file,
                                                               std::size_t max_size);

// A regular file open for reading from its start, piece by piece (links
// followed). Opening never waits: a FIFO, a device or a folder is refused
// (std::errc::not_supported) instead of being opened.
//
// While it is open, other programs may rewrite, rename or remove the file
// (on Windows too: it is opened with read, write and delete sharing), so
// what is read may mix two versions: a caller that must know compares the
// file's identity afterwards. On Windows a program holding the file open
// without sharing it keeps it from being opened (a sharing violation).
// read_file opens a file the same way.
class ReadableFile {
 public:
  static Expected<ReadableFile, std::error_code> open(const std::filesystem::path& file);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  // Reads up to `size` bytes into `data`: how many were read, 0 at the end.
  // On Windows reaching the end closes the file at once: a removal another
  // program made meanwhile waits for the last handle to close, and is done
  // then, before the caller looks at the file again.
  Expected<std::size_t, std::error_code> read(std::uint8_t* data, std::size_t size);

 private:
  explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_;  // the system's descriptor or handle; -1 when closed
};

enum class Flush { no, yes };

// Replaces `file` with `bytes` in one step: a temporary file in the same
// folder is written (and flushed to the disk with Flush::yes), then renamed
// over `file`, so a reader finds the old content or the new, never a part.
// On failure `file` is left as it was and the temporary file is removed. The
// file's folder must exist. Permissions: an existing file's are carried over
// where they belong to the file (Linux mode bits); where they are inherited
// from the folder (Windows), the new file inherits them.
Expected<void, std::error_code> replace_file(const std::filesystem::path& file, std::string_view bytes, Flush flush);

// replace_file with the rest of `source` as the new content, copied a piece
// at a time: any size, bounded memory. A failed read fails the replacement.
// `still_wanted`, when given, is asked right before the new file takes the
// old one's place: false leaves `file` as it was (std::errc::operation_canceled).
Expected<void, std::error_code> replace_file_with_copy(const std::filesystem::path& file, ReadableFile& source,
                                                       Flush flush,
                                                       const std::function<bool()>& still_wanted = {});

// Moves `from` to `to`, replacing a file already at `to`. Within one volume
// this is a rename. Across volumes the file is copied (through a temporary
// file beside `to`, as replace_file_with_copy) and the source then removed;
// if the source cannot be removed the copy is removed again, so the file
// never ends up in both places.
//
// `may_act`, when given, is asked once, right before the first step that
// changes anything (the rename; across volumes on Linux, the copy's rename
// into place, so the copy itself comes first): false leaves both places as
// they were (std::errc::operation_canceled). A move whose caller stopped
// waiting must not happen behind its back.
Expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const std::function<bool()>& may_act = {});

}  // namespace orbisk::platform
