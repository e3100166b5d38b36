#pragma once
// The local time zone's calendar time, for time stamps in names and the
// journal.

#include <ctime>
#include <string>
#include <string_view>

namespace orbisk::platform {

// `at` broken down in the local time zone (as the system's settings say).
std::tm local_time(std::time_t at);

// strftime of local_time(at) with `pattern` (at most 63 characters of output).
std::string format_local_time(std::time_t at, const char* pattern);

// `at` as ISO 8601 local time with the zone's offset, "2027-01-03T05:15:00+01:00"
// ("+00:00" for UTC). The offset is worked out from the local breakdown
// itself: strftime's %z gives a zone name on Windows, and no colon anywhere.
std::string iso_8601_local_time(std::time_t at);

}  // namespace orbisk::platform
