#include "upload/server_connection.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "upload/status_picture.hpp"

namespace orbisk {
namespace {

void send_log(const MessageSender& ui_tx, std::string text) { (void)ui_tx.send(Log{std::move(text)}); }

// Whether the worker's stop has abandoned the step this runs in: what failed
// then failed because of it, and says nothing about the server.
bool abandoned(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::string connect_address(std::string_view ftp_adress) {
  if (ftp_adress.find(':') != std::string_view::npos) return std::string(ftp_adress);
  return fmt::format("{}:21", ftp_adress);
}

std::string server_name(std::string_view ftp_adress) { return std::string(ftp_adress.substr(0, ftp_adress.find(':'))); }

asio::awaitable<void> open_connection(ConnectionSlot& slot, const FtpProfile& profile, bool secure,
                                      const MessageSender& ui_tx, std::size_t profile_number, Timings timings,
                                      Resolve resolve) {
  const std::size_t n = profile_number;
  send_log(ui_tx, fmt::format("FTP{}: [ACTION] Connexion {} à {}...", n, secure ? "FTPS" : "FTP", profile.FtpAdress));

  auto connected = co_await ftp::Connection::connect(connect_address(profile.FtpAdress), timings, std::move(resolve));
  if (!connected && abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (!connected) {
    send_log(ui_tx, secure ? fmt::format("FTP{}: [ERREUR] Serveur inaccessible ({})", n, connected.error().text)
                           : fmt::format("FTP{}:[ERREUR] Serveur inaccessible ({})", n, connected.error().text));
    co_return;
  }
  // Leaving this function without storing `connection` in the slot drops it
  // without QUIT, as a failed attempt must.
  ftp::Connection connection = std::move(connected).value();
  if (slot.one_command_at_a_time) connection.send_one_command_at_a_time();

  if (secure) {
    auto secured = co_await connection.secure(server_name(profile.FtpAdress));
    if (!secured && abandoned(co_await asio::this_coro::cancellation_state)) co_return;
    if (!secured) {
      send_log(ui_tx, fmt::format("FTP{}: [ERREUR] Erreur TLS ({})", n, secured.error().text));
      co_return;
    }
  }

  auto logged_in = co_await connection.login(profile.FtpUser, profile.FtpPassw);
  if (!logged_in && abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (!logged_in) {
    send_log(ui_tx, secure ? fmt::format("FTP{}:[ERREUR] Login FTPS échoué.", n)
                           : fmt::format("FTP{}:[ERREUR] Login FTP échoué.", n));
    co_return;
  }
  send_log(ui_tx, secure ? fmt::format("FTP{}:[SUCCÈS] Connecté.", n) : fmt::format("FTP{}: [SUCCÈS] Connecté.", n));
  slot.connection.emplace(std::move(connection));
  slot.last_activity = std::chrono::steady_clock::now();
}

asio::awaitable<void> enter_remote_folder(ftp::Connection& connection, const std::string& remote_folder) {
  if (remote_folder.empty()) co_return;
  (void)co_await connection.change_directory(remote_folder);
}

asio::awaitable<void> keep_alive(ConnectionSlot& slot, Timings timings) {
  if (!slot.connection) co_return;
  const bool idle = std::chrono::steady_clock::now() - slot.last_activity >= timings.keep_alive_idle;
  if (!idle && !slot.connection->is_lost()) co_return;
  auto answered = co_await slot.connection->noop();
  // Abandoned by a stop: the connection is kept for the off-air picture.
  if (!answered && abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (answered) {
    slot.last_activity = std::chrono::steady_clock::now();
  } else {
    slot.one_command_at_a_time = slot.one_command_at_a_time || slot.connection->sends_one_command_at_a_time();
    slot.connection.reset();
  }
}

asio::awaitable<void> close_connection(ConnectionSlot& slot, const MessageSender& ui_tx, std::size_t profile_number,
                                       std::filesystem::path base_dir, FileAccess files) {
  if (!slot.connection) co_return;
  co_await update_status(*slot.connection, off_air_picture, ui_tx, profile_number, base_dir, files);
  (void)co_await slot.connection->quit();
  slot.connection.reset();
}

}  // namespace orbisk
