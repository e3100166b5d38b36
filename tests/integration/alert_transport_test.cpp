/*
 * Drives the network transport against receivers started on the same machine and checks both ends:
 * what the receiver recorded and what the caller was told. The fixture makes one certificate
 * authority for each test and has it trusted before the test body runs; receivers started with
 * that authority are accepted, one started with another is not. Requests and messages pile up in a
 * receiver for its whole life, so the indices and counts in a test depend on the order of its
 * calls.
 */
#include "alerts/alert_transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "alerts/alert_message.hpp"
#include "integration/support/alert_receivers.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/loopback_ports.hpp"

namespace orbisk::test {
namespace {

using namespace std::chrono_literals;

// Alerts as they leave the station, through libcurl, to real receivers on
// loopback: the webhook's two forms over HTTPS, the e-mail over STARTTLS
// and SMTPS with a login, the ping; and every refusal said in the words the
// journal shows, never with the password.
class AlertTransportTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so a machine that cannot run the receivers shows
  // skipped tests, not failed ones. The authority comes last because the trust store needs the
  // path of its file.
  void SetUp() override {
    if (const auto why = AlertReceiver::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = SmtpReceiver::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto made = TestCa::create();
    ASSERT_TRUE(made) << made.error();
    ca_ = *made;
    trust_.emplace(ca_->ca_file());
  }

  // Declared before trust_, so it is destroyed after it: the authority outlives the trust store
  // built from its file.
  std::shared_ptr<const TestCa> ca_;
  // Optional because it can only be built once SetUp has the authority's file.
  std::optional<ScopedTrustStore> trust_;
  // The transport's calls take a stop flag; this one stays false, so no failure seen here comes
  // from a stop.
  std::atomic<bool> never_stopped_{false};
  AlertTransport transport_ = network_transport(5'000ms);
};

TEST_F(AlertTransportTest, AWebhookGetsJsonOrTextOverHttpsAndAFailureSaysItsStatus) {
  auto receiver = AlertReceiver::start({.tls = true, .ca = ca_});
  ASSERT_TRUE(receiver) << receiver.error();
  AlertSettings settings;
  settings.webhook = (*receiver)->base_url() + "hooks/T0/secret";
  const AlertText text{"Orbisk : « Toit » (FTP1) ne publie plus", "Le profil « Toit » (FTP1) est en échec.\n"};

  // JSON goes first and plain text second, which is what requests[0] and requests[1] rely on
  // below.
  for (const AlertFormat format : {AlertFormat::json, AlertFormat::texte}) {
    settings.format = format;
    const WebhookBody body = webhook_body(text, format);
    const auto sent = transport_.post_webhook(settings, body.content_type, body.body, never_stopped_);
    EXPECT_TRUE(sent) << sent.error() << (*receiver)->output();
  }
  const auto requests = (*receiver)->wait_for_requests(2, 5s);
  ASSERT_EQ(requests.size(), 2u) << (*receiver)->output();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/hooks/T0/secret");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  const auto json = nlohmann::json::parse(requests[0].body);
  // Both keys must hold the same text, the subject, a line break, then the body, so that a service
  // reading either one gets the whole alert.
  EXPECT_EQ(json.at("text"), text.subject + "\n" + text.body);
  EXPECT_EQ(json.at("content"), json.at("text"));
  EXPECT_EQ(requests[1].headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(requests[1].body, text.subject + "\n" + text.body);

  ASSERT_TRUE((*receiver)->set_mode("status:500"));
  // The address is the one that has just worked and only the mode has changed, so the failure can
  // only come from the status. This request is recorded too, as the third.
  const auto refused = transport_.post_webhook(settings, "Content-Type: text/plain", "x", never_stopped_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 500");

  // The dead-man's switch: a GET, a 2xx answer being success.
  ASSERT_TRUE((*receiver)->set_mode("ok"));
  EXPECT_TRUE(transport_.ping((*receiver)->base_url() + "ping/uuid", never_stopped_));
  // Two accepted posts, the one answered with 500, then the ping: four in all, with the ping at
  // index 3.
  const auto all = (*receiver)->wait_for_requests(4, 5s);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].method, "GET");
  EXPECT_EQ(all[3].target, "/ping/uuid");
}

TEST_F(AlertTransportTest, AWebhookOfAnUntrustedCaOrThatNeverAnswersFailsWithinItsLimit) {
  // A second authority that never enters the trust store, so a certificate it signed must be
  // turned down.
  auto other = TestCa::create();
  ASSERT_TRUE(other) << other.error();
  auto untrusted = AlertReceiver::start({.tls = true, .ca = *other});
  ASSERT_TRUE(untrusted) << untrusted.error();
  AlertSettings settings;
  settings.webhook = (*untrusted)->base_url() + "hook";
  const auto refused = transport_.post_webhook(settings, "Content-Type: text/plain", "x", never_stopped_);
  ASSERT_FALSE(refused);
  // These are libcurl's own words, passed on in the reason; only that part is compared, as the
  // rest may differ between builds.
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
  // The handshake fails before any HTTP is sent, so the receiver has no request to record.
  EXPECT_TRUE((*untrusted)->requests().empty()) << "nothing was sent to a server not trusted";

  // Without TLS here, a certificate cannot be the cause: the only thing left to fail on is the
  // silence.
  auto silent = AlertReceiver::start({.tls = false, .ca = nullptr, .mode = "silent"});
  ASSERT_TRUE(silent) << silent.error();
  settings.webhook = (*silent)->base_url() + "hook";
  // Its own transport with a limit of 1s, so the silent case need not wait out the fixture's 5s.
  const AlertTransport quick = network_transport(1'000ms);
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = quick.post_webhook(settings, "Content-Type: text/plain", "x", never_stopped_);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "délai dépassé");
  // The bound is well above the 1s limit to leave room for a slow machine, yet still catches a
  // call that does not end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "bounded by its limit";
}

TEST_F(AlertTransportTest, AnEmailGoesOverStartTlsOrSmtpsWithTheLoginAndNeverInClear) {
  for (const SmtpReceiverMode mode : {SmtpReceiverMode::starttls, SmtpReceiverMode::smtps}) {
    SCOPED_TRACE(mode == SmtpReceiverMode::starttls ? "starttls" : "smtps");
    // A new receiver for each mode, so the counts of messages below start again from zero.
    auto receiver = SmtpReceiver::start({.mode = mode, .ca = ca_});
    ASSERT_TRUE(receiver) << receiver.error();
    AlertSettings settings;
    settings.mail = "ops@example.org";
    settings.smtp_address = (*receiver)->url();
    settings.smtp_user = (*receiver)->user();
    settings.smtp_password = (*receiver)->password();
    const AlertText text{"Orbisk : FTP2 rétabli", "Le profil FTP2 publie de nouveau.\n"};
    const std::string message = mail_message(text, "station@example.org", settings.mail, 0, 1);
    const auto sent = transport_.send_mail(settings, "station@example.org", message, never_stopped_);
    ASSERT_TRUE(sent) << sent.error() << (*receiver)->output();
    const auto mails = (*receiver)->wait_for_messages(1, 5s);
    ASSERT_EQ(mails.size(), 1u) << (*receiver)->output();
    EXPECT_EQ(mails[0].from, "station@example.org");
    // The envelope's recipient comes from settings.mail, without the angle brackets that SMTP puts
    // around it.
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ops@example.org"});
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].user, (*receiver)->user());
    EXPECT_NE(mails[0].text.find("Content-Transfer-Encoding: base64"), std::string::npos);

    // "4711" is a marker: the reason is searched for it below, to show that the password tried
    // does not end up in the error text.
    settings.smtp_password = "not-the-password-4711";
    const auto refused = transport_.send_mail(settings, "station@example.org", message, never_stopped_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("4711"), std::string::npos) << "no password in the reason: " << refused.error();
    // Still the one message from before: the refused attempt added nothing.
    EXPECT_EQ((*receiver)->messages().size(), 1u);
  }

  // A server that offers no STARTTLS is refused before the login.
  auto plain = SmtpReceiver::start({.mode = SmtpReceiverMode::plain, .ca = nullptr});
  ASSERT_TRUE(plain) << plain.error();
  AlertSettings settings;
  settings.mail = "ops@example.org";
  settings.smtp_address = (*plain)->url();
  settings.smtp_user = (*plain)->user();
  settings.smtp_password = (*plain)->password();
  // The settings carry the right login, so the refusal comes from the lack of STARTTLS and not
  // from a bad password.
  const auto in_clear = transport_.send_mail(settings, "station@example.org", "Subject: x\r\n\r\nx\r\n", never_stopped_);
  ASSERT_FALSE(in_clear);
  EXPECT_TRUE((*plain)->messages().empty());
  // The receiver's output shows the commands it was sent. That AUTH is missing proves something
  // only together with the next check: an EHLO shows that the client did connect and speak before
  // it gave up.
  EXPECT_EQ((*plain)->output().find(">> b'AUTH"), std::string::npos) << "the login never travelled: " << (*plain)->output();
  EXPECT_NE((*plain)->output().find(">> b'EHLO"), std::string::npos) << "the server was reached: " << (*plain)->output();
}

}  // namespace
}  // namespace orbisk::test
