#pragma once
// Decides, from the profiles' health as the station merges it, when a
// profile has failed long enough to alert and when it has recovered: one
// alert per streak of failure, one more when the streak ends, whatever
// the number of passes, retries or reports in between.
//
// A profile fails while any of these holds:
//   - its link is failing (it cannot connect, log in or publish): since the
//     worker's own failing_since;
//   - captures wait and none has been published: since the first look that
//     found them waiting, or since the newest publication;
//   - the site check finds the published picture absent: since the first
//     look that found it so.
// A quiet band (connected, nothing waiting) is health, not failure. Between
// two generations (an apply) and between attempts a profile reads "off" or
// "connecting": that neither starts nor ends a streak, nor does the site
// check's "unknown". Switching a profile off forgets its streak without a
// word, as does a failure delay of zero (alerts off).
//
// Pure: the time is handed in, nothing waits, nothing is sent.

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "coordination/profile_health.hpp"

namespace orbisk {

struct AlertEvent {
  enum class Kind { failing, recovered };
  Kind kind = Kind::failing;
  std::size_t profile_number = 0;
  std::string profile_name;    // Config.xml's FtpNom, as it stands
  std::time_t failing_since = 0;  // the streak's first failure
  std::time_t at = 0;             // the look that decided it
  // Failing only: the newest reason (the journal's words, or the site
  // check's), and the captures waiting.
  std::string reason;
  std::size_t waiting = 0;
  bool operator==(const AlertEvent&) const = default;
};

using WatchedProfiles = std::array<ProfileStatus, profile_count>;

class AlertWatch {
 public:
  // `failure_delay`: how long a streak lasts before it alerts; zero: never.
  explicit AlertWatch(std::chrono::seconds failure_delay) : failure_delay_(failure_delay) {}

  // A new delay; streaks under way are kept (one already alerted stays so).
  void set_failure_delay(std::chrono::seconds failure_delay);

  // Looks at the profiles as they stand at `now`: the alerts now due.
  std::vector<AlertEvent> look(const WatchedProfiles& profiles, std::time_t now);

  // When the earliest streak under way will be due with nothing changed;
  // none when no streak waits for its alert.
  std::optional<std::time_t> next_due() const;

  // At the last look: at least one profile active, and every active one
  // connected once at least and with no failure of any kind (between two
  // sessions, "connecting" is not a failure).
  bool all_healthy() const { return all_healthy_; }

 private:
  struct ProfileWatch {
    std::optional<std::time_t> link_since;
    std::optional<std::time_t> waiting_since;
    std::optional<std::time_t> web_since;
    std::optional<PublicationNews> seen_publication;
    bool seen_connected = false;
    bool alerted = false;
    std::time_t alerted_since = 0;
    std::optional<std::time_t> failing_since() const;
  };
  static void follow(ProfileWatch& watch, const ProfileStatus& profile, std::time_t now);
  std::optional<AlertEvent> decide(ProfileWatch& watch, const ProfileStatus& profile, std::size_t number,
                                   std::time_t now) const;

  std::chrono::seconds failure_delay_;
  std::array<ProfileWatch, profile_count> profiles_{};
  bool all_healthy_ = false;
};

}  // namespace orbisk
