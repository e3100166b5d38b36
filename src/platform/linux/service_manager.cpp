/*
 * Talks to systemd: compares stdout with the journal stream named in the environment, passes state
 * messages on and reads the watchdog interval in microseconds.
 */
#include "platform/service_manager.hpp"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace orbisk::platform {

bool standard_output_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0, inode = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0) return false;
  // A child inherits the variable even when its stdout is redirected, so only a matching device
  // and inode show the journal is there.
  return std::uintmax_t(status.st_dev) == device && std::uintmax_t(status.st_ino) == inode;
}

void notify_service_manager(const char* state) { (void)sd_notify(0, state); }

std::optional<std::chrono::microseconds> service_watchdog_interval() {
  std::uint64_t interval = 0;
  if (sd_watchdog_enabled(0, &interval) <= 0 || interval == 0) return std::nullopt;
  return std::chrono::microseconds(interval);
}

}  // namespace orbisk::platform
