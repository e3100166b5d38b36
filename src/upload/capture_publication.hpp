#pragma once
// Publishing captures: once per pass, the oldest JPEG of the watched folder
// becomes "image1.jpg" on the server after the rolling set of thirty remote
// pictures has been shifted by one (DELE image30.jpg, then RNFR/RNTO from
// image29.jpg->image30.jpg down to image1.jpg->image2.jpg, outcomes ignored),
// is copied to "LastImage/Ftp{n}.jpg" (then ImageUpdated), and is moved into
// the archive folder under "%Y%m%d_%H%M%S_{name}" (then
// "FTP{n}: [SUCCÈS] {name} envoyé.").
//
// The watched folder is the queue and a capture leaves it only by that move,
// after a completed store, so nothing is ever lost. Across passes the step
// remembers two things, so that a failure cannot eat the remote set or fill
// it with one picture:
//  - after a rotation whose store failed, "image1.jpg" is already free: the
//    retry stores without shifting again (until a store succeeds or the
//    connection is replaced), so a server refusing uploads keeps its thirty
//    pictures;
//  - a capture that was stored but could not be archived is not published
//    again; only its move is retried, and its "envoyé" line is sent when the
//    move succeeds. The captures behind it keep being published.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "upload/capture_queue.hpp"
#include "upload/ftp_client.hpp"

namespace orbisk {

// The local places one profile publishes from and to.
struct PublicationPlaces {
  std::filesystem::path watched;       // empty: no watched folder, nothing is ever published
  std::filesystem::path archive;       // where published captures are moved
  std::filesystem::path last_picture;  // the copy the images tab shows
};

// DossierLocal, FtpNom and LastImage/Ftp{n}.jpg resolved against `base_dir`
// (the working directory when empty); absolute folders are kept as they are.
PublicationPlaces publication_places(const FtpProfile& profile, std::size_t profile_number,
                                     const std::filesystem::path& base_dir);

struct StoredCapture {
  std::filesystem::path path;
  std::string file_name;
  CaptureIdentity identity;
};

struct PublicationState {
  // The remote set has been shifted and "image1.jpg" not stored since. The
  // worker clears it when it replaces the connection: a new connection may
  // find the set in any state, and shifting keeps the newest picture safe.
  bool rotated_without_store = false;
  // Stored on the server, still in the watched folder because the move failed.
  std::vector<StoredCapture> awaiting_archive;
  // Reads the watched folder again only when it may have changed.
  CaptureLister lister;
};

// One publication step. `settle`: the oldest capture is left for a later pass
// while it was modified less than this long ago (it may still be written).
// Every failure is silent and retried at the next pass.
asio::awaitable<void> publish_capture(ftp::Connection& connection, PublicationState& state,
                                      const PublicationPlaces& places, const MessageSender& ui_tx,
                                      std::size_t profile_number, std::chrono::milliseconds settle);

}  // namespace orbisk
