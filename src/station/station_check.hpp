#pragma once
// `orbisk --check`: every active profile of the station folder's Config.xml
// and Orbisk.xml tried once (upload/profile_check.hpp), side by side, for
// whoever sets a station up over SSH or helps one by mail.
//
// Standard output gets one line per profile, in profile order, and nothing
// else: what worked, or where it failed with the station's fix; an inactive
// profile's line says it was not checked. With no active profile at all a
// fifth line says nothing was checked. Standard error gets the connection's
// own journal lines, each behind "détail : ", and a refused file's line.
//
// Nothing in the station folder changes (no journal, no status picture, no
// copy of a capture), and the run ends by itself: every step is bounded.

#include <asio/any_io_executor.hpp>
#include <cstdio>

#include "station/station_workers.hpp"

namespace orbisk {

struct CheckOutput {
  std::FILE* lines = stdout;    // one per profile
  std::FILE* details = stderr;  // the connection's lines, a refused file's
};

// 0 when every active profile passed; 1 when one failed, when none is
// active, or when Config.xml or Orbisk.xml was refused.
int run_station_check(const ProfileChecker& check, CheckOutput output = {});

}  // namespace orbisk
