#include "upload/capture_publication.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "coordination/picture_uri.hpp"
#include "upload/remote_set.hpp"

namespace orbisk {
namespace {

// Moves a published capture into the archive, stamped with the time of the
// move, and tells the journal when it is done.
bool archive(const std::filesystem::path& capture, const std::string& file_name, const PublicationPlaces& places,
             const MessageSender& ui_tx, std::size_t profile_number) {
  if (!move_into(capture, places.archive, archived_name(file_name, std::time(nullptr)))) return false;
  (void)ui_tx.send(Log{fmt::format("FTP{}: [SUCCÈS] {} envoyé.", profile_number, display_name(file_name))});
  return true;
}

}  // namespace

PublicationPlaces publication_places(const FtpProfile& profile, std::size_t profile_number,
                                     const std::filesystem::path& base_dir) {
  PublicationPlaces places;
  if (!profile.DossierLocal.empty()) {
    places.watched = base_dir / profile.DossierLocal;
    places.archive = archive_folder(places.watched, profile.FtpNom, profile_number);
  }
  places.last_picture = last_picture_path(base_dir, profile_number);
  return places;
}

asio::awaitable<void> publish_capture(ftp::Connection& connection, PublicationState& state,
                                      const PublicationPlaces& places, const MessageSender& ui_tx,
                                      std::size_t profile_number, std::chrono::milliseconds settle) {
  if (places.watched.empty()) co_return;
  auto listed = state.lister.list(places.watched);
  if (!listed) co_return;
  const std::vector<Capture>& captures = *listed;

  // Captures already on the server only need their move, whatever else happens.
  std::vector<CaptureIdentity> already_stored;
  std::vector<StoredCapture> still_waiting;
  for (auto& stored : state.awaiting_archive) {
    const bool present = std::any_of(captures.begin(), captures.end(), [&](const Capture& c) {
      return c.path == stored.path && identity_of(c) == stored.identity;
    });
    if (!present) continue;  // taken away or rewritten: no longer this worker's to archive
    already_stored.push_back(stored.identity);
    if (!archive(stored.path, stored.file_name, places, ui_tx, profile_number)) still_waiting.push_back(stored);
  }
  state.awaiting_archive = std::move(still_waiting);

  const auto next = std::find_if(captures.begin(), captures.end(), [&](const Capture& c) {
    return std::find(already_stored.begin(), already_stored.end(), identity_of(c)) == already_stored.end();
  });
  if (next == captures.end()) co_return;
  const Capture& capture = *next;
  // The oldest capture may still be being written: leave it (and, to keep the
  // order, everything behind it) for a later pass.
  if (!is_settled(capture, std::chrono::system_clock::now(), settle)) co_return;

  auto bytes = read_whole_file(capture.path);
  if (!bytes) co_return;
  if (!co_await publish_to_remote_set(connection, *bytes, profile_number)) co_return;

  (void)replace_file(places.last_picture, *bytes);
  (void)ui_tx.send(ImageUpdated{profile_number});
  if (!archive(capture.path, capture.file_name, places, ui_tx, profile_number))
    state.awaiting_archive.push_back({capture.path, capture.file_name, identity_of(capture)});
}

}  // namespace orbisk
