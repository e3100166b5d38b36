#pragma once
// The rolling set of remote pictures, "image1.jpg" (newest) to "image30.jpg"
// (oldest), and how a capture enters it so that a station's web page never
// shows a broken picture and no picture is lost, whatever fails and when:
//
//  1. the capture is stored under a temporary name that no web page takes
//     for a picture; a failed or cut store leaves the set untouched (the
//     temporary is removed, or overwritten by the next attempt);
//  2. "image1.jpg" is made free: the presence of every name is asked
//     together (with the temporary store, where the protocol allows), then
//     the pictures below the lowest free number move up by one, from the top
//     down, so that nothing is moved onto a name in use; only in a full set
//     is "image30.jpg" dropped, removed before anything moves. The removal
//     and the renames go out as one group: on a server that will not rename
//     over a file a refusal turns every rename after it into a refusal, and
//     a cut connection stops the server at a prefix, so nothing is
//     overwritten either way. A shift cut short leaves a gap where it
//     stopped, and the next attempt finishes that shift instead of starting
//     another, so no second picture is dropped for the same capture;
//  3. the temporary is renamed "image1.jpg" once the shift's outcomes show
//     it free: one more round trip, so a refused shift can never have the
//     newest picture overwritten.
//
// What a group cannot guard against: a server that renames over a file and
// refuses one rename in the middle of the shift while it accepts the next (a
// per-file permission, say) has the picture above the refused one
// overwritten. Sent one at a time the shift would stop there; sent together
// the next rename is already on its way, and nothing can undo it.
//
// A name whose presence the server cannot tell counts as present, and a
// refused rename of such a name as absent: with a server that cannot tell
// (FTP without SIZE) the set shifts as a plain rotation would.
//
// Presence answers are checked against what the worker itself knows: the
// names its own publications on this session filled. A server that calls one
// of them absent (it refuses FTP's SIZE for a reason of its own, a
// permission or a policy, with the same 550 as a missing file) would
// otherwise have the newest picture overwritten at every publication; its
// answers are not believed any more, for the rest of the worker's life, and
// the set shifts as a plain rotation.
//
// The capture may change while it goes out (the receiving program saves it
// again, or takes it away). Its identity is checked once it is stored,
// before anything moves: a changed capture is not published, its temporary
// goes, and the next pass publishes what the file holds then.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transfer/transfer.hpp"

namespace orbisk {

inline constexpr int remote_set_size = 30;

// "image{k}.jpg".
std::string remote_picture_name(int k);

// Where a profile's capture is stored before it becomes "image1.jpg", in the
// remote folder; one per profile, as profiles may share a folder.
std::string capture_temporary_name(std::size_t profile_number);

// What must move so that "image1.jpg" is free.
struct ShiftPlan {
  bool drop_oldest = false;  // the set is full: "image30.jpg" is replaced
  // Lowest free number once the oldest is dropped: the pictures numbered
  // below it move up by one, from first_free - 1 down to 1. 1: nothing moves.
  int first_free = 1;
};

// `presence[k - 1]` is the presence of "image{k}.jpg", for k from 1 to
// remote_set_size; a shorter span counts its missing names as unknown.
ShiftPlan plan_shift(std::span<const Presence> presence);

// The changes of the shift the plan says, as one group: the removal of
// "image30.jpg" when the set is full, then the renames from first_free - 1
// down to 1. Empty when nothing has to move.
std::vector<FolderChange> shift_changes(const ShiftPlan& plan);

// What a worker knows of its server's set, across passes.
struct RemoteSetKnowledge {
  // "image1.jpg" to "image{known_present}.jpg" are on the server: this
  // session's own publications put them there. Back to 0 with each new
  // session, as something else may have changed the set meanwhile.
  int known_present = 0;
  // False once the server's presence answers have contradicted
  // known_present: every name then counts as unknown.
  bool presence_trusted = true;
};

// Whether the bytes just stored are still what the capture holds.
using StillIntact = std::function<asio::awaitable<bool>()>;

// Why the bytes did not become "image1.jpg".
struct PublicationFailure {
  // The capture changed while it went out: nothing failed, and the next
  // pass sends what it holds then.
  bool capture_changed = false;
  // Otherwise the client's words for the request that failed, or the rename
  // the server refused (a refusal carries no words of its own here).
  std::string reason;
};

// The shift that was carried out to free "image1.jpg", once the bytes are
// there: what a record of the set must do to stay in step with it. A set
// whose presence answers are not believed shifts as a plain rotation
// ({drop_oldest, remote_set_size}).
using PublicationResult = Expected<ShiftPlan, PublicationFailure>;

// Steps 1 to 3 above. Success once the bytes are "image1.jpg".
// `still_intact` (none: bytes that cannot change) is asked once the bytes
// are stored, before the shift.
asio::awaitable<PublicationResult> publish_to_remote_set(TransferSession& session, ByteSource& bytes,
                                                         std::size_t profile_number, RemoteSetKnowledge& knowledge,
                                                         const StillIntact& still_intact = {});

}  // namespace orbisk
