#pragma once
// The status picture every server carries at its root: "Status.gif", taken
// from "Status/OnAir.gif" after each connection and from "Status/OffAir.gif"
// when a connected worker stops. The pictures are the user's own files, sent
// byte for byte.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <string>

#include "coordination/message_channel.hpp"
#include "upload/file_source.hpp"
#include "transfer/transfer.hpp"

namespace orbisk {

inline constexpr const char* on_air_picture = "OnAir.gif";
inline constexpr const char* off_air_picture = "OffAir.gif";

// What a worker remembers between its status pictures.
struct StatusPictureState {
  // The last attempt failed and the journal was told: the failures that
  // follow are not said again until one succeeds.
  bool failure_said = false;
};

// Where a profile's status picture is stored before it replaces
// "Status.gif" (one per profile: profiles may share a server's root).
std::string status_temporary_name(std::size_t profile_number);

// Reads `base_dir`/Status/`name` (through `files`, a piece at a time; a
// FIFO, a folder or a device counts as missing); when it cannot be read
// nothing at all happens (no request, no message). Otherwise the status
// folder (outcome accepted, so a refusal leaves the picture in the current
// folder), then the picture is stored under the temporary name and renamed
// over "Status.gif" (after a removal where the server will not rename over
// a file; stored directly where it will not rename at all), and
// "FTP{n}: Status mis à jour ({name})" is sent only once "Status.gif" holds
// it. A failed attempt removes the temporary. A picture the server would
// not take gets "FTP{n}: [ERREUR] Status non mis à jour ({reason})", in the
// client's words, once per run of failures (see StatusPictureState); a lost
// session or a stop says nothing here. Leaves the session in the status
// folder.
asio::awaitable<void> update_status(TransferSession& session, std::string name, const MessageSender& ui_tx,
                                    std::size_t profile_number, std::filesystem::path base_dir, FileAccess files,
                                    StatusPictureState& state);

}  // namespace orbisk
