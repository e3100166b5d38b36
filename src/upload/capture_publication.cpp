#include "upload/capture_publication.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "coordination/picture_uri.hpp"
#include "platform/path_text.hpp"
#include "upload/file_source.hpp"
#include "upload/remote_set.hpp"
#include "upload/site_check.hpp"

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

// Whether the worker's stop has abandoned this step: what failed then
// failed because of it.
asio::awaitable<bool> abandoned() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string not_sent_line(std::size_t profile_number, const std::string& file_name, const std::string& reason) {
  return fmt::format("FTP{}: [ERREUR] {} non envoyé ({})", profile_number, display_name(file_name), reason);
}

// Says why `capture` was not published, unless the journal was last told
// just that about it; the pass has failed either way.
void say_failure(PublicationState& state, const Capture& capture, std::string reason, const MessageSender& ui_tx,
                 std::size_t profile_number) {
  state.pass_failure = not_sent_line(profile_number, capture.file_name, reason);
  SaidFailure failure{identity_of(capture), std::move(reason)};
  if (state.said_failure && state.said_failure->capture == failure.capture &&
      state.said_failure->reason == failure.reason) {
    return;
  }
  (void)ui_tx.send(Log{*state.pass_failure});
  state.said_failure = std::move(failure);
}

// What the journal is told of a capture put aside: once moved, or, where
// the move failed, with the system's words.
struct RefusalLines {
  std::string moved;
  std::function<std::string(const std::error_code&)> stayed;
};

RefusalLines not_a_picture_lines(std::size_t profile_number, const std::string& file_name) {
  return {not_sent_line(profile_number, file_name, "pas une image JPEG"),
          [profile_number, file_name](const std::error_code& error) {
            return not_sent_line(profile_number, file_name,
                                 fmt::format("pas une image JPEG, non déplacé dans Refusées: {}", error.message()));
          }};
}

RefusalLines held_back_lines(std::size_t profile_number, const std::string& file_name,
                             const ScreeningVerdict& verdict) {
  std::string line = held_back_line(profile_number, file_name, verdict);
  // Left in place, it is a fault the station must see: in red.
  std::string failed = line;
  if (const auto tag = failed.find("[ACTION]"); tag != std::string::npos) failed.replace(tag, 8, "[ERREUR]");
  return {std::move(line), [failed](const std::error_code& error) {
            return fmt::format("{}, non déplacée dans Refusées: {}", failed, error.message());
          }};
}

// A capture that must not be sent: moved into "Refusées" (the entry
// itself, only while it is still the file that was looked at) so the queue
// goes on; where that fails it stays, passed over from now on. Said once
// either way.
asio::awaitable<void> refuse(PublicationState& state, const Capture& capture, const PublicationPlaces& places,
                             const MessageSender& ui_tx, RefusalLines lines, FileAccess files) {
  enum class Outcome { moved, changed, failed };
  struct SetAside {
    Outcome outcome;
    std::error_code error;
  };
  auto move = [path = capture.path, folder = places.refused, name = capture.file_name,
               looked_at = identity_of(capture)]() -> SetAside {
    if (current_identity(path) != looked_at) return {Outcome::changed, {}};
    auto moved = set_aside_into(path, folder, name);
    if (!moved) return {Outcome::failed, moved.error()};
    return {Outcome::moved, {}};
  };
  auto done = co_await files.work.run(std::move(move), files.limit);
  if (!done && co_await abandoned()) co_return;  // a stop, not a fault: the next worker looks again
  const SetAside set_aside = done ? *done : SetAside{Outcome::failed, std::make_error_code(std::errc::timed_out)};
  switch (set_aside.outcome) {
    case Outcome::changed:
      co_return;  // rewritten meanwhile: looked at afresh next pass
    case Outcome::moved:
      (void)ui_tx.send(Log{lines.moved});
      co_return;
    case Outcome::failed:
      state.refused_in_place.push_back(identity_of(capture));
      (void)ui_tx.send(Log{lines.stayed(set_aside.error)});
      co_return;
  }
}

// Captures already on the server only need their move, whatever else happens:
// each still in the watched folder is moved again, and a move that was under
// way at the last pass is followed up. Returns the captures that are stored,
// so that none of them is published again.
asio::awaitable<std::vector<CaptureIdentity>> archive_stored_captures(PublicationState& state,
                                                                      const std::vector<Capture>& captures,
                                                                      const PublicationPlaces& places,
                                                                      const MessageSender& ui_tx,
                                                                      std::size_t profile_number, FileAccess files) {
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
  co_return already_stored;
}

// The oldest listed capture that is neither stored already nor refused in
// place; refusals whose capture has left the folder are forgotten first.
std::optional<Capture> next_to_publish(PublicationState& state, const std::vector<Capture>& captures,
                                       const std::vector<CaptureIdentity>& already_stored) {
  const auto listed_now = [&](const CaptureIdentity& identity) {
    return std::any_of(captures.begin(), captures.end(), [&](const Capture& c) { return identity_of(c) == identity; });
  };
  std::erase_if(state.refused_in_place, [&](const CaptureIdentity& identity) { return !listed_now(identity); });
  const auto passed_over = [&](const CaptureIdentity& identity) {
    return std::find(already_stored.begin(), already_stored.end(), identity) != already_stored.end() ||
           std::find(state.refused_in_place.begin(), state.refused_in_place.end(), identity) !=
               state.refused_in_place.end();
  };
  const auto next = std::find_if(captures.begin(), captures.end(),
                                 [&](const Capture& c) { return !passed_over(identity_of(c)); });
  if (next == captures.end()) return std::nullopt;
  return *next;
}

// How many listed captures are neither stored already nor refused in place.
std::size_t still_to_publish(const PublicationState& state, const std::vector<Capture>& captures,
                             const std::vector<CaptureIdentity>& already_stored) {
  const auto among = [](const std::vector<CaptureIdentity>& identities, const CaptureIdentity& identity) {
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
  };
  return static_cast<std::size_t>(std::count_if(captures.begin(), captures.end(), [&](const Capture& c) {
    const auto identity = identity_of(c);
    return !among(already_stored, identity) && !among(state.refused_in_place, identity);
  }));
}

// True while the capture's file is still the one that was listed.
StillIntact still_as_listed(FileAccess files, const Capture& capture) {
  return [files, path = capture.path, listed = identity_of(capture)]() -> asio::awaitable<bool> {
    auto look = [path] { return current_identity(path); };
    auto now = co_await files.work.run(std::move(look), files.limit);
    co_return now && *now == listed;
  };
}

// After the capture has become "image1.jpg": the copy the images tab shows,
// then the move into the archive, retried at later passes where it fails.
asio::awaitable<void> copy_and_archive(PublicationState& state, const Capture& capture,
                                       const PublicationPlaces& places, const MessageSender& ui_tx,
                                       std::size_t profile_number, FileAccess files) {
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

// Sends one settled capture into the server's set, or says why not. True
// when it became "image1.jpg".
asio::awaitable<bool> publish_one(TransferSession& session, PublicationState& state, const Capture& capture,
                                  const std::vector<Capture>& listed, const PublicationPlaces& places,
                                  const MessageSender& ui_tx, std::size_t profile_number, FileAccess files) {
  // Opening reads the first piece: a capture that cannot be read, or that
  // is not a picture, is dealt with before anything is sent. The rest is
  // read as it goes out.
  auto source = co_await FileSource::open(files, capture.path);
  if (!source) {
    // Gone since the listing: another profile sharing the folder took it.
    if (source.error() == std::errc::no_such_file_or_directory || co_await abandoned()) co_return false;
    say_failure(state, capture, source.error().message(), ui_tx, profile_number);
    co_return false;
  }
  if (!begins_like_jpeg(source->first_piece())) {
    co_await refuse(state, capture, places, ui_tx, not_a_picture_lines(profile_number, capture.file_name), files);
    co_return false;
  }
  const ScreeningVerdict verdict = co_await screen_capture(state.screening, capture, listed, places.screening, files);
  if (verdict.kind != ScreeningVerdict::Kind::kept) {
    co_await refuse(state, capture, places, ui_tx, held_back_lines(profile_number, capture.file_name, verdict), files);
    co_return false;
  }
  const StillIntact still_intact = still_as_listed(files, capture);
  std::optional<DigestingSource> digesting;
  if (state.take_digest) digesting.emplace(*source);
  ByteSource& outgoing = digesting ? static_cast<ByteSource&>(*digesting) : *source;
  auto published = co_await publish_to_remote_set(session, outgoing, profile_number, state.remote, still_intact);
  if (!published) {
    // A lost session has lines of its own (the next pass connects again).
    if (published.error().capture_changed || session.is_lost() || co_await abandoned()) co_return false;
    say_failure(state, capture, std::move(published.error().reason), ui_tx, profile_number);
    co_return false;
  }
  state.said_failure.reset();
  state.last_published = PublicationNews{std::time(nullptr), display_name(capture.file_name)};
  if (digesting) state.published = digesting->digest();
  if (places.gallery) record_publication(state.gallery, *places.gallery, *published, capture);
  co_await copy_and_archive(state, capture, places, ui_tx, profile_number, files);
  if (places.gallery) co_await update_gallery(session, state.gallery, *places.gallery, ui_tx, profile_number, files);
  co_return true;
}

// The oldest settled capture into the set, and what follows from it.
asio::awaitable<void> publish_oldest(TransferSession& session, PublicationState& state,
                                     const PublicationPlaces& places, const MessageSender& ui_tx,
                                     std::size_t profile_number, std::chrono::milliseconds settle, FileAccess files) {
  if (places.watched.empty()) co_return;
  // (Callables handed to a co_await are named first: GCC 12 destroys some
  // temporaries of a co_await expression twice.)
  auto list = [lister = state.lister, folder = places.watched] { return lister->list(folder); };
  auto listed = co_await files.work.run(std::move(list), files.limit);
  if (!listed) state.lister = std::make_shared<CaptureLister>();
  if (!listed || !*listed) co_return;
  const std::vector<Capture>& captures = **listed;

  const std::vector<CaptureIdentity> already_stored =
      co_await archive_stored_captures(state, captures, places, ui_tx, profile_number, files);
  const std::optional<Capture> capture = next_to_publish(state, captures, already_stored);
  state.waiting = still_to_publish(state, captures, already_stored);
  if (!capture) co_return;
  // The oldest capture may still be being written: leave it (and, to keep the
  // order, everything behind it) for a later pass.
  if (!is_settled(*capture, std::chrono::system_clock::now(), settle)) co_return;
  if (co_await publish_one(session, state, *capture, captures, places, ui_tx, profile_number, files)) {
    --*state.waiting;
  }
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

void forget_remote_folder(PublicationState& state) {
  state.remote.known_present = 0;
  state.gallery.page_in_place = false;
  state.gallery.on_air_said = false;
}

PublicationPlaces publication_places(const FtpProfile& profile, std::size_t profile_number,
                                     const std::filesystem::path& base_dir, const ProfileSettings& site) {
  PublicationPlaces places;
  if (!profile.watched_folder.empty()) {
    places.watched = base_dir / platform::path_from_utf8(profile.watched_folder);
    places.archive = archive_folder(places.watched, profile.name, profile_number);
    places.refused = refused_folder(places.archive);
  }
  places.last_picture = last_picture_path(base_dir, profile_number);
  places.gallery = gallery_site(profile, site, profile_number, base_dir);
  places.screening = screening_rules(site);
  return places;
}

asio::awaitable<void> publish_capture(TransferSession& session, PublicationState& state,
                                      const PublicationPlaces& places, const MessageSender& ui_tx,
                                      std::size_t profile_number, std::chrono::milliseconds settle,
                                      FileAccess files) {
  // What the gallery knows is read before anything is published, so that
  // the record follows the set from its first shift.
  state.pass_failure.reset();
  state.waiting.reset();
  if (places.gallery) co_await read_gallery_record(state.gallery, *places.gallery, files);
  co_await publish_oldest(session, state, places, ui_tx, profile_number, settle, files);
  // Once per session, after what the pass published (which says it too).
  if (places.gallery && !state.gallery.on_air_said) {
    state.gallery.on_air_said = true;
    co_await update_gallery_air(session, state.gallery, *places.gallery, true, ui_tx, profile_number, files);
  }
}

}  // namespace orbisk
