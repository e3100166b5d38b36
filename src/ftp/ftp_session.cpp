/*
 * Takes a connection through a fixed order, reach, TLS where asked for, then login, and hands it
 * over as a TransferSession. The first step to fail ends the coroutine with its stage and error
 * text, and the local connection goes with it, so callers never receive a half-opened session.
 */
#include "ftp/ftp_session.hpp"

#include <optional>
#include <utility>

#include "ftp/ftp_client.hpp"

namespace orbisk::ftp {

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    Destination destination, Login login, Timings timings, Resolve resolve, ServerQuirks quirks,
    SessionTrace trace) {
  using Stage = OpenFailure::Stage;
  std::optional<Connection> connection;
  if (destination.security == Security::implicit_tls) {
    auto connected = co_await Connection::connect_tls(destination.address, destination.server_name, timings,
                                                      std::move(resolve), trace);
    if (!connected) {
      // One call both connects and does the handshake here, so the error's securing flag decides
      // which of the two stages is reported.
      co_return unexpected(OpenFailure{connected.error().securing ? Stage::secure : Stage::reach,
                                       std::move(connected.error().error.text)});
    }
    connection.emplace(std::move(*connected));
  } else {
    auto connected = co_await Connection::connect(destination.address, timings, std::move(resolve), trace);
    if (!connected) co_return unexpected(OpenFailure{Stage::reach, std::move(connected.error().text)});
    connection.emplace(std::move(*connected));
  }
  if (quirks.one_command_at_a_time) connection->send_one_command_at_a_time();
  // This has to precede login, or the password would cross the network unencrypted; a failed
  // upgrade returns instead of carrying on in plain text.
  if (destination.security == Security::explicit_tls) {
    if (auto secured = co_await connection->secure(destination.server_name); !secured) {
      co_return unexpected(OpenFailure{Stage::secure, std::move(secured.error().text)});
    }
  }
  if (auto logged_in = co_await connection->login(std::move(login.user), std::move(login.password)); !logged_in) {
    co_return unexpected(OpenFailure{Stage::login, std::move(logged_in.error().text)});
  }
  co_return session_over(std::move(*connection));
}

std::unique_ptr<TransferSession> session_over(Connection connection) {
  return std::make_unique<Connection>(std::move(connection));
}

}  // namespace orbisk::ftp
