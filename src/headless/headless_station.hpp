#pragma once
// The station without a window: the same workers, files and lifecycle as the
// window's (station/), driven by signals instead of buttons and reporting on
// standard output instead of a tab.
//
// - SIGTERM or SIGINT is the quit button: the workers are stopped, put the
//   off-air picture up and say goodbye, and the run ends after the same
//   delay as the window's.
// - SIGHUP is the save-and-apply button without the save: Config.xml and
//   Orbisk.xml are read again and the next generation of workers starts
//   with them. A file refused then is said and the running workers are kept.
// - A missing Config.xml is the empty configuration, as in the window; one
//   that exists but cannot be read or is refused, and a refused Orbisk.xml,
//   end the run at the start with its journal line (exit status 1): an
//   unattended station that silently published nothing would go unnoticed.
// - Started by systemd: READY=1 once the workers run, WATCHDOG=1 from a
//   timer on the runtime while it turns, STOPPING=1 at the quit.

#include <asio/any_io_executor.hpp>
#include <chrono>

#include "coordination/tasks.hpp"

namespace orbisk {

struct HeadlessOptions {
  std::chrono::milliseconds lifecycle_delay = orbisk::lifecycle_delay;
};

// Runs the station on `runtime` until a quit signal has taken effect or a
// file is refused at the start; returns the exit status (0 or 1). Journal
// lines go to standard output.
int run_headless_station(asio::any_io_executor runtime, HeadlessOptions options = {});

}  // namespace orbisk
