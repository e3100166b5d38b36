#include "upload/capture_publication.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "coordination/picture_uri.hpp"
#include "platform/path_text.hpp"
#include "upload/file_source.hpp"
#include "upload/remote_set.hpp"

namespace orbisk {
namespace {

void say_sent(const MessageSender& ui_tx, std::size_t profile_number, const std::string& file_name) {
  (void)ui_tx.send(Log{fmt::format("FTP{}: [SUCCÈS] {} envoyé.", profile_number, display_name(file_name))});
}

// Moves a published capture into the archive, stamped with the time of the
// move, and tells the journal when it is done. True when moved; false when
// not, with `late_move` set when the move was under way as its wait ended.
asio::awaitable<bool> archive(FileAccess files, const std::filesystem::path& capture, const std::string& file_name,
                              const PublicationPlaces& places, const MessageSender& ui_tx,
                              std::size_t profile_number, std::shared_ptr<ArchiveMove>& late_move) {
  auto record = std::make_shared<ArchiveMove>();
  auto move = [record, capture, folder = places.archive, name = archived_name(file_name, std::time(nullptr))] {
    auto moved = move_into(capture, folder, name, [&record] { return record->begin(); });
    record->end(moved.has_value());
    return moved;
  };
  auto moved = co_await files.work.run(std::move(move), files.limit);
  if (!moved) {
    if (!record->give_up()) late_move = std::move(record);
    co_return false;
  }
  if (!*moved) co_return false;
  say_sent(ui_tx, profile_number, file_name);
  co_return true;
}

}  // namespace

bool ArchiveMove::begin() {
  std::lock_guard lock(mutex_);
  if (state_ == State::given_up) return false;
  state_ = State::moving;
  return true;
}

void ArchiveMove::end(bool moved) {
  std::lock_guard lock(mutex_);
  if (state_ == State::moving) state_ = moved ? State::moved : State::failed;
}

bool ArchiveMove::give_up() {
  std::lock_guard lock(mutex_);
  if (state_ != State::waiting) return false;
  state_ = State::given_up;
  return true;
}

ArchiveMove::State ArchiveMove::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PublicationPlaces publication_places(const FtpProfile& profile, std::size_t profile_number,
                                     const std::filesystem::path& base_dir) {
  PublicationPlaces places;
  if (!profile.DossierLocal.empty()) {
    places.watched = base_dir / platform::path_from_utf8(profile.DossierLocal);
    places.archive = archive_folder(places.watched, profile.FtpNom, profile_number);
  }
  places.last_picture = last_picture_path(base_dir, profile_number);
  return places;
}

asio::awaitable<void> publish_capture(TransferSession& session, PublicationState& state,
                                      const PublicationPlaces& places, const MessageSender& ui_tx,
                                      std::size_t profile_number, std::chrono::milliseconds settle,
                                      FileAccess files) {
  if (places.watched.empty()) co_return;
  // (Callables handed to a co_await are named first: GCC 12 destroys some
  // temporaries of a co_await expression twice.)
  auto list = [lister = state.lister, folder = places.watched] { return lister->list(folder); };
  auto listed = co_await files.work.run(std::move(list), files.limit);
  if (!listed) state.lister = std::make_shared<CaptureLister>();
  if (!listed || !*listed) co_return;
  const std::vector<Capture>& captures = **listed;

  // Captures already on the server only need their move, whatever else happens.
  std::vector<CaptureIdentity> already_stored;
  std::vector<StoredCapture> still_waiting;
  for (auto& stored : state.awaiting_archive) {
    if (stored.late_move) {
      const auto late = stored.late_move->state();
      if (late == ArchiveMove::State::moving) {  // still under way: the capture is in one place or the other
        already_stored.push_back(stored.identity);
        still_waiting.push_back(stored);
        continue;
      }
      if (late == ArchiveMove::State::moved) {
        say_sent(ui_tx, profile_number, stored.file_name);
        continue;
      }
      stored.late_move.reset();  // it failed: moved again below, as any failed move
    }
    const bool present = std::any_of(captures.begin(), captures.end(), [&](const Capture& c) {
      return c.path == stored.path && identity_of(c) == stored.identity;
    });
    if (!present) continue;  // taken away or rewritten: no longer this worker's to archive
    already_stored.push_back(stored.identity);
    if (!co_await archive(files, stored.path, stored.file_name, places, ui_tx, profile_number, stored.late_move)) {
      still_waiting.push_back(stored);
    }
  }
  state.awaiting_archive = std::move(still_waiting);

  const auto next = std::find_if(captures.begin(), captures.end(), [&](const Capture& c) {
    return std::find(already_stored.begin(), already_stored.end(), identity_of(c)) == already_stored.end();
  });
  if (next == captures.end()) co_return;
  const Capture capture = *next;
  // The oldest capture may still be being written: leave it (and, to keep the
  // order, everything behind it) for a later pass.
  if (!is_settled(capture, std::chrono::system_clock::now(), settle)) co_return;

  // Opening reads the first piece: a capture that cannot be read is left
  // before anything is sent. The rest is read as it goes out.
  auto source = co_await FileSource::open(files, capture.path);
  if (!source) co_return;
  const StillIntact still_intact = [files, path = capture.path,
                                    listed = identity_of(capture)]() -> asio::awaitable<bool> {
    auto look = [path] { return current_identity(path); };
    auto now = co_await files.work.run(std::move(look), files.limit);
    co_return now && *now == listed;
  };
  if (!co_await publish_to_remote_set(session, *source, profile_number, state.remote, still_intact)) co_return;

  auto copy = [capture = capture.path, copy = places.last_picture](const std::atomic<bool>& given_up) {
    return copy_into_place(capture, copy, &given_up);
  };
  (void)co_await files.work.run(std::move(copy), files.limit);
  (void)ui_tx.send(ImageUpdated{profile_number});
  std::shared_ptr<ArchiveMove> late_move;
  if (!co_await archive(files, capture.path, capture.file_name, places, ui_tx, profile_number, late_move)) {
    state.awaiting_archive.push_back({capture.path, capture.file_name, identity_of(capture), std::move(late_move)});
  }
}

}  // namespace orbisk
