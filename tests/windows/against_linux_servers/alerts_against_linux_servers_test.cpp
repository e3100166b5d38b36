// The alerts of the Windows build against receivers on the Linux side
// (driven by tests/windows/wine_driver): a webhook's POST over HTTPS, the
// dead-man's switch's GET and an e-mail over STARTTLS with the login, each
// certificate checked by the system's chain engine against the run's CA in
// the user's ROOT store (put there by this program's FTP tests' set-up).
//
// What the driver gives, in the environment:
//   ORBISK_TEST_ALERT_WEBHOOK   the webhook's address ("https://localhost:port/hook")
//   ORBISK_TEST_ALERT_PING      the ping's address
//   ORBISK_TEST_ALERT_SMTP      "smtp://localhost:port", STARTTLS offered
//   ORBISK_TEST_ALERT_USER, ORBISK_TEST_ALERT_PASSWORD   its one account

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "alerts/alert_message.hpp"
#include "alerts/alert_transport.hpp"

namespace orbisk {
namespace {

std::string given(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(WineAlerts, AWebhookAPingAndAnEmailLeaveOverTls) {
  AlertSettings settings;
  settings.webhook = given("ORBISK_TEST_ALERT_WEBHOOK");
  if (settings.webhook.empty()) GTEST_SKIP() << "run by the Wine driver, which gives the receivers";
  settings.mail = "ops@example.org";
  settings.smtp_address = given("ORBISK_TEST_ALERT_SMTP");
  settings.smtp_user = given("ORBISK_TEST_ALERT_USER");
  settings.smtp_password = given("ORBISK_TEST_ALERT_PASSWORD");
  const AlertTransport transport = network_transport(std::chrono::milliseconds(10'000));
  const std::atomic<bool> never_stopped{false};
  const AlertEvent event{.kind = AlertEvent::Kind::failing,
                         .profile_number = 1,
                         .profile_name = "Toit",
                         .failing_since = 0,
                         .at = 1800,
                         .reason = "FTP1:[ERREUR] Serveur inaccessible (refus)",
                         .waiting = 2};
  const AlertText text = alert_text(event, [](std::time_t at) { return std::to_string(at); });

  const WebhookBody body = webhook_body(text, AlertFormat::json);
  const auto posted = transport.post_webhook(settings, body.content_type, body.body, never_stopped);
  EXPECT_TRUE(posted) << posted.error();
  const auto pinged = transport.ping(given("ORBISK_TEST_ALERT_PING"), never_stopped);
  EXPECT_TRUE(pinged) << pinged.error();
  const std::string from = mail_sender(settings);
  const auto mailed =
      transport.send_mail(settings, from, mail_message(text, from, settings.mail, 1800, 1), never_stopped);
  EXPECT_TRUE(mailed) << mailed.error();
}

}  // namespace
}  // namespace orbisk
