/*
 * Implements the file operations on POSIX calls and statx, turning each failing call's errno into
 * an error value. The two replacement functions share one routine that fills a temporary file
 * beside the target and renames it into place; they differ only in the callback that supplies the
 * bytes. Moving tries a rename where that can work and otherwise builds on the copying
 * replacement, then unlinks the source. Opened files are checked by descriptor rather than by
 * path, so the type tested is that of the file actually read.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/file_descriptor.hpp"

namespace orbisk::platform {
namespace {

// Reads errno at the moment of the call, so it must run before any other call that could overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The nanoseconds count forward from tv_sec even before 1970: -1 s with 500000000 ns is half a
// second before the epoch.
FileTime to_file_time(const struct statx_timestamp& stamp) {
  return FileTime{std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds{stamp.tv_sec} +
                                                                  std::chrono::nanoseconds{stamp.tv_nsec})};
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::folder;
  return FileKind::other;
}

// Closes a directory stream on every path out of a function.
struct DirCloser {
  DIR* dir;
  // The stream is null when opendir failed, and then there is nothing to close.
  ~DirCloser() { if (dir) closedir(dir); }
};

// Each test runs only if the character before it was a dot, so nothing past the terminator is
// read. ".git" and "..a" are not matched.
bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Loops because write() may accept only part: if 4 of 10 bytes are taken, the view shrinks to the
// last 6. On false, errno still holds the reason, for the caller's last_error().
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh file next to `destination`, created exclusively. Mode 0666 lets
// the umask decide, as for any new file.
Expected<std::pair<FileDescriptor, std::filesystem::path>, std::error_code> create_temporary(
    const std::filesystem::path& destination) {
  std::random_device random;
  const std::filesystem::path folder = destination.parent_path();
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Staying in the target's folder keeps the later rename within one file system. For "a.cfg"
    // and the random value 0x1f2e the name is ".a.cfg.00001f2e".
    const std::filesystem::path name = folder / fmt::format(".{}.{:08x}", destination.filename().string(), random());
    FileDescriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return std::pair<FileDescriptor, std::filesystem::path>(std::move(fd), name);
    // Only a name collision is worth another random name; any other error would just repeat.
    if (errno != EEXIST) return unexpected(last_error());
  }
  return unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Expected<FileStatus, std::error_code> file_status(const std::filesystem::path& file) {
  struct statx info {};
  // No AT_SYMLINK_NOFOLLOW: links are followed, a dangling one fails.
  if (statx(AT_FDCWD, file.c_str(), AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME | STATX_BTIME | STATX_SIZE, &info) != 0) {
    return unexpected(last_error());
  }
  FileStatus status;
  // The kernel sets a mask bit for each field it really filled in, so a time the file system does
  // not record stays empty instead of becoming 1970.
  if (info.stx_mask & STATX_TYPE) status.kind = kind_of(info.stx_mode);
  // Major number in the upper 32 bits, minor in the lower: device 8:1 gives 0x800000001.
  status.id = {(std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor, info.stx_ino};
  if (info.stx_mask & STATX_BTIME) status.created = to_file_time(info.stx_btime);
  if (info.stx_mask & STATX_MTIME) status.modified = to_file_time(info.stx_mtime);
  if (info.stx_mask & STATX_CTIME) status.changed = to_file_time(info.stx_ctime);
  if (info.stx_mask & STATX_SIZE) status.size = info.stx_size;
  return status;
}

Expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  DirCloser stream{opendir(folder.c_str())};
  if (!stream.dir) return unexpected(last_error());
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(stream.dir);
    if (!entry) {
      if (errno != 0) return unexpected(last_error());
      return entries;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    // A symbolic link to a folder is listed as a link, so is_folder is false for it.
    entries.push_back({entry->d_name, entry->d_type == DT_DIR});
  }
}

Expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& file,
                                                               std::size_t max_size) {
  // O_NONBLOCK: a FIFO in place of the file must not block the caller.
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return unexpected(std::make_error_code(std::errc::not_supported));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));

  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  // The file may grow while it is read: read up to one byte past the limit.
  for (;;) {
    // The buffer is never full when read() is called, so a result of 0 can only mean the end. A
    // 100-byte file fills it, grows it to 65636, reads 0 and is trimmed back to 100.
    if (done == bytes.size()) {
      if (bytes.size() > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));
      bytes.resize(bytes.size() + 65536);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Catches a file that grew past the limit but ended before the enlarged buffer was full.
  if (done > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));
  bytes.resize(done);
  return bytes;
}

namespace {

// The one-step replacement: `write` fills a fresh temporary file next to
// `file`, which is then renamed over it.
Expected<void, std::error_code> replace_with(const std::filesystem::path& file, Flush flush,
                                             const std::function<std::error_code(int)>& write,
                                             const std::function<bool()>& still_wanted = {}) {
  auto created = create_temporary(file);
  if (!created) return unexpected(created.error());
  auto& [fd, temporary] = *created;

  // Holds the first failure: later steps are skipped once it is set, except the close, which must
  // happen regardless but does not replace an earlier error.
  std::error_code failure;
  struct stat previous {};
  // Without an existing file stat fails and the umask's mode stands. The mask drops the file type
  // bits: 0100640 becomes 0640.
  if (::stat(file.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) &&
      ::fchmod(fd.get(), previous.st_mode & 07777) != 0) {
    failure = last_error();
  }
  if (!failure) failure = write(fd.get());
  if (!failure && flush == Flush::yes && ::fsync(fd.get()) != 0) failure = last_error();
  // close() can report a write error the file system deferred (NFS, quotas).
  if (fd.close() != 0 && !failure) failure = last_error();
  // Asked after the slow writing, flushing and closing, so the answer is as fresh as possible when
  // the rename follows.
  if (!failure && still_wanted && !still_wanted()) failure = std::make_error_code(std::errc::operation_canceled);
  if (!failure && ::rename(temporary.c_str(), file.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temporary.c_str());
    return unexpected(failure);
  }
  if (flush == Flush::yes) {
    // The new file is in place; syncing the folder only makes the rename
    // durable across a power cut, so its failure is not reported.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.valid()) ::fsync(folder_fd.get());
  }
  return {};
}

}  // namespace

Expected<void, std::error_code> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                             Flush flush) {
  return replace_with(file, flush, [bytes](int fd) {
    return write_all(fd, bytes) ? std::error_code{} : last_error();
  });
}

Expected<void, std::error_code> replace_file_with_copy(const std::filesystem::path& file, ReadableFile& source,
                                                       Flush flush, const std::function<bool()>& still_wanted) {
  return replace_with(
      file, flush,
      [&source](int fd) {
    std::vector<std::uint8_t> piece(256 * 1024);
    for (;;) {
      // Reading starts at the source's current position, and the single buffer is reused for each
      // piece, however large the file.
      auto got = source.read(piece.data(), piece.size());
      if (!got) return got.error();
      if (*got == 0) return std::error_code{};
      // Only the first *got bytes are current; the rest of the buffer may hold an earlier piece.
      if (!write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), *got))) return last_error();
    }
      },
      still_wanted);
}

Expected<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer. Reads of
  // a regular file never wait on it, so it is cleared again below.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return unexpected(std::make_error_code(std::errc::not_supported));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Until this release the local descriptor owns the file, so the early returns above close it.
  return ReadableFile(fd.release());
}

// The source is left at -1, so its destructor closes nothing.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  // The file held so far must be closed before its handle is overwritten, or the descriptor would
  // leak.
  close();
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

ReadableFile::~ReadableFile() { close(); }

// Resetting to -1 makes a second call harmless.
void ReadableFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Expected<std::size_t, std::error_code> ReadableFile::read(std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    // May be fewer bytes than asked for; only 0 means the end.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const std::function<bool()>& may_act) {
  // Whether a rename can do it is known beforehand here, so that across
  // volumes the (long) copy comes before the decision to act.
  struct stat source {};
  struct stat target_folder {};
  const auto folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  // Compares with the target's folder because the target itself may not exist yet. If either stat
  // fails this is false, and the rename below reports the error.
  const bool other_volume = ::stat(from.c_str(), &source) == 0 && ::stat(folder.c_str(), &target_folder) == 0 &&
                            source.st_dev != target_folder.st_dev;
  bool decided = false;
  if (!other_volume) {
    if (may_act && !may_act()) return unexpected(std::make_error_code(std::errc::operation_canceled));
    decided = true;
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Equal device numbers do not guarantee a rename: two bind mounts of one file system still
    // give EXDEV. That case falls through to the copy.
    if (errno != EXDEV) return unexpected(last_error());
  }

  std::error_code ignored;
  auto in = ReadableFile::open(from);
  if (!in) return unexpected(in.error());
  std::function<bool()> still_wanted;
  // After a rename that failed with EXDEV the question has already been answered, so it is not
  // asked a second time.
  if (may_act && !decided) still_wanted = may_act;
  if (auto copied = replace_file_with_copy(to, *in, Flush::no, still_wanted); !copied) return copied;
  if (::unlink(from.c_str()) != 0) {
    // Saved before the removal below, which can change errno; the caller gets the unlink's error,
    // not the cleanup's.
    const auto error = last_error();
    std::filesystem::remove(to, ignored);
    return unexpected(error);
  }
  return {};
}

}  // namespace orbisk::platform
