#include "ftp/ftp_transfer.hpp"

#include "common/deadline.hpp"

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

namespace orbisk::ftp {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Keeps one read pending on the data connection and throws away what comes:
// a TLS 1.3 ticket left unread can turn the close into a reset that
// truncates the file. Ends at the server's close or an error.
awaitable<void> drain(std::shared_ptr<Transfer> transfer) {
  for (;;) {
    std::error_code ec;
    if (transfer->tls) {
      std::tie(ec, std::ignore) = co_await transfer->tls->async_read_some(asio::buffer(transfer->sink), as_values);
    } else {
      std::tie(ec, std::ignore) = co_await transfer->socket.async_read_some(asio::buffer(transfer->sink), as_values);
    }
    if (ec) break;
  }
  transfer->draining = false;
  transfer->drained.cancel();
}

void start_draining(const std::shared_ptr<Transfer>& transfer) {
  transfer->draining = true;
  asio::co_spawn(transfer->socket.get_executor(), drain(transfer), asio::detached);
}

// Only now, after STOR went out: servers start their TLS side on the data
// connection after the transfer command.
awaitable<bool> handshake_data(Transfer& t) {
  auto [ec] = co_await t.tls->async_handshake(asio::ssl::stream_base::client, as_values);
  if (ec) {
    t.failure = transfer_error(ec, t.ssl());
    co_return false;
  }
  if (t.trace) {
    t.trace.record(ProtocolTrace::Direction::event,
                   fmt::format("data connection TLS established ({}, session {})", SSL_get_version(t.ssl()),
                               SSL_session_reused(t.ssl()) != 0 ? "resumed" : "not resumed"));
  }
  t.last_progress = Clock::now();
  co_return true;
}

// Writes one piece whole; false (with `failure` set) when the store gave up
// or the connection failed.
awaitable<bool> write_piece(Transfer& t, std::span<const std::uint8_t> piece) {
  std::size_t offset = 0;
  while (offset < piece.size()) {
    if (t.aborted) {
      t.failure = connection_error(asio::error::operation_aborted);
      co_return false;
    }
    const auto rest = asio::buffer(piece.data() + offset, piece.size() - offset);
    std::error_code ec;
    std::size_t written = 0;
    if (t.tls) {
      std::tie(ec, written) = co_await t.tls->async_write_some(rest, as_values);
    } else {
      std::tie(ec, written) = co_await t.socket.async_write_some(rest, as_values);
    }
    if (ec) {
      t.failure = transfer_error(ec, t.ssl());
      co_return false;
    }
    offset += written;
    t.bytes_sent += written;
    t.last_progress = Clock::now();
  }
  co_return true;
}

// Every piece of the source; false (with `failure` set) when not all went out.
awaitable<bool> write_source(Transfer& t) {
  for (;;) {
    // The store may have given up (a refusal, a cancelled operation) and
    // returned: the caller's source may be gone.
    if (t.aborted) {
      t.failure = connection_error(asio::error::operation_aborted);
      co_return false;
    }
    auto piece = co_await t.source.next_piece();
    if (!piece) {
      // The file could not be read to its end: the server must not take
      // what it got for the whole file, so the connection is reset, not
      // closed (and under TLS no close_notify says the data is complete).
      t.failure = std::move(piece.error());
      t.reset();
      co_return false;
    }
    if (piece->empty()) co_return true;
    const bool written = co_await write_piece(t, *piece);
    if (!written) co_return false;
  }
}

// close_notify once, without waiting for the server's own: telling OpenSSL
// it has already been received makes the shutdown end as soon as ours is
// written. Reading goes on afterwards: the server's session ticket for this
// connection may still be on its way, and the next data connection needs it
// (vsftpd's TLS 1.3 tickets are single-use).
awaitable<bool> close_tls(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  SSL_set_shutdown(t.ssl(), SSL_get_shutdown(t.ssl()) | SSL_RECEIVED_SHUTDOWN);
  auto [ec] = co_await t.tls->async_shutdown(as_values);
  if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
    t.failure = transfer_error(ec, t.ssl());
    co_return false;
  }
  SSL_set_shutdown(t.ssl(), SSL_SENT_SHUTDOWN);
  if (!t.draining) start_draining(transfer);
  co_return true;
}

// The end of the stream after the last byte: close_notify under TLS, then
// the sending side shut, and the server left to close first, so nothing it
// sends is met by a reset.
awaitable<void> end_stream(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  if (t.tls) {
    const bool closed = co_await close_tls(transfer);
    if (!closed) co_return;
  }
  std::error_code ec;
  t.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    t.failure = connection_error(ec);
    co_return;
  }
  t.all_sent = true;
  t.last_progress = Clock::now();
  if (t.draining) co_await t.drained.async_wait(as_values);  // checked and awaited on the strand
}

// (g++ 12 miscompiles a co_await inside && or ||: each step is awaited on a
// line of its own.)
awaitable<void> send_all(std::shared_ptr<Transfer> transfer) {
  if (transfer->tls) {
    const bool secured = co_await handshake_data(*transfer);
    if (!secured) co_return;
  }
  start_draining(transfer);
  const bool written = co_await write_source(*transfer);
  if (!written || transfer->aborted) co_return;
  co_await end_stream(transfer);
}

// Ends when the transfer has made no progress for `limit`.
awaitable<void> idle_watchdog(std::shared_ptr<Transfer> transfer, std::chrono::milliseconds limit) {
  asio::steady_timer timer(transfer->socket.get_executor());
  for (;;) {
    const auto deadline = transfer->last_progress + limit;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(as_values);
    if (ec) co_return;  // cancelled: the transfer ended first
  }
}

}  // namespace

awaitable<void> run_transfer(std::shared_ptr<Transfer> transfer, std::chrono::milliseconds idle_limit) {
  // The wait for the server's go-ahead is not a stall of the transfer.
  transfer->last_progress = Clock::now();
  auto outcome = co_await (send_all(transfer) || idle_watchdog(transfer, idle_limit));
  if (outcome.index() == 1 && !transfer->all_sent) transfer->failure = connection_error(asio::error::timed_out);
  transfer->abort();
  transfer->done = true;
  transfer->ended.cancel();
}

awaitable<void> until_ended(std::shared_ptr<Transfer> transfer) {
  if (!transfer->done) co_await transfer->ended.async_wait(as_values);
}

}  // namespace orbisk::ftp
