#pragma once
// How a worker gets, keeps and gives up its session with the server, and
// what it tells the journal about it.
//
// Journal texts are the station's own and exact, spacing included. Lines
// come in two forms: the "secure" one (FTPS, explicit or implicit, and
// SFTP) and the plain FTP one, which differ in the space after "FTP{n}:":
//   attempt starts   "FTP{n}: [ACTION] Connexion {FTP|FTPS|SFTP} à {FtpAdress}..."
//   cannot connect   secure "FTP{n}: [ERREUR] Serveur inaccessible ({error})"
//   (or an address   plain  "FTP{n}:[ERREUR] Serveur inaccessible ({error})"
//   that cannot be used)
//   TLS/SSH fails    "FTP{n}: [ERREUR] Erreur TLS ({error})"
//   host key refused "FTP{n}: [ERREUR] Clé du serveur refusée ({error})"
//   login succeeds   secure "FTP{n}:[SUCCÈS] Connecté."   plain "FTP{n}: [SUCCÈS] Connecté."
//   login fails      secure "FTP{n}:[ERREUR] Login FTPS échoué."  plain "FTP{n}:[ERREUR] Login FTP échoué."
// Every other failure here is silent (a refused status picture is said by
// status_picture.hpp). Sends ignore their outcome: after an
// apply the old generation's receiver is gone and its lines are dropped.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "upload/file_source.hpp"
#include "transfer/name_lookup.hpp"
#include "protocols/session_opener.hpp"
#include "upload/status_picture.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"

namespace orbisk {

// The worker's session and the last moment the server answered a login or
// a keep-alive. Nothing else counts as activity: uploads, renames and folder
// changes do not keep the keep-alive quiet.
struct ConnectionSlot {
  std::unique_ptr<TransferSession> session;
  // What earlier sessions with this server showed (see ServerQuirks).
  ServerQuirks quirks;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // The journal text of the last attempt's failure; empty after a login, and
  // after an attempt a stop abandoned (which says nothing of the server).
  std::string failure_said;

  // Drops the session without a goodbye, keeping what it learnt of the server.
  void drop();
};

// True when the profile's lines take their secure form (see above).
bool uses_secure_lines(const FtpProfile& profile);

// "FTP{n}: [ERREUR] Serveur inaccessible ({error})", without the space after
// the colon in the plain lines (see the table above).
std::string unreachable_line(std::size_t n, bool secure_lines, const std::string& error);

// One connection attempt: the address read (see server_address.hpp), then
// connect, secure, log in, with one journal line at the start and one for
// the outcome. Fills the slot and sets last_activity only when the login
// succeeds; a failed attempt drops its connection without a goodbye. The
// context's quirks and profile number are the slot's and profile_number.
asio::awaitable<void> open_connection(ConnectionSlot& slot, const FtpProfile& profile, const MessageSender& ui_tx,
                                      std::size_t profile_number, Timings timings, SessionContext context = {});

// The same attempt, lines included, for a caller that must say in its own
// words why it failed: the stage and the client's text (an address that
// cannot be used fails at reaching the server). An attempt abandoned by a
// stop fails at reaching too, with no line said.
asio::awaitable<Expected<void, OpenFailure>> attempt_connection(ConnectionSlot& slot, const FtpProfile& profile,
                                                                const MessageSender& ui_tx,
                                                                std::size_t profile_number, Timings timings,
                                                                SessionContext context = {});

// The profile's remote_folder when it is not empty; any outcome is accepted.
asio::awaitable<void> enter_remote_folder(TransferSession& session, const std::string& remote_folder);

// Sends a keep-alive once the session has been idle for keep_alive_idle,
// and at once when the session is known lost (end of stream, reset, 421):
// a dead session is then replaced at the next pass instead of failing every
// pass until the idle time runs out. A failed keep-alive empties the slot,
// without a goodbye and without a journal line.
asio::awaitable<void> keep_alive(ConnectionSlot& slot, Timings timings);

// Leaving with a session: the off-air status picture, the goodbye (any
// outcome), then the slot is emptied.
asio::awaitable<void> close_connection(ConnectionSlot& slot, const MessageSender& ui_tx, std::size_t profile_number,
                                       std::filesystem::path base_dir, FileAccess files,
                                       StatusPictureState& status);

}  // namespace orbisk
