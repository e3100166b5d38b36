#pragma once
// How a worker gets, keeps and gives up its control connection, and what it
// tells the journal about it.
//
// Journal texts are the station's own and exact, spacing included; the two
// modes differ in the space after "FTP{n}:" on some lines:
//   attempt starts     "FTP{n}: [ACTION] Connexion {FTP|FTPS} à {FtpAdress}..."
//   connect fails      FTPS "FTP{n}: [ERREUR] Serveur inaccessible ({error})"
//                      FTP  "FTP{n}:[ERREUR] Serveur inaccessible ({error})"
//   TLS fails          FTPS "FTP{n}: [ERREUR] Erreur TLS ({error})"
//   login succeeds     FTPS "FTP{n}:[SUCCÈS] Connecté."   FTP "FTP{n}: [SUCCÈS] Connecté."
//   login fails        FTPS "FTP{n}:[ERREUR] Login FTPS échoué."  FTP "FTP{n}:[ERREUR] Login FTP échoué."
// Every other failure here is silent. Sends ignore their outcome: after an
// apply the old generation's receiver is gone and its lines are dropped.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "upload/file_source.hpp"
#include "upload/ftp_client.hpp"
#include "upload/timings.hpp"

namespace orbisk {

// The worker's connection slot and the last moment the server answered a
// login or a NOOP. Nothing else counts as activity: uploads, renames and
// folder changes do not keep the keep-alive quiet.
struct ConnectionSlot {
  std::optional<ftp::Connection> connection;
  // The server lost commands sent together on an earlier connection: every
  // later connection sends one command at a time.
  bool one_command_at_a_time = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// FtpAdress as typed when it holds a colon anywhere, else with ":21" added.
std::string connect_address(std::string_view ftp_adress);
// The name the server's certificate must match: FtpAdress up to its first colon.
std::string server_name(std::string_view ftp_adress);

// One connection attempt: connect, secure when `secure`, log in, with one
// journal line at the start and one for the outcome. Fills the slot and sets
// last_activity only when the login succeeds; a failed attempt drops its
// connection without QUIT.
asio::awaitable<void> open_connection(ConnectionSlot& slot, const FtpProfile& profile, bool secure,
                                      const MessageSender& ui_tx, std::size_t profile_number, Timings timings,
                                      Resolve resolve = {});

// CWD to FtpDossier when it is not empty; any outcome is accepted.
asio::awaitable<void> enter_remote_folder(ftp::Connection& connection, const std::string& remote_folder);

// Sends a NOOP once the connection has been idle for keep_alive_idle, and at
// once when the client has seen the control connection end (end of stream,
// reset, 421): a dead connection is then replaced at the next pass instead
// of failing every pass until the idle time runs out. A failed NOOP empties
// the slot, without QUIT and without a journal line.
asio::awaitable<void> keep_alive(ConnectionSlot& slot, Timings timings);

// Leaving with a connection: the off-air status picture, QUIT (any outcome),
// then the slot is emptied.
asio::awaitable<void> close_connection(ConnectionSlot& slot, const MessageSender& ui_tx, std::size_t profile_number,
                                       std::filesystem::path base_dir, FileAccess files);

}  // namespace orbisk
