#include "ftp/ftp_opening.hpp"

#include <openssl/ssl.h>
#include <fmt/format.h>

#include <asio/error.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "ftp/ftp_command.hpp"
#include "ftp/peer_check.hpp"
#include "platform/trust_roots.hpp"
#include "transfer/tcp_connect.hpp"

namespace orbisk::ftp {
namespace {

using asio::awaitable;

Error no_usable_server_name() { return Error{"Secure error: no usable server name"}; }

// The TLS context of the connection: the system's trust roots, the peer
// verified, and every new session kept for the data connections.
Result make_tls_context(ControlConnection& control) {
  control.sessions = std::make_shared<SessionStore>();
  control.tls_context.emplace(asio::ssl::context::tls_client);
  // A verified peer, trusted by the system's rules; nothing here can accept
  // a certificate that fails.
  if (auto trust = platform::use_system_trust(control.tls_context->native_handle()); !trust) {
    return unexpected(Error{fmt::format("Secure error: {}", trust.error())});
  }
  std::error_code ec;
  control.tls_context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return unexpected(secure_error(ec, nullptr));
  keep_sessions_in(control.tls_context->native_handle(), *control.sessions);
  return Result{};
}

// The TLS handshake on the control connection, checking the server's
// certificate against `name` by the system's rules.
awaitable<Result> start_tls(ControlConnection& control, std::string name) {
  control.enter(DialogueState::securing);
  if (auto context = make_tls_context(control); !context) co_return context;
  control.server_name = without_brackets(std::move(name));
  control.tls = std::make_unique<TlsStream>(control.socket, *control.tls_context);
  expect_peer(control.tls->native_handle(), control.server_name);

  const auto ec = co_await within(deadline_after(control.timings.reply_limit),
                                  control.tls->async_handshake(asio::ssl::stream_base::client, as_values));
  if (ec) {
    auto error = secure_error(ec, control.tls->native_handle());
    control.mark_lost();
    control.tls.reset();  // never secured
    if (control.trace) control.record_event(fmt::format("TLS failed: {}", error.text));
    co_return unexpected(std::move(error));
  }
  if (control.trace) {
    control.record_event(fmt::format("TLS established ({}, {})", SSL_get_version(control.tls->native_handle()),
                                     SSL_get_cipher_name(control.tls->native_handle())));
  }
  co_return Result{};
}

// Data connections protected too: PBSZ and PROT, together (a refusal of
// either ends the attempt).
awaitable<Result> protect_data(ControlConnection& control) {
  control.enter(DialogueState::protecting_data);
  std::vector<GroupCommand> protection = {*group_command("PBSZ", "0"), *group_command("PROT", "P")};
  auto replies = co_await control.exchange_group(std::move(protection));
  if (!replies) co_return unexpected(std::move(replies.error()));
  for (const auto& protection_reply : *replies) {
    if (!protection_reply) {
      control.mark_lost();
      co_return unexpected(connection_error(asio::error::timed_out));
    }
    if (protection_reply->code != code::command_ok) co_return unexpected(invalid_response(*protection_reply));
  }
  control.enter(DialogueState::awaiting_login);
  co_return Result{};
}

// The welcome: 220, possibly after 120 "ready in a moment" replies, all
// within one reply limit.
awaitable<Result> read_welcome(ControlConnection& control) {
  control.enter(DialogueState::awaiting_welcome);
  const auto welcome_deadline = std::chrono::steady_clock::now() + control.timings.reply_limit;
  for (;;) {
    auto welcome = co_await control.exchange({}, welcome_deadline);
    if (!welcome) co_return unexpected(std::move(welcome.error()));
    if (welcome->code == code::service_ready) {
      control.enter(DialogueState::awaiting_login);
      co_return Result{};
    }
    if (welcome->code != code::service_ready_soon) co_return unexpected(invalid_response(*welcome));
  }
}

// The TCP connection, and where its data connections go.
awaitable<Result> connect_to(ControlConnection& control, const std::string& address, const Resolve& resolve) {
  const auto host_port = split_host_port(address);
  if (!host_port) co_return unexpected(invalid_address(address));
  if (auto connected = co_await connect_tcp(control.socket, host_port->host, host_port->port, address, resolve,
                                            control.timings.connect_limit);
      !connected) {
    co_return connected;
  }
  std::error_code ec;
  const auto remote = control.socket.remote_endpoint(ec);
  if (ec) co_return unexpected(connection_error(ec));
  control.peer = remote.address();
  control.extended_passive = control.peer.is_v6() && !control.peer.to_v6().is_v4_mapped();
  if (control.trace) control.record_event(fmt::format("connected to {} ({})", address, endpoint_text(remote)));
  co_return Result{};
}

}  // namespace

awaitable<Expected<void, OpeningFailure>> open_control(ControlConnection& control, std::string address,
                                                      const Resolve& resolve, std::optional<std::string> tls_name) {
  if (auto connected = co_await connect_to(control, address, resolve); !connected) {
    co_return unexpected(OpeningFailure{std::move(connected.error())});
  }
  if (tls_name) {
    if (!is_usable_server_name(*tls_name)) co_return unexpected(OpeningFailure{no_usable_server_name(), true});
    if (auto started = co_await start_tls(control, std::move(*tls_name)); !started) {
      co_return unexpected(OpeningFailure{std::move(started.error()), true});
    }
  }
  if (auto welcome = co_await read_welcome(control); !welcome) {
    co_return unexpected(OpeningFailure{std::move(welcome.error())});
  }
  if (control.tls) {
    if (auto protected_data = co_await protect_data(control); !protected_data) {
      co_return unexpected(OpeningFailure{std::move(protected_data.error()), true});
    }
  }
  co_return Expected<void, OpeningFailure>{};
}

awaitable<Result> secure_control(ControlConnection& control, std::string server_name) {
  if (control.is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
  if (control.tls) co_return Result{};
  if (!is_usable_server_name(server_name)) co_return unexpected(no_usable_server_name());

  // Sent alone: nothing may follow it before the handshake.
  control.enter(DialogueState::securing);
  auto reply = co_await control.exchange("AUTH TLS\r\n");
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code != code::security_exchange_done && reply->code != code::security_accepted_need_data) {
    co_return unexpected(invalid_response(*reply));
  }
  // Whatever came in clear behind the reply was never protected: a
  // man in the middle can place a forged reply there, to be read as if the
  // server had sent it over TLS. It is thrown away.
  control.reader = ReplyReader{};
  control.held_reply.reset();

  if (auto started = co_await start_tls(control, std::move(server_name)); !started) co_return started;
  co_return co_await protect_data(control);
}

awaitable<Result> log_in(ControlConnection& control, std::string user, std::string password) {
  auto user_line = command_line("USER", user);
  auto pass_line = command_line("PASS", password);
  if (!user_line || !pass_line) co_return unexpected(refused_argument());

  control.enter(DialogueState::logging_in);
  auto reply = co_await control.exchange(std::move(*user_line));
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code == code::need_password) {
    reply = co_await control.exchange(std::move(*pass_line));
    if (!reply) co_return unexpected(std::move(reply.error()));
  }
  if (reply->code != code::logged_in) co_return unexpected(invalid_response(*reply));

  // Binary transfers: RFC 959's default type is ASCII, and pure-ftpd,
  // ProFTPD and pyftpdlib then drop the CR bytes of a JPEG. A server that
  // refuses TYPE I keeps its default, so its reply decides nothing: it goes
  // out with the next command (the folder change, as a rule).
  control.deferred.push_back(*group_command("TYPE", "I"));
  control.enter(DialogueState::ready);
  co_return Result{};
}

}  // namespace orbisk::ftp
