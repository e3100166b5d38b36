#include "station/station.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_transport.hpp"
#include "integration/support/alert_receivers.hpp"
#include "integration/support/worker_fixture.hpp"
#include "integration/support/worker_harness.hpp"
#include "support/file_contents.hpp"
#include "upload/profile_worker.hpp"

namespace orbisk::test {
namespace {

// A minute of a second: AlerteMinutes 2 is a delay of 2 s.
AlertTimings quick_alert_timings() {
  return AlertTimings{.minute = 1s, .watch_period = 1s, .first_retry = 1s, .longest_retry = 2s, .tries = 3,
                      .send_limit = 2'000ms};
}

// A journal line's text after its "HH:MM:SS - ".
std::string without_time(const std::string& line) {
  const auto dash = line.find(" - ");
  return dash == std::string::npos ? line : line.substr(dash + 3);
}

// A station as its hosts run one (open, status file, alerts, the first
// generation, drains, the quit), its workers on a runtime of the test's
// own with the tests' short timings. The test's thread is the host's.
class StationRun {
 public:
  StationRun(Config config, OrbiskSettings settings, const fs::path& base,
             AlertTimings alert_timings = quick_alert_timings())
      : station_(open_station(std::move(config), {})), status_file_(base / "orbisk-status.json") {
    station_.settings = std::move(settings);
    keep_status_file(station_, status_file_);
    keep_alerts(station_, alert_timings, network_transport(alert_timings.send_limit));
    Timings timings = restart_timings();
    timings.keep_alive_idle = 1s;  // a stopped server is noticed within a second
    start_first_generation(station_, [this, timings, base](MessageSender tx, WorkerPlan plan, StopReceiver stop,
                                                           std::size_t number) {
      asio::co_spawn(asio::make_strand(io_),
                     run_profile_worker(std::move(tx), std::move(plan.profile), std::move(stop), number, timings, base,
                                        WorkerServices{}, std::move(plan.site)),
                     asio::detached);
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~StationRun() {
    if (!quit_) quit();
    station_.alerts.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Drains until `done` holds or `bound` passes.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto ends = std::chrono::steady_clock::now() + bound;
    for (;;) {
      drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > ends) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  void run_for(std::chrono::milliseconds time) {
    (void)wait_for([] { return false; }, time);
  }

  std::size_t count_line(const std::string& line) {
    drain();
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_lines_starting(const std::string& start) {
    drain();
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(start); }));
  }
  std::string journal() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // Profile 1's entry in orbisk-status.json, as it stands.
  nlohmann::json first_profile_status() const {
    const auto parsed = nlohmann::json::parse(read_file_text(status_file_), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed["profiles"][0];
  }
  std::string first_profile_state() const {
    const auto entry = first_profile_status();
    return entry.is_object() ? entry.value("state", std::string("?")) : std::string("?");
  }

  // The hosts' quit, with no delay, and the station's end (its alert
  // thread joined); true once both came.
  bool quit() {
    quit_ = true;
    std::atomic<bool> done{false};
    quit_station(station_, io_.get_executor(), [&done] { done = true; }, 0ms);
    const bool ended = wait_for([&] { return done.load(); }, 5s);
    station_.alerts.reset();
    return ended;
  }

 private:
  void drain() {
    drain_messages(station_, [] { return std::time(nullptr); },
                   StationEvents{.line_added = [this](const JournalLine& line) { lines_.push_back(without_time(line.text)); },
                                 .picture_updated = {},
                                 .update_finished = {}});
  }

  asio::io_context io_;
  orbisk::Station station_;
  fs::path status_file_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
  bool quit_ = false;
};

class StationAlerts : public WorkerTest {
 protected:
  void SetUp() override {
    if (const auto why = AlertReceiver::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = SmtpReceiver::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }

  Config config_for(const FtpTestServer& server) const {
    Config config;
    config.profile1 = profile_for(fmt::format("127.0.0.1:{}", server.port()), server, files_);
    config.profile1.name = "Toit";
    return config;
  }

  test::Station files_;
};

std::size_t count_posts(const std::vector<ReceivedRequest>& requests, const std::string& says) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ReceivedRequest& r) {
    return r.method == "POST" && r.body.find(says) != std::string::npos;
  }));
}
std::size_t count_pings(const std::vector<ReceivedRequest>& requests) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [](const ReceivedRequest& r) { return r.method == "GET"; }));
}

// The whole life of a streak, against a real FTP server, a webhook and
// ping receiver over HTTPS and a mail server with STARTTLS: a quiet band
// gives nothing and the watch is pinged; the server goes away and one
// alert goes out per way after the delay, however many failed passes
// follow, while the pings stop; it comes back, and one "rétabli" per way
// follows and the pings resume. orbisk-status.json at each step.
TEST_F(StationAlerts, AServerThatGoesAwayAlertsOnceAfterTheDelayAndOnceWhenItIsBack) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  auto hooks = AlertReceiver::start({.tls = true, .ca = *ca});
  ASSERT_TRUE(hooks) << hooks.error();
  auto mail = SmtpReceiver::start({.mode = SmtpReceiverMode::starttls, .ca = *ca});
  ASSERT_TRUE(mail) << mail.error();

  OrbiskSettings settings;
  settings.alerts.minutes = 2;
  settings.alerts.webhook = (*hooks)->base_url() + "hook/secret-token";
  settings.alerts.mail = "ops@example.org";
  settings.alerts.smtp_address = (*mail)->url();
  settings.alerts.smtp_user = (*mail)->user();
  settings.alerts.smtp_password = (*mail)->password();
  settings.alerts.watch_address = (*hooks)->base_url() + "ping/secret-uuid";
  StationRun run(config_for(*server), settings, files_.base());

  // A quiet band longer than the delay: pinged, no alert.
  ASSERT_TRUE(run.wait_for([&] { return run.first_profile_state() == "connected"; }, 10s)) << run.journal();
  ASSERT_TRUE(run.wait_for([&] { return count_pings((*hooks)->requests()) >= 1; }, 5s)) << (*hooks)->output();
  // Said once the ping's answer is in, a moment after the receiver took it.
  EXPECT_TRUE(run.wait_for([&] { return run.count_line("[SUCCÈS] Veille jointe (127.0.0.1)") == 1; }, 5s))
      << run.journal();
  run.run_for(3'000ms);
  EXPECT_EQ(count_posts((*hooks)->requests(), ""), 0u) << "a quiet band is no failure";
  EXPECT_GE(count_pings((*hooks)->requests()), 2u) << "a ping each period while healthy";

  // The server goes: failing, the pings stop, one alert per way after 2 s.
  server->stop();
  ASSERT_TRUE(run.wait_for([&] { return run.first_profile_state() == "failing"; }, 10s)) << run.journal();
  EXPECT_FALSE(run.first_profile_status()["failing_since"].is_null());
  ASSERT_TRUE(run.wait_for([&] { return count_posts((*hooks)->requests(), "ne publie plus") == 1; }, 10s))
      << run.journal() << (*hooks)->output();
  const std::size_t pings_when_failing = count_pings((*hooks)->requests());
  ASSERT_EQ((*mail)->wait_for_messages(1, 5s).size(), 1u) << (*mail)->output();
  run.run_for(3'000ms);  // several failed passes more
  EXPECT_EQ(count_posts((*hooks)->requests(), "ne publie plus"), 1u) << "one alert per streak, not one per pass";
  EXPECT_EQ((*mail)->messages().size(), 1u);
  EXPECT_EQ(count_pings((*hooks)->requests()), pings_when_failing) << "no ping while a profile fails";
  EXPECT_EQ(run.count_line("[ACTION] Veille suspendue : un profil est en échec"), 1u) << run.journal();
  EXPECT_EQ(run.count_line("FTP1: [SUCCÈS] Alerte envoyée par webhook (127.0.0.1)"), 1u) << run.journal();
  EXPECT_EQ(run.count_line("FTP1: [SUCCÈS] Alerte envoyée par e-mail (ops@example.org)"), 1u) << run.journal();
  std::string posted = "{}";
  for (const auto& request : (*hooks)->requests()) {
    if (request.method == "POST") posted = request.body;
  }
  const auto alert = nlohmann::json::parse(posted, nullptr, false);
  const std::string text = alert.is_object() ? alert.value("text", std::string()) : std::string();
  EXPECT_NE(text.find("« Toit » (FTP1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Dernière raison : Serveur inaccessible"), std::string::npos) << text;
  EXPECT_NE(text.find("Captures en attente : 0"), std::string::npos) << text;
  const ReceivedMail sent = (*mail)->messages().front();
  EXPECT_TRUE(sent.tls);
  EXPECT_EQ(sent.user, (*mail)->user());
  EXPECT_EQ(sent.recipients, std::vector<std::string>{"ops@example.org"});

  // Back: one "rétabli" per way, and the pings again.
  ASSERT_TRUE(server->restart()) << server->output();
  ASSERT_TRUE(run.wait_for([&] { return count_posts((*hooks)->requests(), "rétabli") == 1; }, restart_bound))
      << run.journal();
  ASSERT_EQ((*mail)->wait_for_messages(2, 5s).size(), 2u) << (*mail)->output();
  EXPECT_TRUE(run.wait_for([&] { return run.first_profile_state() == "connected"; }, 5s));
  EXPECT_TRUE(run.wait_for([&] { return count_pings((*hooks)->requests()) > pings_when_failing; }, 5s));
  EXPECT_TRUE(run.wait_for(
      [&] {
        return run.count_line("FTP1: [SUCCÈS] Alerte de rétablissement envoyée par webhook (127.0.0.1)") == 1;
      },
      5s))
      << run.journal();

  // Nothing secret anywhere the station speaks.
  for (const std::string& secret : {std::string("secret-token"), std::string("secret-uuid"), (*mail)->password()}) {
    EXPECT_EQ(run.journal().find(secret), std::string::npos) << secret;
    for (const auto& request : (*hooks)->requests()) EXPECT_EQ(request.body.find(secret), std::string::npos);
    for (const auto& message : (*mail)->messages()) EXPECT_EQ(message.text.find(secret), std::string::npos);
  }
}

// A webhook and a mail server that take the connection and never answer,
// each sending allowed 30 s: while the alert hangs, captures are published
// as always, and the quit (the alert thread's end included) comes at once.
TEST_F(StationAlerts, AReceiverThatNeverAnswersDelaysNeitherAPublicationNorTheQuit) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  auto hooks = AlertReceiver::start({.tls = false, .ca = nullptr, .mode = "silent"});
  ASSERT_TRUE(hooks) << hooks.error();
  auto mail = SmtpReceiver::start({.mode = SmtpReceiverMode::silent, .ca = nullptr});
  ASSERT_TRUE(mail) << mail.error();
  RefusingPort no_site;

  // The site is never reached: the profile fails by its web check alone,
  // while it publishes.
  OrbiskSettings settings;
  settings.profiles[0].web_address = fmt::format("http://127.0.0.1:{}/pics/", no_site.port());
  settings.alerts.minutes = 1;
  settings.alerts.webhook = (*hooks)->base_url() + "hook";
  settings.alerts.mail = "ops@example.org";
  settings.alerts.smtp_address = (*mail)->url();
  // Each sending may hang for 30 s: anything that waited on one would show.
  AlertTimings hanging = quick_alert_timings();
  hanging.send_limit = 30'000ms;
  StationRun run(config_for(*server), settings, files_.base(), hanging);
  files_.drop_capture("first.jpg", jpeg("first"));
  ASSERT_TRUE(run.wait_for([&] { return run.count_line("FTP1: [SUCCÈS] first.jpg envoyé.") == 1; }, 10s))
      << run.journal();
  const auto web_state = [&] {
    return run.first_profile_status().value("web", nlohmann::json::object()).value("state", std::string());
  };
  ASSERT_TRUE(run.wait_for([&] { return web_state() == "absent"; }, 15s))
      << run.journal();
  ASSERT_TRUE(run.wait_for([&] { return !(*hooks)->requests().empty(); }, 10s)) << (*hooks)->output();

  // The alert thread now hangs on the webhook: a capture goes out regardless.
  const auto dropped = std::chrono::steady_clock::now();
  files_.drop_capture("second.jpg", jpeg("second"));
  ASSERT_TRUE(run.wait_for([&] { return run.count_line("FTP1: [SUCCÈS] second.jpg envoyé.") == 1; }, 10s))
      << run.journal();
  // Bounds far below the 30 s a sending may hang, with room for an
  // emulated run (the arm64 suite runs under QEMU).
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 10s) << "published while the alert hung";
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("second"));

  const auto quit_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.quit());
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s) << "the quit waited for nothing";
}

}  // namespace
}  // namespace orbisk::test
