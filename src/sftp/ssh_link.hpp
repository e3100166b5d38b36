#pragma once
// One SSH connection: a TCP socket that Asio owns, and a libssh2 session
// that never touches it.
//
// libssh2 runs non-blocking with send and receive functions of ours: what it
// sends goes to the socket as far as it takes it at once, the rest is
// appended to an output buffer; what it receives is taken from an input
// buffer. The socket moves bytes between those buffers and the
// network, each wait raced with a time limit and with the caller's
// cancellation.
//
// Why libssh2 does not drive the socket itself: a libssh2 call that returned
// EAGAIN half-way through sending a packet must be called again, with the
// same arguments, before any other call that sends (a channel read that was
// sending a window adjustment cannot be followed by a channel write; libssh2
// answers LIBSSH2_ERROR_BAD_USE). Sessions here read and write in turn,
// and an operation may be cancelled at any wait. With the buffers every
// send completes at once, so calls interleave freely and an abandoned call
// leaves nothing half-sent inside libssh2: what is owed to the network is
// plain bytes in the output buffer, which the next wait sends.
//
// Everything here runs on the strand given at construction.

#include <libssh2.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/expected.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/timings.hpp"

namespace orbisk::sftp {

class SshLink {
 public:
  using Clock = std::chrono::steady_clock;

  SshLink(asio::strand<asio::any_io_executor> strand, Timings timings);
  ~SshLink();  // frees the libssh2 session and closes the socket, without a goodbye
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  // Looks `host` up through `resolve`, connects to each address in turn
  // (connect_limit each), sets TCP_NODELAY and makes the libssh2 session.
  // The error texts are the FTP client's: "Invalid address: host:port",
  // "Connection error: {system text}".
  asio::awaitable<Expected<void, std::string>> connect(const std::string& host, std::uint16_t port,
                                                       const Resolve& resolve);

  LIBSSH2_SESSION* session() const { return session_; }
  // The socket as libssh2 knows it (for libssh2_session_handshake).
  libssh2_socket_t socket_handle() const { return ssh_socket_; }
  // libssh2's words for its last error.
  std::string last_error() const;

  // Calls `call` (a libssh2 call) until it gives something other than
  // LIBSSH2_ERROR_EAGAIN, moving bytes meanwhile, all by `deadline`: its
  // result, or the reason the link failed (see move_bytes).
  template <typename Call>
  asio::awaitable<Expected<long, std::error_code>> drive(Call call, Clock::time_point deadline) {
    for (;;) {
      const long result = static_cast<long>(call());
      if (result != LIBSSH2_ERROR_EAGAIN) co_return result;
      if (auto error = co_await move_bytes(deadline, true)) co_return unexpected(error);
    }
  }

  // Moves bytes once: writes from the output buffer and, when `want_input`,
  // reads into the input buffer; returns as soon as either made progress.
  // Errors: timed_out once `deadline` passes, the socket's own (eof when the
  // server closed), operation_aborted when the caller was cancelled. Any
  // but the last makes the link lost; a cancelled wait leaves everything in
  // step (what was written is gone from the buffer, what was read is in it).
  asio::awaitable<std::error_code> move_bytes(Clock::time_point deadline, bool want_input);
  // Writes the whole output buffer by `deadline` (errors as move_bytes).
  asio::awaitable<std::error_code> flush(Clock::time_point deadline);

  // Bytes libssh2 has sent that the network has not taken yet.
  std::size_t output_pending() const { return output_.size() - output_start_; }
  // Bytes moved through the socket so far, both ways: progress, for stall
  // limits.
  std::uint64_t bytes_moved() const { return bytes_moved_; }

  bool is_lost() const { return lost_; }
  // Gives the connection up: the socket is shut down, nothing more moves.
  // Its descriptor stays open (and this link's) until the destructor, once
  // libssh2 no longer names it.
  void lose();

  // What keyboard-interactive prompts that do not echo are answered with
  // while logging in (the password), reached through the session's
  // abstract pointer; none outside the login.
  void set_prompt_answer(const std::string* answer) { prompt_answer_ = answer; }
  const std::string* prompt_answer() const { return prompt_answer_; }

  const Timings& timings() const { return timings_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  static ssize_t on_send(libssh2_socket_t socket, const void* buffer, std::size_t length, int flags,
                         void** abstract);
  static ssize_t on_receive(libssh2_socket_t socket, void* buffer, std::size_t length, int flags, void** abstract);

  void take_output(const char* bytes, std::size_t length);
  asio::awaitable<std::error_code> write_some();
  asio::awaitable<std::error_code> read_some();
  asio::awaitable<std::error_code> expire_at(Clock::time_point deadline);

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  Timings timings_;
  LIBSSH2_SESSION* session_ = nullptr;
  // The SSH socket's number as libssh2 knows it: what its send and receive
  // functions are called with for this connection.
  libssh2_socket_t ssh_socket_ = LIBSSH2_INVALID_SOCKET;
  // The output buffer's bytes from output_start_ on are still to be sent:
  // what went out is dropped only once the buffer is empty or its sent part
  // large, so a write never moves the rest of a large buffer.
  std::string output_;
  std::size_t output_start_ = 0;
  std::string input_;
  std::size_t input_start_ = 0;  // where the bytes libssh2 has not taken begin
  bool input_ended_ = false;     // the socket is closed or failed: no more will come
  std::uint64_t bytes_moved_ = 0;
  std::array<char, 64 * 1024> read_buffer_{};
  bool lost_ = false;
  const std::string* prompt_answer_ = nullptr;
};

}  // namespace orbisk::sftp
