/*
 * Carries a worker's server session from connection attempt to goodbye, with the journal lines
 * that go with it. The ConnectionSlot is the state shared between the calls: an attempt fills it,
 * the keep-alive check refreshes or empties it, and closing empties it, while the quirks kept
 * there pass from one session to the next. Opening and keep-alive both read the coroutine's
 * cancellation state after a failure, so that a step cut by a stop is not held against the server.
 */
#include "upload/server_connection.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "transfer/server_address.hpp"
#include "protocols/session_opener.hpp"
#include "upload/status_picture.hpp"

namespace orbisk {
namespace {

void send_log(const MessageSender& ui_tx, std::string text) { (void)ui_tx.send(Log{std::move(text)}); }

// Whether the worker's stop has abandoned the step this runs in: what failed
// then failed because of it, and says nothing about the server.
bool abandoned(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The scheme of the address wins over explicit_tls: an SFTP address with the flag set is still
// announced as SFTP. An address that could not be parsed also gets a name, from the flag alone,
// because the attempt's first line goes out before the address is checked.
const char* protocol_name(const FtpProfile& profile, const Expected<ServerAddress, std::string>& address) {
  if (address && address->protocol == Protocol::sftp) return "SFTP";
  if (address && address->protocol == Protocol::ftps_implicit) return "FTPS";
  return parse_flag(profile.explicit_tls) ? "FTPS" : "FTP";
}

}  // namespace

std::string unreachable_line(std::size_t n, bool secure_lines, const std::string& error) {
  return secure_lines ? fmt::format("FTP{}: [ERREUR] Serveur inaccessible ({})", n, error)
                      : fmt::format("FTP{}:[ERREUR] Serveur inaccessible ({})", n, error);
}

namespace {

// Reaching the server is the one stage that breaks out of the switch, so it shares its wording
// with an address that cannot be parsed.
std::string failure_line(std::size_t n, bool secure_lines, const OpenFailure& failure) {
  switch (failure.stage) {
    case OpenFailure::Stage::reach:
      break;
    case OpenFailure::Stage::secure:
      return fmt::format("FTP{}: [ERREUR] Erreur TLS ({})", n, failure.text);
    case OpenFailure::Stage::host_key:
      return fmt::format("FTP{}: [ERREUR] Clé du serveur refusée ({})", n, failure.text);
    case OpenFailure::Stage::login:
      return secure_lines ? fmt::format("FTP{}:[ERREUR] Login FTPS échoué.", n)
                          : fmt::format("FTP{}:[ERREUR] Login FTP échoué.", n);
  }
  return unreachable_line(n, secure_lines, failure.text);
}

}  // namespace

void ConnectionSlot::drop() {
  // Returning early on an empty slot keeps the quirks saved by an earlier drop. With a session,
  // they must be copied before the reset destroys it.
  if (!session) return;
  quirks = session->quirks();
  session.reset();
}

// An address that does not parse, like a plain FTP one, is decided by explicit_tls, so even the
// line reporting a bad address has a definite form.
bool uses_secure_lines(const FtpProfile& profile) {
  auto address = parse_server_address(profile.address);
  if (address && address->protocol != Protocol::ftp) return true;
  return parse_flag(profile.explicit_tls);
}

asio::awaitable<Expected<void, OpenFailure>> attempt_connection(ConnectionSlot& slot, const FtpProfile& profile,
                                                                const MessageSender& ui_tx,
                                                                std::size_t profile_number, Timings timings,
                                                                SessionContext context) {
  const std::size_t n = profile_number;
  const auto address = parse_server_address(profile.address);
  const bool secure_lines = uses_secure_lines(profile);
  send_log(ui_tx, fmt::format("FTP{}: [ACTION] Connexion {} à {}...", n, protocol_name(profile, address),
                              profile.address));
  slot.failure_said.clear();
  if (!address) {
    slot.failure_said = unreachable_line(n, secure_lines, address.error());
    send_log(ui_tx, slot.failure_said);
    co_return unexpected(OpenFailure{OpenFailure::Stage::reach, address.error()});
  }
  context.quirks = slot.quirks;
  context.profile_number = n;
  auto opened = co_await open_transfer_session(*address, profile, timings, std::move(context));
  if (!opened) {
    // A stop silences only the journal and failure_said; the error is still returned to the caller
    // below.
    if (!abandoned(co_await asio::this_coro::cancellation_state)) {
      slot.failure_said = failure_line(n, secure_lines, opened.error());
      send_log(ui_tx, slot.failure_said);
    }
    co_return unexpected(std::move(opened.error()));
  }
  send_log(ui_tx, secure_lines ? fmt::format("FTP{}:[SUCCÈS] Connecté.", n) : fmt::format("FTP{}: [SUCCÈS] Connecté.", n));
  slot.session = std::move(*opened);
  slot.last_activity = std::chrono::steady_clock::now();
  co_return Expected<void, OpenFailure>{};
}

asio::awaitable<void> open_connection(ConnectionSlot& slot, const FtpProfile& profile, const MessageSender& ui_tx,
                                      std::size_t profile_number, Timings timings, SessionContext context) {
  (void)co_await attempt_connection(slot, profile, ui_tx, profile_number, timings, std::move(context));
}

asio::awaitable<void> enter_remote_folder(TransferSession& session, const std::string& remote_folder) {
  if (remote_folder.empty()) co_return;
  (void)co_await session.enter_folder(remote_folder);
}

asio::awaitable<void> keep_alive(ConnectionSlot& slot, Timings timings) {
  if (!slot.session) co_return;
  const bool idle = std::chrono::steady_clock::now() - slot.last_activity >= timings.keep_alive_idle;
  // A session idle for exactly keep_alive_idle is already due: with a limit of 60 s, a check at 59
  // s returns here and one at 60 s sends. A lost session goes on whatever its idle time, so that
  // the failed keep-alive below empties the slot.
  if (!idle && !slot.session->is_lost()) co_return;
  auto answered = co_await slot.session->keep_alive();
  // Abandoned by a stop: the session is kept for the off-air picture.
  if (!answered && abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (answered) {
    slot.last_activity = std::chrono::steady_clock::now();
  } else {
    slot.drop();
  }
}

asio::awaitable<void> close_connection(ConnectionSlot& slot, const MessageSender& ui_tx, std::size_t profile_number,
                                       std::filesystem::path base_dir, FileAccess files,
                                       StatusPictureState& status) {
  if (!slot.session) co_return;
  // The picture needs the session still open, so it comes before the goodbye. The drop comes last
  // and runs whatever the goodbye returned, saving the quirks.
  co_await update_status(*slot.session, off_air_picture, ui_tx, profile_number, base_dir, files, status);
  (void)co_await slot.session->close();
  slot.drop();
}

}  // namespace orbisk
