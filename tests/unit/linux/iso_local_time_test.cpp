/*
 * Checks iso_8601_local_time against fixed instants under several TZ rules, each set by a ZoneRule
 * that restores the previous zone when its loop pass ends.
 */
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orbisk::platform {
namespace {

// Sets TZ for the test's lifetime (POSIX rules: no zone database needed).
class ZoneRule {
 public:
  explicit ZoneRule(const char* rule) {
    // Copied into a string, because the setenv that follows may invalidate the pointer from
    // getenv.
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~ZoneRule() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST(IsoLocalTime, GivesTheLocalTimeWithTheZonesOffsetOfThatMoment) {
  struct Case {
    const char* rule;
    std::time_t at;
    const char* expected;
  };
  // POSIX rules count the offset west of Greenwich, so the sign is reversed in the output:
  // IST-5:30 turns 04:00 UTC into 09:30+05:30.
  const Case cases[] = {
      {"UTC0", 1'798'948'800, "2027-01-03T04:00:00+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'798'948'800, "2027-01-03T05:00:00+01:00"},  // winter
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'814'583'600, "2027-07-03T05:00:00+02:00"},  // summer
      {"EST5", 1'798'948'800, "2027-01-02T23:00:00-05:00"},                        // the day before
      {"IST-5:30", 1'798'948'800, "2027-01-03T09:30:00+05:30"},
      {"NST3:30", 0, "1969-12-31T20:30:00-03:30"},
  };
  for (const auto& c : cases) {
    ZoneRule zone(c.rule);
    EXPECT_EQ(iso_8601_local_time(c.at), c.expected) << c.rule;
  }
}

}  // namespace
}  // namespace orbisk::platform
