#include "ftp/ftp_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/deadline.hpp"
#include "ftp/ftp_command.hpp"
#include "ftp/ftp_operations.hpp"
#include "ftp/ftp_transfer.hpp"
#include "ftp/peer_check.hpp"

namespace orbisk::ftp {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// How long a data connection may take to end after the server has already
// confirmed the transfer; past it the connection is simply closed.
constexpr std::chrono::milliseconds completion_grace{1'000};

// How long a store waits for the server's 125/150 before it sends the bytes
// all the same.
constexpr std::chrono::milliseconds preliminary_reply_wait{2'000};

bool is_transfer_completion(int reply_code) {
  return reply_code == code::closing_data || reply_code == code::file_action_ok;
}

// A completion is a success only when every byte went out.
Result verdict(const Reply& final_reply, const Transfer& transfer) {
  if (!is_transfer_completion(final_reply.code)) return unexpected(invalid_response(final_reply));
  if (transfer.failure) return unexpected(*transfer.failure);
  if (!transfer.all_sent) return unexpected(invalid_response(final_reply));
  return Result{};
}

// One store on `control`: its state, its data connection once there is one,
// and each state's step.
class Store {
 public:
  Store(ControlConnection& control, ByteSource& source) : control_(control), source_(source) {}

  // The one transition function: every change of state goes through here,
  // and the trace is told of it (with the reason of a failure).
  void enter(StoreState next, std::string_view reason = {}) {
    if (control_.trace) {
      control_.record_event(reason.empty()
                                ? fmt::format("store: {} -> {}", state_name(state_), state_name(next))
                                : fmt::format("store: {} -> {} ({})", state_name(state_), state_name(next), reason));
    }
    state_ = next;
  }

  // What the store ended with, through its last transition.
  Result end(Result outcome) {
    if (outcome) {
      enter(StoreState::done);
    } else {
      enter(StoreState::failed, outcome.error().text);
    }
    return outcome;
  }

  awaitable<Result> through(Reply passive, std::string stor_line);

 private:
  awaitable<Expected<std::uint16_t, Error>> data_port(Reply passive);
  awaitable<Result> open_data_connection(std::uint16_t port);
  awaitable<Result> send_stor(std::string stor_line);
  awaitable<Result> await_go_ahead();
  awaitable<Expected<std::optional<Reply>, Error>> watch_transfer();
  awaitable<Result> finish_early(Reply final_reply);
  awaitable<Result> await_completion();

  ControlConnection& control_;
  ByteSource& source_;
  StoreState state_ = StoreState::idle;
  std::shared_ptr<Transfer> transfer_;  // from data connecting on
};

// The store once PASV (or EPSV) has been answered: the data connection, STOR
// (sent only once the data connection's address is known and open), the
// server's go-ahead, the bytes, and the server's verdict.
awaitable<Result> Store::through(Reply passive, std::string stor_line) {
  const auto port = co_await data_port(std::move(passive));
  if (!port) co_return end(unexpected(std::move(port.error())));
  enter(StoreState::data_connecting);
  if (auto opened = co_await open_data_connection(*port); !opened) co_return end(std::move(opened));
  enter(StoreState::sending_stor);
  if (auto sent = co_await send_stor(std::move(stor_line)); !sent) co_return end(std::move(sent));
  enter(StoreState::awaiting_go_ahead);
  if (auto go_ahead = co_await await_go_ahead(); !go_ahead) co_return end(std::move(go_ahead));

  enter(StoreState::sending);
  asio::co_spawn(control_.executor, run_transfer(transfer_, control_.timings.data_idle_limit), asio::detached);
  auto early = co_await watch_transfer();
  if (!early) co_return end(unexpected(std::move(early.error())));
  if (*early && !transfer_->done) {
    enter(StoreState::closing_data);
    co_return end(co_await finish_early(std::move(**early)));
  }
  if (*early) co_return end(verdict(**early, *transfer_));
  enter(StoreState::awaiting_completion);
  co_return end(co_await await_completion());
}

// The port of the passive reply to passive_command(). A server that does not
// know EPSV (500, 501, 502) is asked with PASV, then and for the rest of the
// connection; any other refusal is the store's.
awaitable<Expected<std::uint16_t, Error>> Store::data_port(Reply passive) {
  if (control_.extended_passive) {
    const bool unknown = passive.code == code::syntax_error || passive.code == code::syntax_error_in_arguments ||
                         passive.code == code::not_implemented;
    if (!unknown) {
      if (passive.code != code::entering_extended_passive) co_return unexpected(invalid_response(passive));
      const auto port = extended_passive_port(passive.text);
      if (!port) co_return unexpected(invalid_syntax());
      co_return *port;
    }
    control_.extended_passive = false;
    auto asked_again = co_await control_.exchange_command(control_.passive_command());
    if (!asked_again) co_return unexpected(std::move(asked_again.error()));
    passive = std::move(*asked_again);
  }
  if (passive.code != code::entering_passive) co_return unexpected(invalid_response(passive));
  // The port only: the address in the reply is not followed (see ftp_client.hpp).
  const auto port = passive_port(passive.text);
  if (!port) co_return unexpected(invalid_syntax());
  co_return *port;
}

// The data connection to the control connection's peer at the passive port,
// protected like the control connection (the handshake itself waits for
// STOR, see ftp_transfer.hpp).
awaitable<Result> Store::open_data_connection(std::uint16_t port) {
  auto transfer = std::make_shared<Transfer>(control_.executor, source_);
  const tcp::endpoint data_peer(control_.peer, port);
  const auto ec = co_await within(deadline_after(control_.timings.connect_limit),
                                  transfer->socket.async_connect(data_peer, as_values));
  if (ec) {
    if (control_.trace) {
      control_.record_event(fmt::format("data connection to {} failed: {}", endpoint_text(data_peer), ec.message()));
    }
    transfer->abort();
    co_return unexpected(connection_error(ec));
  }
  if (control_.trace) {
    control_.record_event(fmt::format("data connection to {} opened ({})", endpoint_text(data_peer),
                                      control_.tls ? "TLS" : "plain"));
    transfer->trace = control_.trace;
  }
  std::error_code ignored;
  transfer->socket.set_option(tcp::no_delay(true), ignored);
  if (control_.tls) {
    transfer->tls = std::make_unique<TlsStream>(transfer->socket, *control_.tls_context);
    expect_peer(transfer->tls->native_handle(), control_.server_name);
    control_.sessions->offer_to(transfer->tls->native_handle());
    transfer->ended_badly = [sessions = control_.sessions](const SSL* ssl) { sessions->forget_from(ssl); };
  }
  transfer_ = std::move(transfer);
  co_return Result{};
}

awaitable<Result> Store::send_stor(std::string stor_line) {
  if (const auto ec = co_await within(deadline_after(control_.timings.reply_limit),
                                      control_.write_all(std::move(stor_line)))) {
    transfer_->abort();
    control_.mark_lost();
    co_return unexpected(connection_error(ec));
  }
  co_return Result{};
}

// The server's first answer to STOR says whether it will take the data:
// 125/150, or a refusal (550, 425, 522...) that leaves nothing to send.
// Bytes are held back until then, as a server may still be setting up the
// data connection; a few servers answer nothing until the data connection
// is closed, so after a short wait the bytes go out anyway.
awaitable<Result> Store::await_go_ahead() {
  auto first = co_await before(deadline_after(std::min(preliminary_reply_wait, control_.timings.reply_limit)),
                               control_.read_reply_unbounded());
  if (stopped(co_await asio::this_coro::cancellation_state)) {
    // Stopped before any byte went out: the reset tells the server the
    // transfer failed, and STOR's final reply stays due for recover().
    transfer_->reset();
    co_return unexpected(connection_error(asio::error::operation_aborted));
  }
  if (!first) co_return Result{};  // silent so far: the bytes go out anyway
  auto settled = control_.settle(std::move(*first));
  if (!settled) {
    transfer_->abort();
    co_return unexpected(std::move(settled.error()));
  }
  if (!settled->is_preliminary()) {
    // A refusal; even a completion here cannot be one, as no byte was sent.
    transfer_->abort();
    co_return unexpected(invalid_response(*settled));
  }
  co_return Result{};
}

// While the bytes go out, the control connection is watched: the final
// reply when it comes before the transfer has ended (a refusal, or a
// completion the server sent once it had every byte), nothing when the
// transfer ended first.
awaitable<Expected<std::optional<Reply>, Error>> Store::watch_transfer() {
  while (!transfer_->done) {
    auto first = co_await (control_.read_reply_unbounded() || until_ended(transfer_));
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      // Abandoned in the middle: the reset makes the server fail the
      // transfer (the temporary name keeps whatever it got away from the
      // set), and STOR's final reply stays due for recover().
      transfer_->reset();
      co_await until_ended(transfer_);
      co_return unexpected(connection_error(asio::error::operation_aborted));
    }
    if (first.index() == 1) break;
    auto settled = control_.settle(std::get<0>(std::move(first)));
    if (!settled) {
      transfer_->abort();
      co_await until_ended(transfer_);
      co_return unexpected(std::move(settled.error()));
    }
    if (!settled->is_preliminary()) co_return std::optional<Reply>(std::move(*settled));
  }
  co_return std::optional<Reply>{};
}

// The final reply came while the data connection was still open. A
// completion with every byte out is a success once the data connection has
// ended: servers close it before they send 226, so its end (and a session
// ticket still unread in front of it, which the next store needs) is
// already here, and the drain is given a moment to read it.
awaitable<Result> Store::finish_early(Reply final_reply) {
  const bool complete = is_transfer_completion(final_reply.code) && transfer_->all_sent;
  if (complete) {
    (void)co_await ended_before(
        deadline_after(std::min<std::chrono::milliseconds>(completion_grace, control_.timings.data_idle_limit)),
        until_ended(transfer_));
  }
  transfer_->abort();
  co_await until_ended(transfer_);
  if (complete) co_return Result{};
  co_return verdict(final_reply, *transfer_);
}

// The transfer has ended without a final reply yet: it is due within one
// reply limit, however many preliminary replies come first.
awaitable<Result> Store::await_completion() {
  const auto completion_deadline = std::chrono::steady_clock::now() + control_.timings.reply_limit;
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(connection_error(asio::error::operation_aborted));  // the reply stays due
    }
    auto reply = co_await control_.exchange({}, completion_deadline);
    if (!reply) {
      if (transfer_->failure) co_return unexpected(std::move(*transfer_->failure));
      co_return unexpected(std::move(reply.error()));
    }
    if (!reply->is_preliminary()) co_return verdict(*reply, *transfer_);
  }
}

}  // namespace

std::string_view state_name(StoreState state) {
  switch (state) {
    case StoreState::idle: return "idle";
    case StoreState::passive_requested: return "passive requested";
    case StoreState::data_connecting: return "data connecting";
    case StoreState::sending_stor: return "sending STOR";
    case StoreState::awaiting_go_ahead: return "awaiting go-ahead";
    case StoreState::sending: return "sending";
    case StoreState::closing_data: return "closing data connection";
    case StoreState::awaiting_completion: return "awaiting completion";
    case StoreState::done: return "done";
    case StoreState::failed: return "failed";
  }
  return "unknown";
}

awaitable<Result> store_file(ControlConnection& control, std::string name, ByteSource& source) {
  auto stor_line = command_line("STOR", name);
  if (!stor_line) co_return unexpected(refused_argument());
  Store store(control, source);
  store.enter(StoreState::passive_requested);
  auto passive = co_await control.exchange_command(control.passive_command());
  if (!passive) co_return store.end(unexpected(std::move(passive.error())));
  co_return co_await store.through(std::move(*passive), std::move(*stor_line));
}

awaitable<Result> probe_and_store_file(ControlConnection& control, std::vector<std::string> probed,
                                       std::string name, ByteSource& source, std::vector<Presence>& presence) {
  auto stor_line = command_line("STOR", name);
  if (!stor_line) co_return unexpected(refused_argument());
  auto flight = size_commands(probed);
  if (!flight) co_return unexpected(refused_argument());
  // PASV (or EPSV) last: its reply is the one the transfer waits for.
  flight->push_back(control.passive_command());
  Store store(control, source);
  store.enter(StoreState::passive_requested);
  auto replies = co_await control.exchange_group(std::move(*flight));
  if (!replies) co_return store.end(unexpected(std::move(replies.error())));
  presence.clear();
  for (std::size_t i = 0; i < probed.size(); ++i) presence.push_back(presence_of((*replies)[i]));
  auto& passive = replies->back();
  // Out of step and left unknown: the dialogue is back in step, but there is
  // no passive port to use.
  if (!passive) co_return store.end(unexpected(connection_error(asio::error::timed_out)));
  co_return co_await store.through(std::move(*passive), std::move(*stor_line));
}

}  // namespace orbisk::ftp
