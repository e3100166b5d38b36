#include "upload/capture_queue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/local_time.hpp"
#include "platform/path_text.hpp"

namespace orbisk {

CaptureIdentity identity_of(const Capture& capture) {
  return {capture.id, capture.modified, capture.size};
}

std::optional<CaptureIdentity> current_identity(const std::filesystem::path& path) {
  auto status = platform::file_status(path);
  if (!status || status->kind != platform::FileKind::regular) return std::nullopt;
  return CaptureIdentity{status->id, status->modified, status->size};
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
Expected<std::vector<std::filesystem::path>, std::error_code> read_candidate_names(
    const std::filesystem::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return unexpected(entries.error());
  std::vector<std::filesystem::path> names;
  for (auto& entry : *entries) {
    if (entry.is_folder) continue;  // no need to ask: a folder is never a capture
    // The extension is ASCII, so the UTF-8 text of the name tells.
    if (!has_jpg_extension(platform::utf8_from_path(entry.name))) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

// The candidates that are regular files (links followed), with their times,
// oldest first. Entries that cannot be examined (gone since, dangling links)
// are skipped.
std::vector<Capture> examine(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names) {
  std::vector<Capture> captures;
  for (const auto& name : names) {
    Capture capture;
    capture.path = folder / name;
    auto status = platform::file_status(capture.path);
    if (!status || status->kind != platform::FileKind::regular) continue;
    capture.file_name = platform::utf8_from_path(name);
    capture.id = status->id;
    capture.modified = status->modified;
    capture.size = status->size;
    // File systems without a creation time fall back to the modification
    // time, which keeps the queue first-in-first-out for pictures written once.
    capture.created = status->created ? status->created : status->modified;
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
  auto status = platform::file_status(folder);
  if (!status) {
    snapshot_.reset();
    return unexpected(status.error());
  }
  if (status->kind != platform::FileKind::folder) {
    snapshot_.reset();
    return unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  const FolderState state{status->id, status->modified, status->changed};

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
    // A folder whose times cannot be read is never trusted: read it each time.
    const bool trusted = state.modified && state.changed && *state.modified <= settled_before &&
                         *state.changed <= settled_before;
    snapshot_ = Snapshot{folder, state, trusted, now, std::move(*names)};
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
  const std::filesystem::path joined = watched / platform::path_from_utf8(ftp_nom);
  if (ftp_nom.empty() || normal(joined) == normal(watched)) return watched / fmt::format("FTP{}", profile_number);
  return joined;
}

std::string archived_name(std::string_view file_name, std::time_t moved_at) {
  return fmt::format("{}_{}", platform::format_local_time(moved_at, "%Y%m%d_%H%M%S"), file_name);
}

std::string display_name(std::string_view file_name) { return to_valid_utf8(file_name); }

bool begins_like_jpeg(std::span<const std::uint8_t> first_bytes) {
  return first_bytes.size() >= 3 && first_bytes[0] == 0xFF && first_bytes[1] == 0xD8 && first_bytes[2] == 0xFF;
}

std::filesystem::path refused_folder(const std::filesystem::path& archive) {
  return archive / platform::path_from_utf8("Refusées");
}

std::string numbered_name(std::string_view file_name, int n) {
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? file_name.substr(0, dot) : file_name;
  const std::string_view extension = has_extension ? file_name.substr(dot) : std::string_view{};
  return fmt::format("{}-{}{}", stem, n, extension);
}

Expected<std::string, std::error_code> set_aside_into(const std::filesystem::path& source,
                                                      const std::filesystem::path& folder,
                                                      const std::string& file_name) {
  // Bounded: a folder holding that many files of one name is a fault to
  // report, not a reason to search for ever.
  constexpr int names_tried = 1000;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(ec);
  for (int n = 1; n <= names_tried; ++n) {
    std::string name = n == 1 ? file_name : numbered_name(file_name, n);
    const std::filesystem::path target = folder / platform::path_from_utf8(name);
    // symlink_status: a dangling link there takes the name too.
    const auto there = std::filesystem::symlink_status(target, ec);
    if (ec && there.type() != std::filesystem::file_type::not_found) return unexpected(ec);
    if (std::filesystem::exists(there)) continue;
    // A name taken between this look and the move would be replaced. Only
    // workers write here, each one capture at a time: that takes two
    // profiles sharing an archive folder that refuse files of one name at
    // the same moment.
    auto moved = platform::move_file(source, target);
    if (!moved) return unexpected(moved.error());
    return name;
  }
  return unexpected(std::make_error_code(std::errc::file_exists));
}

Expected<void, std::error_code> move_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                          const std::string& name, const std::function<bool()>& may_act) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return platform::move_file(source, folder / platform::path_from_utf8(name), may_act);
}

Expected<void, std::error_code> copy_into_place(const std::filesystem::path& source,
                                                const std::filesystem::path& file, const std::atomic<bool>* given_up) {
  auto in = platform::ReadableFile::open(source);
  if (!in) return unexpected(in.error());
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // The temporary name is unique, so two workers of the same profile (an
  // apply lets the old one finish while the new one starts) never write the
  // same temporary file.
  std::function<bool()> still_wanted;
  if (given_up) still_wanted = [given_up] { return !given_up->load(); };
  return platform::replace_file_with_copy(file, *in, platform::Flush::no, still_wanted);
}

}  // namespace orbisk
