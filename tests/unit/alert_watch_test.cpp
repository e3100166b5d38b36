/*
 * Feeds AlertWatch hand-written sequences of looks at one profile and checks when it reports a
 * failure, when it reports a recovery and when it calls everything healthy. Time is just a number
 * passed to look(), so hours of streak run without any waiting. profiles_at turns a Look into the
 * profile table, look() compares it with what the watch remembers, and run_looks flattens the
 * returned events into strings. The looks of a run must go to one watch in time order, because a
 * streak exists only in the state kept between calls.
 */
#include "alerts/alert_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// Profile 1 as one look finds it.
struct Look {
  // Passed to look() as the current time; profiles_at ignores it, so a test may show the same Look
  // again at a later time.
  std::time_t at;
  LinkState state;
  std::size_t waiting = 0;
  // Also decides whether the profile carries an error text: without a start there is none.
  std::optional<std::time_t> failing_since = std::nullopt;
  std::optional<PublicationNews> published = std::nullopt;
  WebState web = WebState::unknown;
  bool active = true;
};

// Fills only the first slot and leaves the others value-initialised. The 1 in both health records
// is the profile number that comes back in the events.
WatchedProfiles profiles_at(const Look& look) {
  WatchedProfiles profiles{};
  ProfileStatus& one = profiles[0];
  one.name = "Principal";
  one.active = look.active;
  one.health = ProfileHealth{1,
                             look.state,
                             look.failing_since,
                             look.failing_since ? std::optional<std::string>("FTP1:[ERREUR] Serveur inaccessible (refus)")
                                                : std::nullopt,
                             look.published,
                             look.waiting};
  one.web = SiteHealth{1, look.web, look.web == WebState::absent ? std::optional<std::string>("HTTP 404") : std::nullopt};
  return profiles;
}

// What each look of a run says, "F" for a failure alert, "R" for a
// recovery, with the failure's start.
std::vector<std::string> run_looks(const std::vector<Look>& looks, std::chrono::seconds delay = 600s) {
  AlertWatch watch(delay);
  std::vector<std::string> said;
  for (const Look& look : looks) {
    for (const AlertEvent& event : watch.look(profiles_at(look), look.at)) {
      said.push_back((event.kind == AlertEvent::Kind::failing ? "F@" : "R@") + std::to_string(look.at) + " since " +
                     std::to_string(event.failing_since));
    }
  }
  return said;
}

// Two different values, so that a run can show publication moving on from one picture to the next.
const PublicationNews first_picture{100, "a.jpg"};
const PublicationNews second_picture{1500, "b.jpg"};

struct WatchCase {
  const char* what;
  std::vector<Look> looks;
  // Compared whole: an extra, missing or reordered event fails the case, and an empty list means
  // that nothing may be said.
  std::vector<std::string> expected;
};

// The delay counts from the start of the streak and its bound is inclusive: with 600 s and a start
// at 100, the look at 699 (599 s) is silent and the one at 700 alerts. A connecting look does not
// close a streak, so a later start of 950 does not replace 100 and the recovery still names 100.
TEST(AlertWatch, OneAlertPerStreakAndOneRecovery) {
  // In the backlog case captures wait for 1000 s in all, but a new picture shows at 500 and again
  // at 1000, so no stretch without a publication reaches 600 s. In the apply case the link is off
  // while the profile stays active, which keeps the streak; only active = false drops it, and then
  // no recovery is sent.
  const std::vector<WatchCase> cases = {
      {"a link failing for less than the delay says nothing",
       {{0, LinkState::connected}, {100, LinkState::failing, 0, 100}, {699, LinkState::failing, 0, 100},
        {700, LinkState::connected}},
       {}},
      {"a link failing past the delay: one alert, however many looks, then one recovery",
       {{0, LinkState::connected}, {100, LinkState::failing, 0, 100}, {700, LinkState::failing, 0, 100},
        {800, LinkState::failing, 0, 100}, {900, LinkState::connecting, 0}, {1000, LinkState::failing, 0, 950},
        {1100, LinkState::connected}},
       {"F@700 since 100", "R@1100 since 100"}},
      {"a quiet band (connected, nothing waiting) is no failure, for hours",
       {{0, LinkState::connected}, {3600, LinkState::connected}, {7200, LinkState::connected}},
       {}},
      {"captures waiting with none published, past the delay; a publication ends it",
       {{0, LinkState::connected, 2}, {599, LinkState::connected, 3}, {600, LinkState::connected, 3},
        {700, LinkState::connected, 0, std::nullopt, second_picture}},
       {"F@600 since 0", "R@700 since 0"}},
      {"captures waiting while publications go on is a backlog, not a failure",
       {{0, LinkState::connected, 5}, {500, LinkState::connected, 4, std::nullopt, first_picture},
        {1000, LinkState::connected, 3, std::nullopt, second_picture}, {1500, LinkState::connected, 0}},
       {}},
      {"a picture absent from the site, past the delay; visible again ends it; unknown keeps it",
       {{0, LinkState::connected, 0, std::nullopt, first_picture, WebState::absent},
        {300, LinkState::connected, 0, std::nullopt, first_picture, WebState::unknown},
        {600, LinkState::connected, 0, std::nullopt, first_picture, WebState::absent},
        {650, LinkState::connected, 0, std::nullopt, first_picture, WebState::visible}},
       {"F@600 since 0", "R@650 since 0"}},
      {"an apply between (off, then connecting) neither ends nor restarts a streak",
       {{0, LinkState::failing, 0, 0}, {300, LinkState::off}, {310, LinkState::connecting},
        {320, LinkState::failing, 0, 315}, {600, LinkState::failing, 0, 315}, {700, LinkState::connected}},
       {"F@600 since 0", "R@700 since 0"}},
      {"switched off mid-streak: forgotten without a word, and a new streak starts from zero",
       {{0, LinkState::failing, 0, 0}, {600, LinkState::failing, 0, 0}, {650, LinkState::off, 0, {}, {}, {}, false},
        {700, LinkState::failing, 0, 700}, {1299, LinkState::failing, 0, 700}, {1300, LinkState::failing, 0, 700}},
       {"F@600 since 0", "F@1300 since 700"}},
  };
  for (const WatchCase& c : cases) {
    EXPECT_EQ(run_looks(c.looks), c.expected) << c.what;
  }
}

TEST(AlertWatch, ADelayOfZeroNeverAlertsAndNextDueTellsWhenToLookAgain) {
  EXPECT_TRUE(run_looks({{0, LinkState::failing, 0, 0}, {100000, LinkState::failing, 0, 0}}, 0s).empty());

  // The streak is first seen at 50 but began at 40, so the alert is due at 40 + 600 = 640, not at
  // 650.
  AlertWatch watch(600s);
  (void)watch.look(profiles_at({50, LinkState::failing, 0, 40}), 50);
  EXPECT_EQ(watch.next_due(), 640) << "from the worker's own start of the streak";
  (void)watch.look(profiles_at({640, LinkState::failing, 0, 40}), 640);
  EXPECT_FALSE(watch.next_due()) << "alerted: nothing more is due in this streak";
}

TEST(AlertWatch, TheAlertCarriesTheNameTheReasonAndTheWaitingCaptures) {
  AlertWatch watch(60s);
  Look look{10, LinkState::failing, 4, 10};
  (void)watch.look(profiles_at(look), 10);
  // Same look, 60 s later: the first call only opened the streak, and 70 - 10 just reaches the
  // delay.
  const auto events = watch.look(profiles_at(look), 70);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].profile_number, 1u);
  EXPECT_EQ(events[0].profile_name, "Principal");
  EXPECT_EQ(events[0].reason, "FTP1:[ERREUR] Serveur inaccessible (refus)");
  EXPECT_EQ(events[0].waiting, 4u);

  AlertWatch web_watch(60s);
  // The link is fine here and gives no start time, so the streak runs from the first look that
  // found the picture absent.
  Look absent{10, LinkState::connected, 0, std::nullopt, first_picture, WebState::absent};
  (void)web_watch.look(profiles_at(absent), 10);
  const auto web_events = web_watch.look(profiles_at(absent), 70);
  ASSERT_EQ(web_events.size(), 1u);
  // Unlike a link failure, whose error text is passed on as it is, this reason is a sentence built
  // around the site's detail.
  EXPECT_EQ(web_events[0].reason, "Image absente du site (HTTP 404)");
}

// The answer depends on earlier looks as well as the last one: connecting is unhealthy before the
// first connection, yet leaves a connected profile healthy.
TEST(AlertWatch, HealthyOnlyOnceConnectedAndWithNoFailureOfAnyKind) {
  AlertWatch watch(600s);
  (void)watch.look(profiles_at({0, LinkState::connecting}), 0);
  EXPECT_FALSE(watch.all_healthy()) << "not yet connected";
  (void)watch.look(profiles_at({1, LinkState::connected}), 1);
  EXPECT_TRUE(watch.all_healthy());
  (void)watch.look(profiles_at({2, LinkState::connecting}), 2);
  EXPECT_TRUE(watch.all_healthy()) << "between two sessions";
  (void)watch.look(profiles_at({3, LinkState::failing, 0, 3}), 3);
  EXPECT_FALSE(watch.all_healthy()) << "failing, long before any alert";
  (void)watch.look(profiles_at({4, LinkState::connected, 0, std::nullopt, first_picture, WebState::absent}), 4);
  // The link is connected again in this look, so the absent picture alone makes the answer false.
  EXPECT_FALSE(watch.all_healthy()) << "the picture is not on the site";
  (void)watch.look(profiles_at({5, LinkState::connected, 0, {}, {}, {}, false}), 5);
  EXPECT_FALSE(watch.all_healthy()) << "no active profile: nothing to vouch for";
}

}  // namespace
}  // namespace orbisk
