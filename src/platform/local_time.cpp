/*
 * Turns a time stamp into local calendar text, through strftime or as ISO 8601 with an offset
 * found by day arithmetic.
 */
#include "platform/local_time.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace orbisk::platform {

std::string format_local_time(std::time_t at, const char* pattern) {
  const std::tm local = local_time(at);
  char buffer[64];
  // strftime returns 0 when the text does not fit, so an overlong result becomes an empty string.
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, length);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years start in March here: January and February count with the year before, which puts a leap
  // day last.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // 3 January has shifted month 10: 1532 / 5 + 3 - 1 = 308 days after 1 March.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::string iso_8601_local_time(std::time_t at) {
  const std::tm local = local_time(at);
  const std::int64_t local_days = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                                  static_cast<unsigned>(local.tm_mday));
  const std::int64_t local_seconds = local_days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // The local reading is counted as if it were UTC: 05:15 local at 04:15 UTC leaves 3600 seconds,
  // so 60 minutes.
  const std::int64_t offset_minutes = (local_seconds - static_cast<std::int64_t>(at)) / 60;
  // The sign is printed apart, so -210 minutes splits into 3 and 30.
  const std::int64_t magnitude = std::llabs(offset_minutes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

}  // namespace orbisk::platform
