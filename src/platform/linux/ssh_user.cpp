/*
 * Finds the user's SSH folder and agent socket from the environment, and exchanges raw bytes with
 * the agent over a Unix stream socket. A connection comes from open, which hands back one owning
 * descriptor; write_all and read_exact then block until the whole span is moved or an error ends
 * it.
 */
#include "platform/ssh_user.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace orbisk::platform {

std::filesystem::path user_ssh_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".ssh";
  }
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return {};
  }
  return std::filesystem::path(found->pw_dir) / ".ssh";
}

std::string ssh_agent_address() {
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  return socket != nullptr ? std::string(socket) : std::string();
}

namespace {

std::error_code agent_error() { return {errno, std::generic_category()}; }

}  // namespace

Expected<AgentConnection, std::error_code> AgentConnection::open(const std::string& address) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // One byte must stay free: the zeroed struct supplies the terminating NUL, so a 108-byte
  // sun_path takes at most 107 bytes.
  if (address.empty() || address.size() >= sizeof where.sun_path) {
    return unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(where.sun_path, address.data(), address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(agent_error());
  // Takes ownership before connecting, so a failed connect closes the descriptor on return.
  AgentConnection connection(fd);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return connection;
    if (errno != EINTR) return unexpected(agent_error());
  }
}

// The source is left at -1, which its destructor skips, so the descriptor is closed once.
AgentConnection::AgentConnection(AgentConnection&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AgentConnection::~AgentConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Expected<void, std::error_code> AgentConnection::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL, a closed peer yields EPIPE here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(agent_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, std::error_code> AgentConnection::read_exact(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::recv(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(agent_error());
    // Zero means the agent closed the stream early; bytes already received stay in the span.
    if (n == 0) return unexpected(std::make_error_code(std::errc::connection_reset));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orbisk::platform
