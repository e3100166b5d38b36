#include "platform/files.hpp"

#include <windows.h>

#include <climits>
#include <functional>
#include <random>
#include <vector>
#include <string>
#include <utility>

namespace orbisk::platform {
namespace {

std::error_code error_from(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return error_from(GetLastError()); }

// FILETIME counts 100 ns ticks since 1601-01-01 (UTC); the system clock
// counts from 1970-01-01.
constexpr std::int64_t ticks_from_1601_to_1970 = 116'444'736'000'000'000;

std::optional<FileTime> to_file_time(std::int64_t ticks) {
  if (ticks <= 0) return std::nullopt;  // the file system keeps no such time
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_1970(ticks - ticks_from_1601_to_1970);
  return FileTime{std::chrono::duration_cast<FileTime::duration>(since_1970)};
}

std::int64_t ticks_of(FILETIME time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// Owns a handle and closes it once.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    close();
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    return *this;
  }
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Hands the handle over: closing it is the caller's job from now on.
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  bool close() {
    if (!valid()) return true;
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() { if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens for reading attributes only; other programs may go on reading,
// writing, renaming or deleting meanwhile. BACKUP_SEMANTICS lets a folder be
// opened too. Links and junctions are followed.
Handle open_for_status(const std::filesystem::path& file) {
  return Handle(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Opens a file to read its content, sharing read, write and delete. The
// receiving program may re-save, rename or remove a capture while it is
// being sent (and the operator a status picture): it must never get a
// sharing violation for that and perhaps lose its picture. What is read may
// then mix two versions; the publication compares the capture's identity
// after the store and publishes only the file it listed, unchanged.
// A program that holds the file open without sharing it still keeps us out
// (a sharing violation; the next pass tries again): that is its choice. One
// that writes while sharing (the C runtime's fopen does) no longer does, so,
// as on Linux, a capture modified within the settle time is left for later.
Handle open_for_reading(const std::filesystem::path& file) {
  constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return Handle(CreateFileW(file.c_str(), GENERIC_READ, share_everything, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool is_dot_or_dotdot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

std::wstring random_hex() {
  std::random_device random;
  wchar_t text[16];
  swprintf(text, 16, L"%08x", static_cast<unsigned>(random()));
  return text;
}

}  // namespace

Expected<FileStatus, std::error_code> file_status(const std::filesystem::path& file) {
  Handle handle = open_for_status(file);
  if (!handle.valid()) return unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(last_error());
  FILE_BASIC_INFO basic{};
  const bool has_basic = GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) != 0;

  FileStatus status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) status.kind = FileKind::folder;
  else if (GetFileType(handle.get()) == FILE_TYPE_DISK) status.kind = FileKind::regular;
  status.id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  status.created = to_file_time(ticks_of(info.ftCreationTime));
  status.modified = to_file_time(ticks_of(info.ftLastWriteTime));
  if (has_basic) status.changed = to_file_time(basic.ChangeTime.QuadPart);
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return status;
}

Expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  // The folder itself first: FindFirstFile on a file or a missing folder
  // fails with codes that do not say which.
  auto status = file_status(folder);
  if (!status) return unexpected(status.error());
  if (status->kind != FileKind::folder) return unexpected(std::make_error_code(std::errc::not_a_directory));

  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = folder / L"*";
  FindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
  std::vector<FolderEntry> entries;
  if (search.get() == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;  // empty, not even "." (a drive's root)
    return unexpected(last_error());
  }
  do {
    if (is_dot_or_dotdot(found.cFileName)) continue;
    // A link to a folder is a folder only once followed: leave it to file_status.
    const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    entries.push_back({std::filesystem::path(found.cFileName), is_folder});
  } while (FindNextFileW(search.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return unexpected(last_error());
  return entries;
}

Expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& file,
                                                               std::size_t max_size) {
  Handle handle = open_for_reading(file);
  if (!handle.valid()) return unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return unexpected(std::make_error_code(std::errc::not_supported));
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));
      bytes.resize(bytes.size() + 65536);
    }
    const std::size_t room = bytes.size() - done;
    DWORD got = 0;
    if (!ReadFile(handle.get(), bytes.data() + done, room > (1u << 30) ? (1u << 30) : static_cast<DWORD>(room), &got,
                  nullptr)) {
      return unexpected(last_error());
    }
    if (got == 0) break;
    done += got;
  }
  if (done > max_size) return unexpected(std::make_error_code(std::errc::file_too_large));
  bytes.resize(done);
  return bytes;
}

namespace {

// The one-step replacement: `write` fills a fresh temporary file next to
// `file`, which is then renamed over it.
Expected<void, std::error_code> replace_with(const std::filesystem::path& file, Flush flush,
                                             const std::function<std::error_code(HANDLE)>& write,
                                             const std::function<bool()>& still_wanted = {}) {
  // Windows refuses to replace a read-only file; refuse before writing
  // anything, whatever the file system underneath would allow (a network
  // share, or Wine running as root, may not enforce it).
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    return unexpected(error_from(ERROR_ACCESS_DENIED));
  }
  const std::filesystem::path folder = file.parent_path();
  std::filesystem::path temporary;
  Handle handle(INVALID_HANDLE_VALUE);
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts && !handle.valid(); ++attempt) {
    temporary = folder / (L"." + file.filename().native() + L"." + random_hex());
    // Not shared: nobody reads the temporary file before it is whole.
    handle = Handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!handle.valid() && GetLastError() != ERROR_FILE_EXISTS) return unexpected(last_error());
  }
  if (!handle.valid()) return unexpected(std::make_error_code(std::errc::file_exists));

  std::error_code failure = write(handle.get());
  if (!failure && flush == Flush::yes && !FlushFileBuffers(handle.get())) failure = last_error();
  if (!handle.close() && !failure) failure = last_error();
  // A rename within the folder's volume: the old content or the new, never a
  // part. WRITE_THROUGH returns only once the rename is on the disk.
  const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (flush == Flush::yes ? MOVEFILE_WRITE_THROUGH : 0);
  if (!failure && still_wanted && !still_wanted()) failure = std::make_error_code(std::errc::operation_canceled);
  if (!failure && !MoveFileExW(temporary.c_str(), file.c_str(), move_flags)) failure = last_error();
  if (failure) {
    DeleteFileW(temporary.c_str());
    return unexpected(failure);
  }
  return {};
}

}  // namespace

Expected<void, std::error_code> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                             Flush flush) {
  return replace_with(file, flush, [bytes](HANDLE handle) {
    return write_all(handle, bytes) ? std::error_code{} : last_error();
  });
}

Expected<void, std::error_code> replace_file_with_copy(const std::filesystem::path& file, ReadableFile& source,
                                                       Flush flush, const std::function<bool()>& still_wanted) {
  return replace_with(
      file, flush,
      [&source](HANDLE handle) {
    std::vector<std::uint8_t> piece(256 * 1024);
    for (;;) {
      auto got = source.read(piece.data(), piece.size());
      if (!got) return got.error();
      if (*got == 0) return std::error_code{};
      if (!write_all(handle, std::string_view(reinterpret_cast<const char*>(piece.data()), *got))) {
        return last_error();
      }
    }
      },
      still_wanted);
}

Expected<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& file) {
  Handle handle = open_for_reading(file);
  if (!handle.valid()) return unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return unexpected(std::make_error_code(std::errc::not_supported));
  }
  return ReadableFile(reinterpret_cast<std::intptr_t>(handle.release()));
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  close();
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

ReadableFile::~ReadableFile() { close(); }

void ReadableFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Expected<std::size_t, std::error_code> ReadableFile::read(std::uint8_t* data, std::size_t size) {
  if (handle_ == -1) return std::size_t{0};  // let go at its end
  DWORD got = 0;
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &got, nullptr)) return unexpected(last_error());
  // Let go of the file as soon as it is read to its end, before the store
  // that sends it is complete. A file another program removes while it is
  // open here only goes when its last handle closes. Until then Windows
  // without POSIX delete semantics still lists it (and refuses to open it),
  // and Wine still shows it whole, with the same identity: the check that
  // follows the store would take a removed capture as unchanged. Closed at
  // its end, it is gone by then.
  if (got == 0 && size > 0) close();
  return static_cast<std::size_t>(got);
}

Expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const std::function<bool()>& may_act) {
  // Decided before the first attempt: a move that finds itself across
  // volumes then copies as already decided.
  if (may_act && !may_act()) return unexpected(std::make_error_code(std::errc::operation_canceled));
  // Not MOVEFILE_COPY_ALLOWED: across volumes it succeeds even when the
  // source cannot be deleted, which would leave the file in both places.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  if (GetLastError() != ERROR_NOT_SAME_DEVICE) return unexpected(last_error());

  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    const auto error = last_error();
    DeleteFileW(to.c_str());
    return unexpected(error);
  }
  if (!DeleteFileW(from.c_str())) {
    const auto error = last_error();
    DeleteFileW(to.c_str());
    return unexpected(error);
  }
  return {};
}

}  // namespace orbisk::platform
