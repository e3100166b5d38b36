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

}  // namespace orbisk::platform
