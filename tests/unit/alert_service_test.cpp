/*
 * Runs the alert service against a fake network and a captured journal, in real time with minutes
 * shortened to seconds. A test creates the fakes, then the service, sets the journal, and reports
 * profile states through observe; results come back as recorded messages, counts and journal
 * lines. The service works on a thread of its own, so the fakes lock a mutex around their records
 * and tests wait with a time limit. The fakes are declared before the service so that they outlive
 * it, since its callbacks point into them.
 */
#include "alerts/alert_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// What the service asked of the network, and how the fake network answers.
struct FakeNetwork {
  // Guards the records while the service's thread adds to them. Tests set the failure counts and
  // the hang flag before they create the service.
  std::mutex mutex;
  std::vector<std::string> webhooks;  // the bodies
  std::vector<std::string> mails;     // the messages
  int pings = 0;
  int webhook_failures_left = 0;      // the next N webhook posts fail
  int mail_failures_left = 0;
  bool webhook_hangs = false;         // until the stop flag

  // The callbacks capture this, so the FakeNetwork must stay in place for as long as the service
  // can call them.
  AlertTransport transport() {
    AlertTransport made;
    made.post_webhook = [this](const AlertSettings&, const std::string&, const std::string& body,
                               const std::atomic<bool>& stop) -> Expected<void, std::string> {
      bool hang = false;
      {
        // Released before the wait below: a hanging post that held the lock would block the
        // counting methods and the other callbacks.
        const std::lock_guard lock(mutex);
        hang = webhook_hangs;
        // A refused post is recorded too, so webhook_count() counts tries and not successes. A
        // hanging one is left out.
        if (!hang) webhooks.push_back(body);
        if (!hang && webhook_failures_left > 0) {
          --webhook_failures_left;
          return unexpected(std::string("HTTP 503"));
        }
      }
      // Looks at the stop flag every 10 ms and gives up after 3000 rounds, about 30 s, so a stop
      // that gets lost fails the test instead of blocking it for good.
      for (int i = 0; hang && i < 3000 && !stop; ++i) std::this_thread::sleep_for(10ms);
      if (hang) return unexpected(std::string("stopped"));
      return {};
    };
    made.send_mail = [this](const AlertSettings&, const std::string&, const std::string& message,
                            const std::atomic<bool>&) -> Expected<void, std::string> {
      const std::lock_guard lock(mutex);
      // Recorded before the failure check, so a refused mail counts as a try.
      mails.push_back(message);
      if (mail_failures_left > 0) {
        --mail_failures_left;
        return unexpected(std::string("Login denied"));
      }
      return {};
    };
    made.ping = [this](const std::string&, const std::atomic<bool>&) -> Expected<void, std::string> {
      const std::lock_guard lock(mutex);
      ++pings;
      return {};
    };
    return made;
  }
  std::size_t webhook_count() {
    const std::lock_guard lock(mutex);
    return webhooks.size();
  }
  std::size_t mail_count() {
    const std::lock_guard lock(mutex);
    return mails.size();
  }
  int ping_count() {
    const std::lock_guard lock(mutex);
    return pings;
  }
};

// The journal as the service fills it.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> said;
  AlertService::Say say() {
    return [this](std::string line) {
      const std::lock_guard lock(mutex);
      said.push_back(std::move(line));
    };
  }
  // Returns a copy, so callers can go through the lines while the service keeps writing.
  std::vector<std::string> all() {
    const std::lock_guard lock(mutex);
    return said;
  }
  std::size_t count(const std::string& line) {
    // Goes through all(), which takes the lock; locking here as well would deadlock, since
    // std::mutex is not recursive.
    const auto lines = all();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// succeeds at once.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds bound) {
  const auto ends = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > ends) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

AlertSettings alert_settings() {
  AlertSettings settings;
  // With quick_timings this one minute lasts one second.
  settings.minutes = 1;
  // The last part of the path is what a test looks for in the journal, where just the host may
  // appear.
  settings.webhook = "https://hooks.example.org/services/T000/B000/secret";
  settings.mail = "ops@example.org";
  settings.smtp_address = "smtp://mail.example.org";
  return settings;
}

// A minute of a second, pauses of a second, three tries.
AlertTimings quick_timings() {
  // The pause doubles from first_retry: 1 s, then 2 s. Three tries have two pauses between them,
  // so the 4 s ceiling is not reached.
  return AlertTimings{.minute = 1s, .watch_period = 1s, .first_retry = 1s, .longest_retry = 4s, .tries = 3,
                      .send_limit = 1'000ms};
}

WatchedProfiles profile_one(LinkState state) {
  WatchedProfiles profiles{};
  profiles[0].name = "Toit";
  profiles[0].active = true;
  profiles[0].health.profile_number = 1;
  profiles[0].health.state = state;
  if (state == LinkState::failing) {
    // The failure starts at the moment of the call, so the alert delay runs in full from there.
    profiles[0].health.failing_since = std::time(nullptr);
    profiles[0].health.last_error = "FTP1:[ERREUR] Serveur inaccessible (refus)";
  }
  return profiles;
}

std::time_t now() { return std::time(nullptr); }
std::string time_text(std::time_t at) { return std::to_string(at); }

TEST(AlertService, OneAlertPerWayAfterTheDelayHoweverManyReportsThenOneRecovery) {
  FakeNetwork network;
  Lines lines;
  AlertService service(alert_settings(), quick_timings(), network.transport(), now, time_text);
  service.set_journal(lines.say());
  service.observe(profile_one(LinkState::connected));
  const WatchedProfiles failing = profile_one(LinkState::failing);
  // The alert is due after about 1 s, which leaves some 2 s of further reports in which a
  // duplicate would show.
  for (int i = 0; i < 12; ++i) {  // a report every 250 ms for 3 s
    service.observe(failing);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(network.webhook_count(), 1u);
  EXPECT_EQ(network.mail_count(), 1u);
  EXPECT_EQ(lines.count("FTP1: [SUCCÈS] Alerte envoyée par webhook (hooks.example.org)"), 1u);
  EXPECT_EQ(lines.count("FTP1: [SUCCÈS] Alerte envoyée par e-mail (ops@example.org)"), 1u);

  service.observe(profile_one(LinkState::connected));
  ASSERT_TRUE(wait_for([&] { return network.webhook_count() == 2 && network.mail_count() == 2; }, 5s));
  EXPECT_EQ(lines.count("FTP1: [SUCCÈS] Alerte de rétablissement envoyée par webhook (hooks.example.org)"), 1u);
  // Index 1 is the second post, the recovery; the ASSERT above makes sure it exists.
  EXPECT_NE(network.webhooks[1].find("rétabli"), std::string::npos) << network.webhooks[1];
  for (const std::string& line : lines.all()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << "a webhook's path is its secret: " << line;
  }
}

TEST(AlertService, AFailedSendingIsTriedAgainAfterAGrowingPauseThenGivenUp) {
  FakeNetwork network;
  network.webhook_failures_left = 100;  // never works
  network.mail_failures_left = 1;       // works at the second try
  Lines lines;
  AlertService service(alert_settings(), quick_timings(), network.transport(), now, time_text);
  service.set_journal(lines.say());
  service.observe(profile_one(LinkState::failing));
  const std::string given_up = "FTP1: [ERREUR] Alerte abandonnée par webhook (hooks.example.org) (HTTP 503) après 3 essais";
  // Giving up is the last step to happen: a 1 s delay and pauses of 1 s and 2 s make about 4 s,
  // well within the 10 s. The mail's single retry is due before that.
  ASSERT_TRUE(wait_for([&] { return lines.count(given_up) == 1; }, 10s)) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(lines.count("FTP1: [ERREUR] Alerte non envoyée par webhook (hooks.example.org) (HTTP 503), nouvel essai dans 1 s"), 1u);
  EXPECT_EQ(lines.count("FTP1: [ERREUR] Alerte non envoyée par webhook (hooks.example.org) (HTTP 503), nouvel essai dans 2 s"), 1u);
  EXPECT_EQ(lines.count("FTP1: [ERREUR] Alerte non envoyée par e-mail (ops@example.org) (Login denied), nouvel essai dans 1 s"), 1u);
  EXPECT_EQ(lines.count("FTP1: [SUCCÈS] Alerte envoyée par e-mail (ops@example.org)"), 1u);
  EXPECT_EQ(network.webhook_count(), 3u) << "three tries, no more";
  EXPECT_EQ(network.mail_count(), 2u);
}

TEST(AlertService, APauseOfWholeMinutesIsSaidInMinutes) {
  FakeNetwork network;
  network.webhook_failures_left = 100;
  Lines lines;
  AlertTimings timings = quick_timings();
  // The test does not sit through this pause: it ends once the line announcing it appears, and the
  // service is destroyed with the retry still pending.
  timings.first_retry = 60s;
  timings.longest_retry = 900s;
  AlertSettings settings = alert_settings();
  // Leaves the webhook as the one way to send.
  settings.mail.clear();
  AlertService service(settings, timings, network.transport(), now, time_text);
  service.set_journal(lines.say());
  service.observe(profile_one(LinkState::failing));
  const std::string line =
      "FTP1: [ERREUR] Alerte non envoyée par webhook (hooks.example.org) (HTTP 503), nouvel essai dans 1 min";
  EXPECT_TRUE(wait_for([&] { return lines.count(line) == 1; }, 5s)) << ::testing::PrintToString(lines.all());
}

TEST(AlertService, AStopCutsAHangingSendingShort) {
  FakeNetwork network;
  network.webhook_hangs = true;
  Lines lines;
  // Held by pointer so that the destruction, too, falls inside the measured time.
  auto service = std::make_unique<AlertService>(alert_settings(), quick_timings(), network.transport(), now, time_text);
  service->set_journal(lines.say());
  service->observe(profile_one(LinkState::failing));
  std::this_thread::sleep_for(1500ms);  // past the delay: the webhook hangs
  const auto stopped_at = std::chrono::steady_clock::now();
  service->stop();
  service.reset();
  // Far below the 30 s the fake would hang if the stop flag did not reach it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s) << "the stop reached the hanging sending";
  EXPECT_EQ(network.mail_count(), 0u) << "the mail waited behind the webhook on the one thread";
  EXPECT_TRUE(lines.all().empty()) << "nothing said of a sending the quit cut short";
}

TEST(AlertService, TheWatchIsPingedWhileEveryActiveProfileIsHealthyAndNotWhileOneFails) {
  FakeNetwork network;
  Lines lines;
  AlertSettings settings;
  // No webhook or mail address is set here, so the pings are tested apart from the alerts.
  settings.minutes = 30;
  settings.watch_address = "https://hc-ping.example.org/0f1e2d";
  AlertService service(settings, quick_timings(), network.transport(), now, time_text);
  service.set_journal(lines.say());
  service.observe(profile_one(LinkState::connecting));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(network.ping_count(), 0) << "nothing vouched for before the first session";

  service.observe(profile_one(LinkState::connected));
  ASSERT_TRUE(wait_for([&] { return network.ping_count() >= 2; }, 5s)) << "at once, then each period";
  EXPECT_EQ(lines.count("[SUCCÈS] Veille jointe (hc-ping.example.org)"), 1u) << "said once, not at each ping";

  service.observe(profile_one(LinkState::failing));
  ASSERT_TRUE(wait_for([&] { return lines.count("[ACTION] Veille suspendue : un profil est en échec") == 1; }, 3s));
  // Read after the suspension is in the journal, so pings sent before it do not count against the
  // check below.
  const int pings_when_failing = network.ping_count();
  // With a period of 1 s, at least two pings would fall in this wait if the watch were still
  // running.
  std::this_thread::sleep_for(2500ms);  // two and a half periods
  EXPECT_EQ(network.ping_count(), pings_when_failing);

  // One healthy report is enough to start the pings again.
  service.observe(profile_one(LinkState::connected));
  EXPECT_TRUE(wait_for([&] { return network.ping_count() > pings_when_failing; }, 5s));
}

}  // namespace
}  // namespace orbisk
