#include "sftp/ssh_link.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include "common/deadline.hpp"
#include "transfer/tcp_connect.hpp"
#include "transfer/transfer_errors.hpp"


namespace orbisk::sftp {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Packets from this size on may skip the output buffer (see take_output):
// a store's WRITEs (32 KiB of data each), never a small request.
constexpr std::size_t direct_write_minimum = 16 * 1024;

// libssh2_init is not thread-safe and must come before any session; it is
// never undone, as sessions of other workers may be alive at any time.
void initialise_libssh2_once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::error_code first_error(const std::variant<std::error_code, std::error_code, std::error_code>& outcome) {
  return std::visit([](const std::error_code& error) { return error; }, outcome);
}

}  // namespace

SshLink::SshLink(asio::strand<asio::any_io_executor> strand, Timings timings)
    : strand_(std::move(strand)), socket_(strand_), timings_(timings) {}

SshLink::~SshLink() {
  // Nothing more will come: libssh2 freeing a channel would otherwise wait
  // for the server to close it too, and leave it unfreed (EAGAIN).
  input_.clear();
  input_start_ = 0;
  input_ended_ = true;
  // The session goes before the socket: freeing it still sends the
  // channel's goodbye, which must land in the output buffer (and go
  // nowhere), never on a descriptor that another connection holds now.
  if (session_ != nullptr) libssh2_session_free(session_);
  std::error_code ignored;
  socket_.close(ignored);
}

std::string SshLink::last_error() const {
  if (session_ == nullptr) return "no session";
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session_, &message, &length, 0);
  if (message == nullptr || length <= 0) return "unknown error";
  return std::string(message, static_cast<std::size_t>(length));
}

// Shut down, not closed: libssh2 keeps the descriptor's number until it is
// freed, and a closed number is soon another socket's (another profile's, a
// name lookup's). Kept open, it stays this link's until the destructor.
void SshLink::lose() {
  lost_ = true;
  input_ended_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<Expected<void, std::string>> SshLink::connect(const std::string& host, std::uint16_t port,
                                                        const Resolve& resolve) {
  if (auto connected = co_await connect_tcp(socket_, host, port, address_text(host, port), resolve,
                                            timings_.connect_limit);
      !connected) {
    co_return unexpected(std::move(connected.error().text));
  }
  ssh_socket_ = static_cast<libssh2_socket_t>(socket_.native_handle());

  std::error_code ec;
  // libssh2 would make a blocking socket non-blocking itself, and put it
  // back when freed: it is non-blocking from the start, so it never does.
  socket_.non_blocking(true, ec);
  if (ec) co_return unexpected(connection_error(ec).text);

  initialise_libssh2_once();
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (session_ == nullptr) co_return unexpected(connection_error("cannot make an SSH session").text);
  libssh2_session_set_blocking(session_, 0);
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SshLink::on_send));
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&SshLink::on_receive));
  co_return Expected<void, std::string>{};
}

// What libssh2 sends on the SSH socket goes to the output buffer, whole.
// The SSH socket is the only one it is given: the agent is spoken to by our
// own client (ssh_agent), so another number would be a descriptor that is no
// longer ours, and nothing is written to it.
ssize_t SshLink::on_send(libssh2_socket_t socket, const void* buffer, std::size_t length, int /*flags*/,
                         void** abstract) {
  auto* link = static_cast<SshLink*>(*abstract);
  if (socket != link->ssh_socket_) return -EBADF;
  link->take_output(static_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// A large packet with nothing waiting before it goes to the socket at once,
// as far as the socket takes it without waiting (it is non-blocking): a
// store's data is then not copied into the output buffer at all. The rest
// waits there; a failure shows at the next wait, which writes again. Small
// packets always wait, so that requests queued together leave together (one
// segment, one round trip) rather than one by one.
void SshLink::take_output(const char* bytes, std::size_t length) {
  std::size_t written = 0;
  if (!lost_ && output_pending() == 0 && length >= direct_write_minimum) {
    std::error_code error;
    written = socket_.write_some(asio::buffer(bytes, length), error);
    if (error) written = 0;
    bytes_moved_ += written;
  }
  output_.append(bytes + written, length - written);
}

ssize_t SshLink::on_receive(libssh2_socket_t socket, void* buffer, std::size_t length, int /*flags*/,
                            void** abstract) {
  auto* link = static_cast<SshLink*>(*abstract);
  if (socket != link->ssh_socket_) return -EBADF;
  const std::size_t available = link->input_.size() - link->input_start_;
  if (available == 0) return link->input_ended_ ? -ECONNRESET : -EAGAIN;
  const std::size_t taken = std::min(available, length);
  std::memcpy(buffer, link->input_.data() + link->input_start_, taken);
  link->input_start_ += taken;
  if (link->input_start_ == link->input_.size()) {
    link->input_.clear();
    link->input_start_ = 0;
  }
  return static_cast<ssize_t>(taken);
}

// The socket calls below change the buffers themselves before they return:
// a call that loses a race (to another, or a time limit) may still have
// moved bytes, and they are accounted for all the same.
awaitable<std::error_code> SshLink::write_some() {
  auto [error, written] = co_await socket_.async_write_some(
      asio::buffer(output_.data() + output_start_, output_.size() - output_start_), as_values);
  output_start_ += written;
  if (output_start_ == output_.size()) {
    output_.clear();  // keeps its capacity for what comes next
    output_start_ = 0;
  } else if (output_start_ >= output_.size() / 2) {
    output_.erase(0, output_start_);
    output_start_ = 0;
  }
  bytes_moved_ += written;
  co_return error;
}

awaitable<std::error_code> SshLink::read_some() {
  auto [error, count] = co_await socket_.async_read_some(asio::buffer(read_buffer_), as_values);
  if (input_start_ > 0 && input_start_ >= input_.size() / 2) {
    input_.erase(0, input_start_);
    input_start_ = 0;
  }
  input_.append(read_buffer_.data(), count);
  bytes_moved_ += count;
  co_return error;
}

awaitable<std::error_code> SshLink::expire_at(Clock::time_point deadline) {
  asio::steady_timer timer(strand_, deadline);
  auto [error] = co_await timer.async_wait(as_values);
  co_return error ? error : std::error_code(asio::error::timed_out);
}

awaitable<std::error_code> SshLink::move_bytes(Clock::time_point deadline, bool want_input) {
  if (lost_) co_return asio::error::not_connected;
  std::error_code error;
  if (output_pending() > 0 && want_input) {
    error = first_error(co_await (write_some() || read_some() || expire_at(deadline)));
  } else if (output_pending() > 0) {
    error = std::visit([](const std::error_code& e) { return e; }, co_await (write_some() || expire_at(deadline)));
  } else if (want_input) {
    error = std::visit([](const std::error_code& e) { return e; }, co_await (read_some() || expire_at(deadline)));
  }
  if (error && error != asio::error::operation_aborted) lose();
  co_return error;
}

awaitable<std::error_code> SshLink::flush(Clock::time_point deadline) {
  while (output_pending() > 0) {
    if (auto error = co_await move_bytes(deadline, false)) co_return error;
  }
  co_return std::error_code{};
}

}  // namespace orbisk::sftp
