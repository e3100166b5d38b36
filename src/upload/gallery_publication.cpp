#include "upload/gallery_publication.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace orbisk {
namespace {

// A record larger than this is not one this program wrote.
constexpr std::size_t record_size_limit = 1024 * 1024;

using GalleryOutcome = Expected<void, std::string>;

std::int64_t milliseconds_since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The stored record, or an empty one: a missing record (a first run) and
// one that cannot be read (cut short, written by hand) alike, as the
// pictures it would describe are then left out, never shown wrongly.
asio::awaitable<gallery::GalleryRecord> load_gallery_record(FileAccess files, const std::filesystem::path& file) {
  auto read = [file] { return platform::read_file(file, record_size_limit); };
  auto bytes = co_await files.work.run(std::move(read), files.limit);
  if (!bytes || !*bytes) co_return gallery::GalleryRecord{};
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto record = gallery::read_record_json(text);
  co_return record ? std::move(*record) : gallery::GalleryRecord{};
}

asio::awaitable<GalleryOutcome> save_gallery_record(FileAccess files, const std::filesystem::path& file,
                                                    const gallery::GalleryRecord& record) {
  auto save = [file, text = gallery::record_json(record, gallery::JsonFor::local_record)]() -> std::error_code {
    std::error_code ignored;  // a folder that cannot be made fails the replacement, which says why
    std::filesystem::create_directories(file.parent_path(), ignored);
    auto replaced = platform::replace_file(file, text, platform::Flush::yes);
    return replaced ? std::error_code{} : replaced.error();
  };
  auto saved = co_await files.work.run(std::move(save), files.limit);
  const std::error_code error = saved ? *saved : std::make_error_code(std::errc::timed_out);
  if (!error) co_return GalleryOutcome{};
  co_return unexpected(fmt::format("{}: {}", platform::utf8_from_path(file.filename()), error.message()));
}

asio::awaitable<ChangeOutcome> one_gallery_change(TransferSession& session, FolderChange change) {
  std::vector<FolderChange> one;
  one.push_back(std::move(change));
  auto outcomes = co_await session.change(std::move(one));
  co_return outcomes ? outcomes->front() : ChangeOutcome::unknown;
}

// Stores `text` as `name`: aside first, then renamed over the old file (the
// old one removed first where the server will not rename over a file), so a
// reader finds the old text or the new one, never a part.
// (Arguments are named before each co_await: GCC 12 destroys some
// temporaries of a co_await expression twice.)
asio::awaitable<GalleryOutcome> store_gallery_file(TransferSession& session, std::string name, std::string text,
                                                   std::size_t profile_number) {
  const std::string temporary = gallery_temporary_name(profile_number);
  MemorySource bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto stored = co_await session.store(temporary, bytes);
  std::string failure = stored ? fmt::format("Rename refused: {} to {}", temporary, name) : stored.error().text;
  if (stored) {
    const FolderChange into_place{FolderChange::Kind::rename, temporary, name};
    auto outcome = co_await one_gallery_change(session, into_place);
    if (outcome == ChangeOutcome::new_name_refused && !session.is_lost()) {
      const FolderChange old_one{FolderChange::Kind::remove, name, {}};
      (void)co_await one_gallery_change(session, old_one);
      if (!session.is_lost()) outcome = co_await one_gallery_change(session, into_place);
    }
    if (outcome == ChangeOutcome::done) co_return GalleryOutcome{};
  }
  // Whatever part of it arrived goes: the folder keeps only what the page reads.
  const FolderChange leftover{FolderChange::Kind::remove, temporary, {}};
  if (!session.is_lost()) (void)co_await one_gallery_change(session, leftover);
  co_return unexpected(std::move(failure));
}

// Stores the page unless this session already made sure of it: it is
// looked for once, and stored when absent or of another version than the
// one last stored (then remembered in the record, saved again).
asio::awaitable<GalleryOutcome> put_page_in_place(TransferSession& session, GalleryState& state,
                                                  const GallerySite& site, std::size_t profile_number,
                                                  FileAccess files) {
  if (state.page_in_place) co_return GalleryOutcome{};
  const std::string version = gallery::gallery_page_version(site.page);
  std::vector<std::string> names{gallery_page_name};
  auto presence = co_await session.probe(std::move(names));
  if (!presence) co_return unexpected(std::move(presence.error().text));
  const bool absent = presence->empty() || presence->front() == Presence::absent;
  if (!absent && state.record->page_version == version) {
    state.page_in_place = true;
    co_return GalleryOutcome{};
  }
  std::string page = gallery::gallery_page(site.page);
  std::string name = gallery_page_name;
  auto stored = co_await store_gallery_file(session, std::move(name), std::move(page), profile_number);
  if (!stored) co_return stored;
  state.page_in_place = true;
  state.record->page_version = version;
  auto saved = co_await save_gallery_record(files, site.record_file, *state.record);
  co_return saved;
}

gallery::GalleryPicture gallery_picture_of(const Capture& capture) {
  gallery::GalleryPicture picture;
  if (capture.modified) picture.received_ms = milliseconds_since_epoch(*capture.modified);
  picture.published_ms = milliseconds_since_epoch(std::chrono::system_clock::now());
  picture.size = capture.size;
  picture.original_name = capture.file_name;
  return picture;
}

// The record saved in the station folder, then stored as orbisk.json, each
// whatever became of the other (the server's page is worth keeping current
// even when the local disk refuses the record); the first failure.
asio::awaitable<std::optional<std::string>> save_and_store_record(TransferSession& session, const GallerySite& site,
                                                                  const gallery::GalleryRecord& record,
                                                                  std::size_t profile_number, FileAccess files) {
  std::optional<std::string> failure;
  auto saved = co_await save_gallery_record(files, site.record_file, record);
  if (!saved) failure = std::move(saved.error());
  std::string name = gallery_data_name;
  std::string data = gallery::record_json(record, gallery::JsonFor::server);
  auto stored = co_await store_gallery_file(session, std::move(name), std::move(data), profile_number);
  if (!stored && !failure) failure = std::move(stored.error());
  co_return failure;
}

// Says the first failure of a run, and nothing for a lost session or a stop.
asio::awaitable<void> say_gallery_outcome(const TransferSession& session, GalleryState& state,
                                          const std::optional<std::string>& failure, const MessageSender& ui_tx,
                                          std::size_t profile_number) {
  if (!failure) {
    state.failure_said = false;
    co_return;
  }
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool stopped = cancellation.cancelled() != asio::cancellation_type::none;
  if (session.is_lost() || stopped || state.failure_said) co_return;
  state.failure_said = true;
  (void)ui_tx.send(Log{fmt::format("FTP{}: [ERREUR] Galerie non mise à jour ({})", profile_number, *failure)});
}

}  // namespace

std::optional<GallerySite> gallery_site(const FtpProfile& profile, const ProfileSettings& settings,
                                        std::size_t profile_number, const std::filesystem::path& base_dir) {
  if (!settings.gallery) return std::nullopt;
  GallerySite site;
  site.record_file = base_dir / "Galerie" / fmt::format("Ftp{}.json", profile_number);
  site.page.title = profile.name;
  site.page.status_address = gallery::status_picture_address(profile.remote_folder);
  return site;
}

std::string gallery_temporary_name(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-gallery.tmp", profile_number);
}

asio::awaitable<void> read_gallery_record(GalleryState& state, const GallerySite& site, FileAccess files) {
  if (!state.record) state.record = co_await load_gallery_record(files, site.record_file);
}

void record_publication(GalleryState& state, const GallerySite& site, const ShiftPlan& plan,
                        const Capture& capture) {
  gallery::GalleryRecord& record = state.record ? *state.record : state.record.emplace();
  record.profile_name = site.page.title;
  record.on_air = true;
  gallery::add_newest(record, plan.first_free, gallery_picture_of(capture));
}

asio::awaitable<void> update_gallery(TransferSession& session, GalleryState& state, const GallerySite& site,
                                     const MessageSender& ui_tx, std::size_t profile_number, FileAccess files) {
  if (!state.record) co_return;  // nothing published yet
  std::optional<std::string> failure =
      co_await save_and_store_record(session, site, *state.record, profile_number, files);
  state.on_air_said = true;
  if (!session.is_lost()) {
    auto page = co_await put_page_in_place(session, state, site, profile_number, files);
    if (!page && !failure) failure = std::move(page.error());
  }
  co_await say_gallery_outcome(session, state, failure, ui_tx, profile_number);
}

asio::awaitable<void> update_gallery_air(TransferSession& session, GalleryState& state, const GallerySite& site,
                                         bool on_air, const MessageSender& ui_tx, std::size_t profile_number,
                                         FileAccess files) {
  co_await read_gallery_record(state, site, files);
  gallery::GalleryRecord& record = *state.record;
  if (!record.updated_ms || record.on_air == on_air) co_return;
  record.on_air = on_air;
  const std::optional<std::string> failure =
      co_await save_and_store_record(session, site, record, profile_number, files);
  co_await say_gallery_outcome(session, state, failure, ui_tx, profile_number);
}

}  // namespace orbisk
