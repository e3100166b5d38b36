#include "upload/capture_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "common/file_descriptor.hpp"
#include "common/text.hpp"

namespace orbisk {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

FileTime to_file_time(const struct statx_timestamp& stamp) {
  return FileTime{std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds{stamp.tv_sec} +
                                                                  std::chrono::nanoseconds{stamp.tv_nsec})};
}

// Closes a directory stream on every path out of a function.
struct DirCloser {
  DIR* dir;
  ~DirCloser() { if (dir) closedir(dir); }
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

Expected<void, std::error_code> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

CaptureIdentity identity_of(const Capture& capture) {
  return {capture.device, capture.inode, capture.modified};
}

bool has_jpg_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  if (extension.size() != 3) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'j' && lower(extension[1]) == 'p' && lower(extension[2]) == 'g';
}

void sort_oldest_first(std::vector<Capture>& captures) {
  std::stable_sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
    if (!a.created || !b.created) return !a.created && b.created.has_value();
    return *a.created < *b.created;
  });
}

namespace {

// The entries of `folder` that may be captures, in listing order: names with
// a jpg extension that are not folders. Only names are looked at here, so a
// folder full of other files costs one read of the folder and nothing more.
Expected<std::vector<std::string>, std::error_code> read_candidate_names(const std::filesystem::path& folder) {
  DirCloser stream{opendir(folder.c_str())};
  if (!stream.dir) return unexpected(last_error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.dir);
    if (!entry) {
      if (errno != 0) return unexpected(last_error());
      return names;
    }
    const char* name = entry->d_name;
    if (is_dot_or_dotdot(name) || !has_jpg_extension(name)) continue;
    if (entry->d_type == DT_DIR) continue;  // no need to ask: a folder is never a capture
    names.emplace_back(name);
  }
}

// The candidates that are regular files (links followed), with their times,
// oldest first. Entries that cannot be examined (gone since, dangling links)
// are skipped.
std::vector<Capture> examine(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::vector<Capture> captures;
  for (const auto& name : names) {
    Capture capture;
    capture.file_name = name;
    capture.path = folder / name;
    struct statx info {};
    // No AT_SYMLINK_NOFOLLOW: a link to a picture is a capture, a dangling one is skipped.
    if (statx(AT_FDCWD, capture.path.c_str(), AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_MTIME | STATX_BTIME, &info) != 0)
      continue;
    if (!(info.stx_mask & STATX_TYPE) || !S_ISREG(info.stx_mode)) continue;
    capture.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    capture.inode = info.stx_ino;
    if (info.stx_mask & STATX_MTIME) capture.modified = to_file_time(info.stx_mtime);
    // File systems without a birth time fall back to the modification time,
    // which keeps the queue first-in-first-out for pictures written once.
    if (info.stx_mask & STATX_BTIME) capture.created = to_file_time(info.stx_btime);
    else capture.created = capture.modified;
    captures.push_back(std::move(capture));
  }
  sort_oldest_first(captures);
  return captures;
}

}  // namespace

Expected<std::vector<Capture>, std::error_code> list_captures(const std::filesystem::path& folder) {
  auto names = read_candidate_names(folder);
  if (!names) return unexpected(names.error());
  return examine(folder, *names);
}

CaptureLister::CaptureLister(std::chrono::milliseconds change_margin, std::chrono::milliseconds reread_interval)
    : change_margin_(change_margin), reread_interval_(reread_interval) {}

Expected<std::vector<Capture>, std::error_code> CaptureLister::list(const std::filesystem::path& folder) {
  struct statx info {};
  if (statx(AT_FDCWD, folder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME,
            &info) != 0) {
    snapshot_.reset();
    return unexpected(last_error());
  }
  if (!S_ISDIR(info.stx_mode)) {
    snapshot_.reset();
    return unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  FolderState state;
  state.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  state.inode = info.stx_ino;
  state.modified = to_file_time(info.stx_mtime);
  state.changed = to_file_time(info.stx_ctime);

  const auto now = std::chrono::steady_clock::now();
  const bool reusable = snapshot_ && snapshot_->trusted && snapshot_->folder == folder &&
                        snapshot_->state == state && now - snapshot_->read_at < reread_interval_;
  if (!reusable) {
    // The wall clock before the read: any change made after the read began
    // is stamped later than this (less the file system's granularity).
    const FileTime read_started = std::chrono::system_clock::now();
    auto names = read_candidate_names(folder);
    if (!names) {
      snapshot_.reset();
      return unexpected(names.error());
    }
    ++folder_reads_;
    const FileTime settled_before = read_started - change_margin_;
    snapshot_ = Snapshot{folder, state, state.modified <= settled_before && state.changed <= settled_before, now,
                         std::move(*names)};
  }
  return examine(folder, snapshot_->names);
}

bool is_settled(const Capture& capture, FileTime now, std::chrono::milliseconds settle) {
  if (!capture.modified) return true;
  const auto age = now - *capture.modified;
  return age >= settle || age < -settle;
}

std::filesystem::path archive_folder(const std::filesystem::path& watched, std::string_view ftp_nom,
                                     std::size_t profile_number) {
  // Compare with the trailing separator removed, so "pics/" and "pics/." agree.
  const auto normal = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  const std::filesystem::path joined = watched / std::filesystem::path(std::string(ftp_nom));
  if (ftp_nom.empty() || normal(joined) == normal(watched)) return watched / fmt::format("FTP{}", profile_number);
  return joined;
}

std::string archived_name(std::string_view file_name, std::time_t moved_at) {
  std::tm local{};
  localtime_r(&moved_at, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("{}_{}", std::string_view(stamp, length), file_name);
}

std::string display_name(std::string_view file_name) { return to_valid_utf8(file_name); }

Expected<void, std::error_code> move_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                          const std::string& name) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path target = folder / name;
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return unexpected(last_error());

  std::error_code ec;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(target, ignored);
    return unexpected(ec);
  }
  if (::unlink(source.c_str()) != 0) {
    const auto error = last_error();
    std::filesystem::remove(target, ignored);
    return unexpected(error);
  }
  return {};
}

Expected<void, std::error_code> copy_into_place(const std::filesystem::path& source,
                                                const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return unexpected(last_error());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return unexpected(std::make_error_code(std::errc::not_supported));

  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // A unique temporary name: two workers of the same profile (an apply lets
  // the old one finish while the new one starts) never write the same file.
  std::string temporary = file.native() + ".XXXXXX";
  FileDescriptor out(::mkstemp(temporary.data()));
  if (!out.valid()) return unexpected(last_error());
  Expected<void, std::error_code> written;
  std::vector<std::uint8_t> piece(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = unexpected(last_error());
      break;
    }
    if (n == 0) break;
    piece.resize(static_cast<std::size_t>(n));
    written = write_all(out.get(), piece);
    piece.resize(256 * 1024);
    if (!written) break;
  }
  if (written && ::fchmod(out.get(), 0644) != 0) written = unexpected(last_error());
  // A write the file system defers (a full disk, a quota) fails at close.
  if (written && out.close() != 0) written = unexpected(last_error());
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = unexpected(last_error());
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace orbisk
