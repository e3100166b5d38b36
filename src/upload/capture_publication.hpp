#pragma once
// Publishing captures: once per pass, the oldest JPEG of the watched folder
// becomes "image1.jpg" of the server's rolling set (see remote_set.hpp: a
// temporary store, then the shift, then a rename, so the set never shows a
// broken picture and never loses one), is copied to "LastImage/Ftp{n}.jpg"
// (then ImageUpdated), and is moved into the archive folder under
// "%Y%m%d_%H%M%S_{name}" (then "FTP{n}: [SUCCÈS] {name} envoyé."); then,
// where the profile has one, its gallery follows (gallery_publication.hpp).
//
// The watched folder is the queue and a capture leaves it only by that move,
// after it has become "image1.jpg", so nothing is ever lost. A capture that
// was published but could not be archived is not published again: only its
// move is retried, and its "envoyé" line is sent when the move succeeds. The
// captures behind it keep being published.
//
// A publication that fails stays queued and is tried again at every pass;
// the journal hears of it once, in red, "FTP{n}: [ERREUR] {name} non envoyé
// ({reason})" with the server's or the system's words, and again only for
// another capture or another reason. Failures that a lost session or a stop
// explain are left to the connection's own lines. A capture that does not
// begin like a JPEG is never sent: it is moved, under its own name (or a
// numbered one where that is taken), into "Refusées" in the archive folder,
// with "FTP{n}: [ERREUR] {name} non envoyé (pas une image JPEG)"; one that
// cannot be moved stays where it is, passed over, and is said once too. So
// is a capture the profile's screening holds back (capture_screening.hpp),
// with "FTP{n}: [ACTION] {name} écartée ({p} % des lignes vides)" or
// "… ({p} % de bruit)".

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/profile_health.hpp"
#include "upload/capture_queue.hpp"
#include "upload/capture_screening.hpp"
#include "upload/file_source.hpp"
#include "config/orbisk_file.hpp"
#include "transfer/transfer.hpp"
#include "upload/gallery_publication.hpp"
#include "upload/remote_set.hpp"
#include "web/picture_digest.hpp"

namespace orbisk {

// The local places one profile publishes from and to.
struct PublicationPlaces {
  std::filesystem::path watched;       // empty: no watched folder, nothing is ever published
  std::filesystem::path archive;       // where published captures are moved
  std::filesystem::path refused;       // where captures that are not pictures, or held back, are put aside
  std::filesystem::path last_picture;  // the copy the images tab shows
  std::optional<GallerySite> gallery;  // none: the profile has no gallery
  ScreeningRules screening;            // off unless the profile's settings ask
};

// watched_folder, name and LastImage/Ftp{n}.jpg resolved against `base_dir`
// (the working directory when empty); absolute folders are kept as they are.
// The gallery's when `site` turns it on (see gallery_publication.hpp).
PublicationPlaces publication_places(const FtpProfile& profile, std::size_t profile_number,
                                     const std::filesystem::path& base_dir, const ProfileSettings& site = {});

// One move into the archive, shared by the thread that makes it and the
// publication that waits for it. The move takes effect only if its caller
// still waits at that moment (begin(), under the lock give_up() takes): a
// move given up never happens behind the worker's back, and one that had
// begun when its caller stopped waiting is followed to its end at the next
// passes, so its capture is not published twice and its "envoyé" line is
// still said.
class ArchiveMove {
 public:
  enum class State { waiting, moving, moved, failed, given_up };
  // The thread's side, right before the move takes effect: false once
  // given up (the move must not happen).
  bool begin();
  void end(bool moved);
  // The caller's side, when it stops waiting: true when the move will never
  // happen, false when it is under way or over (its outcome is in state()).
  bool give_up();
  State state() const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::waiting;
};

struct StoredCapture {
  std::filesystem::path path;
  std::string file_name;
  CaptureIdentity identity;
  // A move that was under way when its wait was given up: its outcome is
  // still to come, and nothing else is done with the capture until then.
  std::shared_ptr<ArchiveMove> late_move;
};

// The last publication failure the journal was told of.
struct SaidFailure {
  CaptureIdentity capture;
  std::string reason;
};

struct PublicationState {
  // Stored on the server, still in the watched folder because the move failed.
  std::vector<StoredCapture> awaiting_archive;
  // Not pictures, and they could not be put aside: left in the watched
  // folder, never sent, passed over while they stay as they are.
  std::vector<CaptureIdentity> refused_in_place;
  // Captures the screening found fit, not judged again while they stay.
  ScreeningMemo screening;
  // So that a failure repeated at every pass is said once; a publication
  // clears it.
  std::optional<SaidFailure> said_failure;
  // Reads the watched folder again only when it may have changed. Shared
  // with a listing that may still run on a blocking thread after its time
  // limit; a fresh one then takes its place.
  std::shared_ptr<CaptureLister> lister = std::make_shared<CaptureLister>();
  // What the worker knows of the server's set; the worker forgets what is
  // known of the set (not the distrust) with each new connection.
  RemoteSetKnowledge remote;
  // Set by the worker when the site is checked: each publication's bytes
  // are then fingerprinted as they go out, and the fingerprint of the last
  // one that became "image1.jpg" waits here for the worker to take.
  bool take_digest = false;
  std::optional<web::PictureDigest> published;
  GalleryState gallery;
  // What the last step found, for the worker's health. The journal text of
  // its failure, said or not (a failure said once still fails each pass
  // it comes back); the captures still to publish, as listed (none when the
  // folder could not be listed); the newest publication.
  std::optional<std::string> pass_failure;
  std::optional<std::size_t> waiting;
  std::optional<PublicationNews> last_published;
};

// A new session: what this worker learnt of the server's folder may have
// changed while it was away (what it learnt of the server itself stays).
void forget_remote_folder(PublicationState& state);

// One publication step. `settle`: the oldest capture is left for a later pass
// while it was modified less than this long ago (it may still be written).
// Every file system call goes through `files` (see BlockingWork), and the
// capture is streamed from its file, never read whole into memory. A
// capture that changed while it went out (another size, modification time
// or file at its name) is not published: the next pass sends it again, and
// nothing is said. Every failure is retried at the next pass, and said as
// the header tells.
asio::awaitable<void> publish_capture(TransferSession& session, PublicationState& state,
                                      const PublicationPlaces& places, const MessageSender& ui_tx,
                                      std::size_t profile_number, std::chrono::milliseconds settle,
                                      FileAccess files);

}  // namespace orbisk
