#pragma once
// The file side of publishing captures: the watched folder read as a
// first-in-first-out queue, the archive folder and names, and whole-file reads.
//
// No network here: the publication step drives the server and calls into this
// module for everything it does on the local disk. All functions are ordinary
// blocking calls and report failures as values.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "platform/files.hpp"

namespace orbisk {

using FileTime = platform::FileTime;

// One JPEG waiting in the watched folder, as seen by one listing.
struct Capture {
  std::filesystem::path path;       // watched folder joined with the file name
  std::string file_name;            // the name as text (platform::utf8_from_path)
  std::optional<FileTime> created;  // creation time, else modification time; empty when neither can be read
  std::optional<FileTime> modified;
  platform::FileId id;
  std::uint64_t size = 0;
};

// Which file a capture is, stable across listings: the same file with the
// same modification time and size. A file rewritten in place is a new
// capture.
struct CaptureIdentity {
  platform::FileId id;
  std::optional<FileTime> modified;
  std::uint64_t size = 0;
  bool operator==(const CaptureIdentity&) const = default;
};

// The identity of whatever regular file is at `path` now; nothing when
// there is none (removed, renamed away, not a regular file).
std::optional<CaptureIdentity> current_identity(const std::filesystem::path& path);

CaptureIdentity identity_of(const Capture& capture);

// True when the part of the name after its last dot is "jpg" in any ASCII
// letter case. A name whose only dot is its first character has no extension.
bool has_jpg_extension(std::string_view file_name);

// The captures directly in `folder` (not recursive): regular files, symbolic
// links followed, with a jpg extension. Entries that cannot be examined are
// skipped. Sorted oldest first by creation time with a stable sort over the
// listing order; captures whose time cannot be read come first. Fails only
// when the folder itself cannot be opened or read.
//
// Names are checked before anything else, so a folder full of other files
// costs one directory read and no per-file system call.
Expected<std::vector<Capture>, std::error_code> list_captures(const std::filesystem::path& folder);

// list_captures for a worker that lists the same folder pass after pass.
//
// Reading a folder costs the kernel about 160 ns per entry on ext4 (1.6 ms
// for 10,000 files, measured), paid every 2 s for nothing when the folder
// holds other files. So the names are kept from one read to the next and the
// folder is read again only when it may have changed: its identity or its
// modification or change time differ, or those times were too recent at the
// last read to rule out a second change within one timestamp tick (FAT
// stamps to 2 s; `change_margin`), or `reread_interval` has passed (a network
// share stamped by a clock far behind ours could hide such a change; this
// bounds the delay). The candidates themselves are examined afresh on every
// call, so their times (and the settle rule) are always current.
class CaptureLister {
 public:
  explicit CaptureLister(std::chrono::milliseconds change_margin = std::chrono::seconds(5),
                         std::chrono::milliseconds reread_interval = std::chrono::seconds(30));

  Expected<std::vector<Capture>, std::error_code> list(const std::filesystem::path& folder);

  // How many times the folder itself has been read.
  std::size_t folder_reads() const { return folder_reads_; }

 private:
  struct FolderState {
    platform::FileId id;
    std::optional<FileTime> modified, changed;
    bool operator==(const FolderState&) const = default;
  };
  struct Snapshot {
    std::filesystem::path folder;
    FolderState state;
    bool trusted;  // its times were older than the margin when it was read
    std::chrono::steady_clock::time_point read_at;
    std::vector<std::filesystem::path> names;
  };
  std::chrono::milliseconds change_margin_;
  std::chrono::milliseconds reread_interval_;
  std::optional<Snapshot> snapshot_;
  std::size_t folder_reads_ = 0;
};

// Orders captures oldest first as list_captures does (exposed for its tests).
void sort_oldest_first(std::vector<Capture>& captures);

// Linux does not stop anyone from reading a file another program is still
// writing (Windows usually does), so a capture counts as complete only once
// it has not been modified for `settle`. A modification time further in the
// future than `settle` is a clock mismatch, not a write in progress, and
// counts as settled so that one odd file cannot hold up the queue for ever. No modification time at all:
// settled (there is nothing better to go on).
bool is_settled(const Capture& capture, FileTime now, std::chrono::milliseconds settle);

// The folder published captures are moved into: the watched folder joined with
// `ftp_nom` (UTF-8 text). When that is the watched folder itself (an empty name, "." and
// the like) the moved capture would be listed and published again at every
// pass, so "FTP{n}" takes its place.
std::filesystem::path archive_folder(const std::filesystem::path& watched, std::string_view ftp_nom,
                                     std::size_t profile_number);

// "%Y%m%d_%H%M%S_" of `moved_at` in local time, then the file name.
std::string archived_name(std::string_view file_name, std::time_t moved_at);

// The file name as journal text: ill-formed UTF-8 replaced by U+FFFD.
std::string display_name(std::string_view file_name);

// True when `first_bytes` (a file's start) begins as every JPEG does, with
// the bytes FF D8 FF. Only pictures leave the station: a capture named .jpg
// that holds anything else (or a link to a private file) is never sent.
bool begins_like_jpeg(std::span<const std::uint8_t> first_bytes);

// The folder, inside the archive folder, where captures that are not
// pictures are put aside.
std::filesystem::path refused_folder(const std::filesystem::path& archive);

// "{stem}-{n}{extension}": the n-th name tried for a file put aside where
// `file_name` is already taken (n from 2).
std::string numbered_name(std::string_view file_name, int n);

// Moves the entry `source` itself (a symbolic link is moved, not what it
// points at) into `folder`, created with its parents, under `file_name` or,
// where that is taken, the first free numbered_name: nothing already there
// is replaced. The name it was given, or the system's error.
Expected<std::string, std::error_code> set_aside_into(const std::filesystem::path& source,
                                                      const std::filesystem::path& folder,
                                                      const std::string& file_name);

// Moves `source` to `folder`/`name` (`name` as UTF-8 text), creating the
// folder (and its parents) first. Across file systems it copies and then removes the source; the copy
// is removed again if the source cannot be, so a failed move never leaves
// the capture in both places. `may_act` (when given) decides, right before
// the move takes effect, whether it still does (see platform::move_file).
Expected<void, std::error_code> move_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                          const std::string& name, const std::function<bool()>& may_act = {});

// Copies `source` (a regular file, links followed; opened without waiting
// on a FIFO or a device) to `file` through a temporary file in the same
// folder renamed over it, so a reader never sees half a picture. Creates
// missing folders. Copies a piece at a time: any size, bounded memory. Once
// `given_up` (when given) is set, the copy no longer replaces `file`: a copy
// that finishes after its caller stopped waiting must not put an older
// picture back in place of a newer one.
Expected<void, std::error_code> copy_into_place(const std::filesystem::path& source,
                                                const std::filesystem::path& file,
                                                const std::atomic<bool>* given_up = nullptr);

}  // namespace orbisk
