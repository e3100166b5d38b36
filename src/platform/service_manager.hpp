#pragma once
// The service manager that may have started the program (systemd on Linux):
// its journal on standard output, its readiness and watchdog notifications.
// Linux only, built into the headless runner, which alone needs it (and
// links libsystemd for it).

#include <chrono>
#include <optional>

namespace orbisk::platform {

// True when standard output is the journal's own stream: JOURNAL_STREAM
// names the device and inode of the file standard output is. Lines written
// there may then carry a priority prefix ("<3>").
bool standard_output_is_journal();

// Tells the service manager `state` ("READY=1", "WATCHDOG=1",
// "STOPPING=1"); nothing happens when no manager listens (NOTIFY_SOCKET unset).
void notify_service_manager(const char* state);

// How often the manager wants to hear WATCHDOG=1 at the least (WATCHDOG_USEC,
// for this process); none when the watchdog is off.
std::optional<std::chrono::microseconds> service_watchdog_interval();

}  // namespace orbisk::platform
