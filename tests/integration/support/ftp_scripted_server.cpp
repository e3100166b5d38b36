/*
 * Plays one FTP conversation from a script over blocking sockets. start() opens the loopback
 * listener and a thread, which accepts a single control connection and hands it to the script as a
 * Session. Receiving and accepting poll against a deadline first, so a silent client costs time
 * but cannot block the thread. Commands and data bytes gather in the server object without a lock,
 * which is why they may be read only after finish() has joined the thread. A descriptor of -1
 * stands for closed, so closing can be repeated.
 */
#include "integration/support/ftp_scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace orbisk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as waiting for ever; a deadline already
// past becomes a plain check of what is ready.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// True at the end of the stream or on a socket error as well, as poll() reports both; the recv()
// that follows tells them apart.
bool wait_readable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, milliseconds_left(deadline)) == 1;
}

// Takes a reference so the owner's copy turns to -1 and a second call cannot close a number the
// kernel has since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listening socket on 127.0.0.1 (or ::1) at a port the kernel picks.
int listen_loopback(std::uint16_t& port, Loopback on) {
  // Zeroed, so the port stays 0, which asks bind() for a free one.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (on == Loopback::ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // getsockname() has to follow bind(), since the kernel's choice of port is known only then; it
  // overwrites `address`, from which the port is read below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = on == Loopback::ipv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

int accept_within(int listener, std::chrono::milliseconds limit) {
  if (listener < 0 || !wait_readable(listener, Clock::now() + limit)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

// ---- Session ---------------------------------------------------------------

void ScriptedFtpServer::Session::send(std::string_view bytes) {
  while (!bytes.empty() && control_ >= 0) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(control_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ScriptedFtpServer::Session::command() {
  const auto deadline = Clock::now() + step_limit;
  for (;;) {
    // Buffered bytes are searched before the socket is read: if "USER a\r\nPASS b\r\n" arrives at
    // once, this call returns "USER a" and the next finds "PASS b" without waiting.
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      server_.commands_.push_back(line);
      return line;
    }
    if (control_ < 0 || !wait_readable(control_, deadline)) return {};
    char buffer[4096];
    const ssize_t n = recv(control_, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint16_t ScriptedFtpServer::Session::open_passive() {
  close_fd(passive_listener_);
  std::uint16_t port = 0;
  passive_listener_ = listen_loopback(port, server_.loopback_);
  return port;
}

std::string ScriptedFtpServer::Session::extended_passive_reply() {
  return "229 Entering Extended Passive Mode (|||" + std::to_string(open_passive()) + "|)\r\n";
}

std::string ScriptedFtpServer::Session::passive_reply(std::string_view host) {
  // The port travels as two decimal bytes, high one first: 50000 gives 195,80, as 195 * 256 + 80 =
  // 50000.
  const std::uint16_t port = open_passive();
  return "227 Entering Passive Mode (" + std::string(host) + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ").\r\n";
}

bool ScriptedFtpServer::Session::accept_data() {
  close_fd(data_);
  data_ = accept_within(passive_listener_, step_limit);
  return data_ >= 0;
}

bool ScriptedFtpServer::Session::data_waiting(std::chrono::milliseconds limit) {
  return data_ >= 0 && wait_readable(data_, Clock::now() + limit);
}

std::size_t ScriptedFtpServer::Session::read_data(std::size_t at_most) {
  const auto deadline = Clock::now() + step_limit;
  std::size_t total = 0;
  while (data_ >= 0 && total < at_most && wait_readable(data_, deadline)) {
    char buffer[64 * 1024];
    // The smaller size keeps bytes beyond `at_most` in the socket for a later call: for 100000, a
    // full first read of 65536 leaves at most 34464 for the next.
    const ssize_t n = recv(data_, buffer, std::min(sizeof buffer, at_most - total), 0);
    if (n <= 0) break;
    server_.data_.append(buffer, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void ScriptedFtpServer::Session::close_data() {
  close_fd(data_);
  close_fd(passive_listener_);
}

void ScriptedFtpServer::Session::close() { close_fd(control_); }

bool ScriptedFtpServer::Session::wait_for_close(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Bytes still arriving are thrown away, because the end of the stream shows only behind them.
  while (control_ >= 0 && wait_readable(control_, deadline)) {
    char buffer[4096];
    const ssize_t n = recv(control_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

void ScriptedFtpServer::Session::wait(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }

// ---- ScriptedFtpServer -----------------------------------------------------

std::unique_ptr<ScriptedFtpServer> ScriptedFtpServer::start(Script script, Loopback on) {
  std::unique_ptr<ScriptedFtpServer> server(new ScriptedFtpServer());
  server->loopback_ = on;
  server->listener_ = listen_loopback(server->port_, on);
  if (server->listener_ < 0) return nullptr;
  // Started last, when the listener and port are set. The raw pointer stays valid because the
  // destructor joins the thread before the members go.
  server->thread_ = std::thread([raw = server.get(), script = std::move(script)]() mutable { raw->run(std::move(script)); });
  return server;
}

void ScriptedFtpServer::run(Script script) {
  Session session(*this);
  session.control_ = accept_within(listener_, step_limit);
  if (session.control_ >= 0) script(session);
  close_fd(session.data_);
  close_fd(session.passive_listener_);
  close_fd(session.control_);
}

ScriptedFtpServer::~ScriptedFtpServer() { finish(); }

void ScriptedFtpServer::finish() {
  // Joined before the listener closes, as run() may still be waiting on it; not joinable the
  // second time, so the destructor can follow an explicit call.
  if (thread_.joinable()) thread_.join();
  close_fd(listener_);
}

std::string ScriptedFtpServer::address() const { return loopback_address(loopback_, port_); }

}  // namespace orbisk::test
