#pragma once
// The station's alerts, away from every other thread: it watches the
// profiles' health as the host hands it in (AlertWatch), sends each alert
// due by webhook and by e-mail, each way on its own queue, tries a failed
// sending again with a growing pause, and pings the dead-man's switch
// while every active profile is healthy. Everything it does is said in
// the journal, and nothing it does waits on or delays a publication, an
// apply or the quit: its one thread sleeps until the next thing is due,
// each sending is bounded, and a stop cuts a sending under way short
// (libcurl looks at the flag at least once a second).
//
// Lines (n: the profile's number; {way}: "webhook (host)" or
// "e-mail (recipient)"; a webhook's or a ping's address is shown by its
// host alone, since the rest of it is often the secret):
//   "FTPn: [SUCCÈS] Alerte envoyée par {way}"
//   "FTPn: [SUCCÈS] Alerte de rétablissement envoyée par {way}"
//   "FTPn: [ERREUR] Alerte non envoyée par {way} ({reason}), nouvel essai dans {pause}"
//   "FTPn: [ERREUR] Alerte abandonnée par {way} ({reason}) après {k} essais"
//   "[SUCCÈS] Veille jointe ({host})"            the first ping, and the first after a failure
//   "[ERREUR] Veille non jointe ({host} : {reason})"   the first failure of a run
//   "[ACTION] Veille suspendue : un profil est en échec"  when pings stop for that

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "alerts/alert_message.hpp"
#include "alerts/alert_transport.hpp"
#include "alerts/alert_watch.hpp"
#include "config/orbisk_file.hpp"

namespace orbisk {

struct AlertTimings {
  std::chrono::seconds minute{60};        // AlerteMinutes' unit
  std::chrono::seconds watch_period{300};  // between two pings of UrlVeille
  std::chrono::seconds first_retry{30};    // doubled at each failed try...
  std::chrono::seconds longest_retry{900};  // ...up to this
  int tries = 6;                            // then the alert is given up
  std::chrono::milliseconds send_limit{10'000};
};

// Whether `settings` asks for anything at all (a way to send an alert, or
// a ping): a station that asks for nothing runs no alert thread.
bool wants_alerts(const AlertSettings& settings);

class AlertService {
 public:
  using Say = std::function<void(std::string line)>;  // called on the service's thread
  using Clock = std::function<std::time_t()>;

  AlertService(AlertSettings settings, AlertTimings timings, AlertTransport transport, Clock clock,
               AlertTimeText time_text);
  // Stops, then waits for the thread: at once unless a sending is under
  // way, which the stop cuts short. Alerts not yet sent are dropped.
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  // New settings (an apply): streaks under way and queued alerts are kept.
  void configure(AlertSettings settings);
  // Where the journal lines go from now on (each generation's channel).
  void set_journal(Say say);
  // The profiles as they stand, at each change; never waits.
  void observe(const WatchedProfiles& profiles);
  // Asks the thread to end and cuts a sending under way short; never waits.
  void stop();

 private:
  using SteadyClock = std::chrono::steady_clock;
  enum class Way { webhook, mail };
  struct Pending {
    AlertEvent event;
    AlertText text;
    int tries = 0;
    SteadyClock::time_point due{};
  };
  struct Ping {
    std::optional<SteadyClock::time_point> last_try;
    bool reached = false;      // the last try's answer
    bool said_reached = false;  // "jointe" said since the last failure
    bool said_failed = false;   // "non jointe" said since the last success
    bool running = false;       // pings are being sent (for "suspendue")
  };

  void run();
  void step(const WatchedProfiles& profiles, const AlertSettings& settings);
  void queue_alerts(const std::vector<AlertEvent>& events, const AlertSettings& settings);
  void send_due(Way way, const AlertSettings& settings);
  Expected<void, std::string> send(Way way, const Pending& pending, const AlertSettings& settings);
  void ping_if_due(const AlertSettings& settings);
  std::optional<SteadyClock::time_point> ping_due(const AlertSettings& settings) const;
  std::optional<SteadyClock::time_point> next_wake(const AlertSettings& settings) const;
  std::string way_text(Way way, const AlertSettings& settings) const;
  void say(std::string line);

  AlertTimings timings_;
  AlertTransport transport_;
  Clock clock_;
  AlertTimeText time_text_;
  AlertWatch watch_;  // the thread's alone
  std::deque<Pending> webhook_queue_;
  std::deque<Pending> mail_queue_;
  Ping ping_;
  std::size_t serial_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  AlertSettings settings_;
  Say say_;
  std::optional<WatchedProfiles> latest_;
  bool changed_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace orbisk
