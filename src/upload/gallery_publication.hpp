#pragma once
// A profile's gallery (Galerie in Orbisk.xml): beside the rolling set, the
// remote folder also holds "index.html", a page that shows the set (see
// gallery/gallery_page.hpp), and "orbisk.json", what is known of each
// picture (gallery/gallery_record.hpp). After each publication, once the
// capture is "image1.jpg" and archived (so the newest picture is never held
// up by its gallery):
//
//  1. the record, which followed the shift the set made and took the capture
//     as number 1 the moment it became "image1.jpg" (record_publication), is
//     saved in the station folder ("Galerie/Ftp{n}.json",
//     replaced in one step, through the worker's file access), so that what
//     it knows of the older pictures survives a restart;
//  2. "orbisk.json" is stored (aside, then renamed over the old one, so the
//     page never reads half a file);
//  3. "index.html" is stored the same way when this session finds it absent
//     (asked once per session) or when the page's version differs from the
//     one last stored; otherwise it is left alone.
//
// The station's coming and going is said there too (update_gallery_air).
// Nothing else on the server is read or written. A failure here never
// undoes the publication: "FTP{n}: [ERREUR] Galerie non mise à jour
// ({reason})" is said once per run of failures, nothing when it works, and
// nothing for a lost session or a stop (the connection has lines of its own).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "gallery/gallery_page.hpp"
#include "gallery/gallery_record.hpp"
#include "transfer/transfer.hpp"
#include "upload/capture_queue.hpp"
#include "upload/file_source.hpp"
#include "upload/remote_set.hpp"

namespace orbisk {

inline constexpr const char* gallery_page_name = "index.html";
inline constexpr const char* gallery_data_name = "orbisk.json";

// What one profile's gallery is made of.
struct GallerySite {
  std::filesystem::path record_file;  // base_dir/Galerie/Ftp{n}.json
  gallery::PageFacts page;
};

// The site of a profile whose gallery is on; none otherwise.
std::optional<GallerySite> gallery_site(const FtpProfile& profile, const ProfileSettings& settings,
                                        std::size_t profile_number, const std::filesystem::path& base_dir);

// Where a gallery file is stored before it replaces the one in place.
std::string gallery_temporary_name(std::size_t profile_number);

// What a worker keeps of its gallery between publications.
struct GalleryState {
  // Read from the station folder at the first pass (read_gallery_record); a
  // record that is missing or cannot be read starts empty.
  std::optional<gallery::GalleryRecord> record;
  // This session has made sure of "index.html", and has said the station
  // is on air; forgotten with each new session, as the folder may have
  // changed meanwhile.
  bool page_in_place = false;
  bool on_air_said = false;
  // The last update failed and the journal was told.
  bool failure_said = false;
};

// Reads the record from the station folder unless it is read already.
asio::awaitable<void> read_gallery_record(GalleryState& state, const GallerySite& site, FileAccess files);

// Step 1's record, in memory, the moment `capture` has become "image1.jpg"
// by `plan`: nothing can come between the set's shift and the record's
// (a stop that abandons what follows still leaves them in step).
void record_publication(GalleryState& state, const GallerySite& site, const ShiftPlan& plan,
                        const Capture& capture);

// The rest of steps 1 to 3, once the capture is archived.
asio::awaitable<void> update_gallery(TransferSession& session, GalleryState& state, const GallerySite& site,
                                     const MessageSender& ui_tx, std::size_t profile_number, FileAccess files);

// Whether the station is on air, as orbisk.json tells the page: true from
// the first pass of a session (the on-air picture is up), false when the
// worker leaves, before the off-air picture (the session is still in the
// set's folder then). Stored only where the record says otherwise, and not
// before the gallery's first publication.
asio::awaitable<void> update_gallery_air(TransferSession& session, GalleryState& state, const GallerySite& site,
                                         bool on_air, const MessageSender& ui_tx, std::size_t profile_number,
                                         FileAccess files);

}  // namespace orbisk
