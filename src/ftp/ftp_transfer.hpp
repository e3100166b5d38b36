#pragma once
// The data connection of a store: the bytes go out while the store watches
// the control connection for the server's replies. Under TLS the handshake
// runs only once STOR has gone out (servers start their side after the
// transfer command), one read is kept pending on the connection to take TLS
// 1.3 tickets (left unread, one can end in a reset that truncates the file),
// and the end is close_notify once, then a half close, without waiting for
// the server's own close_notify.

#include <openssl/ssl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ftp/ftp_error.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::ftp {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// One data connection and the bytes going over it. Shared by the store (which
// reads the control replies meanwhile), the sending coroutine, and the
// reader that drains what the server sends on the data connection. All three
// run on `executor`, the control connection's strand, and take turns there:
// nothing here is guarded by a lock.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  Transfer(const asio::any_io_executor& executor, ByteSource& data)
      : socket(executor), source(data), ended(executor, Clock::time_point::max()),
        drained(executor, Clock::time_point::max()) {}

  asio::ip::tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  ByteSource& source;
  Clock::time_point last_progress = Clock::now();
  std::uint64_t bytes_sent = 0;
  bool all_sent = false;     // every byte and the end of the stream are out
  bool done = false;         // the sending coroutine has finished
  bool draining = false;     // the drain reader is running
  bool aborted = false;      // closed by the store: `source` must not be touched again
  std::optional<Error> failure;
  // Told about a protected connection that ends before all was sent: the
  // server drops the TLS session of a connection that ends without a proper
  // close, with the tickets that came on it.
  std::function<void(const SSL*)> ended_badly;
  asio::steady_timer ended;    // cancelled when `done` becomes true
  asio::steady_timer drained;  // cancelled when the drain reader stops
  SessionTrace trace;          // told of the TLS handshake and the close
  std::array<char, 4096> sink{};

  SSL* ssl() { return tls ? tls->native_handle() : nullptr; }

  void abort() {
    if (!all_sent && tls && ended_badly) std::exchange(ended_badly, {})(ssl());
    aborted = true;
    if (trace && socket.is_open()) {
      trace.record(ProtocolTrace::Direction::event,
                   fmt::format("data connection closed, {} bytes sent{}", bytes_sent,
                               all_sent ? "" : failure ? fmt::format(" ({})", failure->text) : " (cut short)"));
    }
    std::error_code ignored;
    socket.close(ignored);
  }

  // Ends the data connection with a reset: the server sees the transfer
  // fail instead of a complete file.
  void reset() {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    abort();
  }
};

// Sends every byte of the source, then ends the connection, giving up after
// `idle_limit` without progress; `done` is set and `ended` cancelled at the
// end, whatever happened (`failure` then tells).
asio::awaitable<void> run_transfer(std::shared_ptr<Transfer> transfer, std::chrono::milliseconds idle_limit);

// Waits for run_transfer to end. The check and the wait run together on the
// connection's strand, so an end that comes first is never missed.
asio::awaitable<void> until_ended(std::shared_ptr<Transfer> transfer);

}  // namespace orbisk::ftp
