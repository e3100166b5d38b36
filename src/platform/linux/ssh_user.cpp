/*
 * Finds the user's .ssh folder and agent socket address from the environment, and waits on such a
 * socket with poll.
 */
#include "platform/ssh_user.hpp"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orbisk::platform {

std::filesystem::path user_ssh_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".ssh";
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit. The buffer holds the strings entry points to, so it
  // must outlive the use of pw_dir.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no account matches; only a null found tells.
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

bool wait_for_agent_socket(std::intptr_t socket, bool for_reading, std::chrono::milliseconds limit) {
  pollfd watched{static_cast<int>(socket), static_cast<short>(for_reading ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int ready = poll(&watched, 1, static_cast<int>(limit.count()));
    // 1 is ready, which includes an error or hang-up on the socket; 0 is time run out.
    if (ready >= 0) return ready == 1;
    if (errno != EINTR) return false;
  }
}

}  // namespace orbisk::platform
