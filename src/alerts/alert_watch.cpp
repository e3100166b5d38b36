/*
 * Keeps, for each profile, the start of up to three kinds of failure and turns them into alert
 * events. look() has follow() bring those times up to date, then lets decide() compare them with
 * the delay and give at most one event per profile. A streak starts at the earliest of the three
 * times and ends when all are cleared. next_due() reads the same times between looks.
 */
#include "alerts/alert_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orbisk {
namespace {

std::optional<std::time_t> earliest(std::optional<std::time_t> a, std::optional<std::time_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The newest reason a failing profile has: the link's journal words when
// the link fails, else the site check's, else the waiting captures.
std::string reason_of(const ProfileStatus& profile, bool link_failing, bool web_failing) {
  if (link_failing && profile.health.last_error) return *profile.health.last_error;
  if (web_failing) return fmt::format("Image absente du site ({})", profile.web.reason.value_or("?"));
  return "captures en attente, aucune publiée";
}

}  // namespace

// With the link failing since 500 and the picture absent since 300 this gives 300; once the
// picture is back it gives 500, so a streak's start can move later.
std::optional<std::time_t> AlertWatch::ProfileWatch::failing_since() const {
  return earliest(earliest(link_since, waiting_since), web_since);
}

void AlertWatch::set_failure_delay(std::chrono::seconds failure_delay) { failure_delay_ = failure_delay; }

void AlertWatch::follow(ProfileWatch& watch, const ProfileStatus& profile, std::time_t now) {
  const ProfileHealth& health = profile.health;
  if (health.state == LinkState::failing) {
    if (!watch.link_since) watch.link_since = health.failing_since.value_or(now);
  } else if (health.state == LinkState::connected) {
    watch.link_since.reset();
    watch.seen_connected = true;
  }
  // Compared with the last one seen, so a publication reported again at later looks counts once.
  const bool published = health.last_publication && health.last_publication != watch.seen_publication;
  if (published) watch.seen_publication = health.last_publication;
  if (health.waiting == 0) {
    watch.waiting_since.reset();
  } else if (published || !watch.waiting_since) {
    // A new publication restarts the wait even if captures remain: waiting since 100 with one
    // published at the look of 400 becomes 400.
    watch.waiting_since = now;
  }
  if (profile.web.state == WebState::absent) {
    if (!watch.web_since) watch.web_since = now;
  } else if (profile.web.state == WebState::visible) {
    watch.web_since.reset();
  }
}

std::optional<AlertEvent> AlertWatch::decide(ProfileWatch& watch, const ProfileStatus& profile, std::size_t number,
                                             std::time_t now) const {
  const auto since = watch.failing_since();
  // The bound is included: with a delay of 600 s, a streak from 1000 alerts at 1600.
  if (since && !watch.alerted && now - *since >= failure_delay_.count()) {
    watch.alerted = true;
    // Kept for the recovery event, since failing_since() is empty by then.
    watch.alerted_since = *since;
    return AlertEvent{.kind = AlertEvent::Kind::failing,
                      .profile_number = number,
                      .profile_name = profile.name,
                      .failing_since = *since,
                      .at = now,
                      .reason = reason_of(profile, watch.link_since.has_value(), watch.web_since.has_value()),
                      .waiting = profile.health.waiting};
  }
  // A streak that ended before its delay never set `alerted`, so it ends without a word.
  if (!since && watch.alerted) {
    watch.alerted = false;
    return AlertEvent{.kind = AlertEvent::Kind::recovered,
                      .profile_number = number,
                      .profile_name = profile.name,
                      .failing_since = watch.alerted_since,
                      .at = now,
                      .reason = {},
                      .waiting = profile.health.waiting};
  }
  return std::nullopt;
}

std::vector<AlertEvent> AlertWatch::look(const WatchedProfiles& profiles, std::time_t now) {
  std::vector<AlertEvent> due;
  bool any_active = false;
  bool all_healthy = true;
  for (std::size_t i = 0; i < profile_count; ++i) {
    ProfileWatch& watch = profiles_[i];
    const ProfileStatus& profile = profiles[i];
    if (!profile.active) {
      // This also drops seen_connected: switched on again, the profile must connect once before it
      // counts as healthy.
      watch = ProfileWatch{};
      continue;
    }
    follow(watch, profile, now);
    any_active = true;
    all_healthy = all_healthy && watch.seen_connected && !watch.failing_since();
    // The times are still followed with a zero delay, because all_healthy_ needs them. Clearing
    // `alerted` lets a streak still under way alert once a delay is set again.
    if (failure_delay_.count() <= 0) {
      watch.alerted = false;
      continue;
    }
    if (auto event = decide(watch, profile, i + 1, now)) due.push_back(std::move(*event));
  }
  // With no active profile the answer is false, not true for want of failures.
  all_healthy_ = any_active && all_healthy;
  return due;
}

std::optional<std::time_t> AlertWatch::next_due() const {
  if (failure_delay_.count() <= 0) return std::nullopt;
  std::optional<std::time_t> next;
  for (const ProfileWatch& watch : profiles_) {
    const auto since = watch.failing_since();
    // Streaks already alerted are left out: their due time is past, and returning it would keep
    // waking the caller for nothing.
    if (since && !watch.alerted) next = earliest(next, *since + failure_delay_.count());
  }
  return next;
}

}  // namespace orbisk
