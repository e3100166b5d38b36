#pragma once
// The station's state as orbisk-status.json shows it: one entry per
// profile, merged from its worker's ProfileHealth and its site check's
// SiteHealth (coordination/profile_health.hpp), for monitoring tools and
// whatever watches the station without reading the journal.
//
// The file, replaced whole at each change (status_file.hpp):
//   version           the program's version, "v1.1.8"
//   started           when this run began, ISO 8601 local time with offset
//   profiles          four entries, profile 1 to 4:
//     profile         its number, 1 to 4
//     name            its name (Config.xml's FtpNom)
//     active          whether it is switched on
//     state           "off" (inactive, or its worker has left), "connecting",
//                     "connected", "failing"
//     failing_since   the first failure of the current streak (ISO 8601), or null
//     last_error      the newest failure's journal text, or null; kept once
//                     the streak is over, until another failure
//     last_publication  { "time": ISO 8601, "name": the capture's file name } or null
//     waiting         captures in the watched folder not yet published, as
//                     last listed (listed only while connected)
//     web             { "state": "unknown" | "visible" | "absent",
//                       "reason": why absent, or null }
// What the workers learnt (last error, last publication) outlives an apply;
// the state starts again from "off" with each generation.

#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "coordination/profile_health.hpp"

namespace orbisk {

struct StationStatus {
  std::string version;
  std::time_t started = 0;
  std::array<ProfileStatus, profile_count> profiles;
  bool operator==(const StationStatus&) const = default;
};

// Every profile off, with the names and switches of `config`; what the
// workers learnt before is kept.
void begin_generation(StationStatus& status, const Config& config);

// Every profile off: the station is leaving.
void end_of_run(StationStatus& status);

// Merges one report; false when it changed nothing (or names no profile).
bool take_report(StationStatus& status, const ProfileHealth& report);
bool take_report(StationStatus& status, const SiteHealth& report);

// Turns a moment into its text (platform::iso_8601_local_time in the product).
using TimeText = std::function<std::string(std::time_t)>;

// The file's text (see the header), indented by two, ending with a newline.
std::string status_json(const StationStatus& status, const TimeText& time_text);

}  // namespace orbisk
