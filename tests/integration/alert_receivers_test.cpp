// The alert receivers themselves, spoken to through libcurl as the engine
// will: what they record, what they refuse, how they answer. These prove the
// fixtures that the alert tests stand on, not the product.

#include "integration/support/alert_receivers.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/server_or_skip.hpp"

namespace orbisk::test {
namespace {

using namespace std::chrono_literals;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The timeout bounds the whole transfer, connection included. CURLOPT_NOSIGNAL keeps libcurl from
// using signals, which matters because one test runs a transfer on a second thread. libcurl copies
// the URL, so callers may pass a temporary string.
Easy easy_handle(const std::string& url, std::chrono::milliseconds timeout) {
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

// Claims the whole piece: a smaller count would make libcurl abort the transfer, and with no write
// function at all the body would go to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// `code` says whether the transfer itself worked, `status` what the server answered. A 500 still
// comes with CURLE_OK, because CURLOPT_FAILONERROR is not set, and `status` stays 0 when no answer
// came.
struct HttpAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
};

// GET `url`, or POST `body` as JSON when there is one.
HttpAnswer fetch(const std::string& url, const std::filesystem::path& ca_file, std::chrono::milliseconds timeout,
                 const std::string* json_body = nullptr) {
  auto easy = easy_handle(url, timeout);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
  // An empty path keeps libcurl's own default for its certificates.
  if (!ca_file.empty()) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca_file.c_str());
  // libcurl keeps only a pointer to this list, so it has to outlive curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (json_body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // This option also turns the request into a POST. The body is not copied, so the caller's
    // string must last until the transfer ends.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, json_body->c_str());
  }
  HttpAnswer answer;
  answer.code = curl_easy_perform(easy.get());
  // Asked for after a failed transfer too, since the timeout test checks that no status came.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The callable refers to `options` and moves out of it, so it must run at most once and before
// this function returns.
ServerStart<std::unique_ptr<AlertReceiver>> start_web(AlertReceiverOptions options) {
  return start_unless_unavailable(AlertReceiver::unavailable_reason(),
                                  [&] { return AlertReceiver::start(std::move(options)); });
}

TEST(AlertReceiver, RecordsAPostOverHttpsAndAPingInOrder) {
  ORBISK_SERVER_OR_SKIP(receiver, start_web({.tls = true}));
  const std::string body = R"({"text": "FTP1: publication arrêtée", "content": "FTP1: publication arrêtée"})";
  // The "%20" must come back as it was sent: the target on record is the raw one, query included,
  // not a decoded form.
  const auto posted = fetch(receiver->base_url() + "hooks/station?token=a%20b", receiver->ca_file(), 10s, &body);
  ASSERT_EQ(posted.code, CURLE_OK) << curl_easy_strerror(posted.code) << receiver->output();
  EXPECT_EQ(posted.status, 200);
  const auto pinged = fetch(receiver->base_url() + "ping/42", receiver->ca_file(), 10s);
  ASSERT_EQ(pinged.code, CURLE_OK) << curl_easy_strerror(pinged.code);

  // The ping starts only once the post has been answered, so index 0 is the post and index 1 the
  // ping.
  const auto requests = receiver->wait_for_requests(2, 5s);
  ASSERT_EQ(requests.size(), 2u) << receiver->output();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/hooks/station?token=a%20b");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(receiver->port()));
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/ping/42");
  EXPECT_EQ(requests[1].body, "");
}

TEST(AlertReceiver, AnswersPerTheModeOfTheMomentAndRecordsEveryRequest) {
  // One receiver serves all three requests. It starts out failing, and each set_mode applies to
  // the next fetch without a restart; the count at the end shows that the 500 and the 429 were
  // recorded like the 200.
  ORBISK_SERVER_OR_SKIP(receiver, start_web({.mode = "status:500"}));
  EXPECT_EQ(fetch(receiver->base_url(), {}, 10s).status, 500);
  ASSERT_TRUE(receiver->set_mode("ok"));
  EXPECT_EQ(fetch(receiver->base_url(), {}, 10s).status, 200);
  ASSERT_TRUE(receiver->set_mode("status:429"));
  EXPECT_EQ(fetch(receiver->base_url(), {}, 10s).status, 429);
  EXPECT_EQ(receiver->wait_for_requests(3, 5s).size(), 3u) << receiver->output();
}

// A hung service holds one connection; the next one is served all the same.
TEST(AlertReceiver, SilentHoldsARequestUntilItsTimeoutWithoutHoldingUpOthers) {
  ORBISK_SERVER_OR_SKIP(receiver, start_web({.mode = "silent"}));
  // Atomic because the main thread reads it while the holder still runs. `held` needs no such
  // care: it is read only after join().
  std::atomic<bool> held_ended{false};
  HttpAnswer held;
  std::thread holder([&] {
    held = fetch(receiver->base_url() + "held", {}, 3s);
    held_ended = true;
  });
  // The mode may change only once the held request is on record; otherwise that request could
  // arrive late and be answered under "ok".
  const bool held_arrived = receiver->wait_for_requests(1, 5s).size() == 1;
  const bool mode_set = receiver->set_mode("ok").has_value();
  const auto answered = fetch(receiver->base_url() + "answered", {}, 2s);
  // Must be read before join(), after which the flag is true whatever happened. The second fetch
  // has 2s and the held one 3s, so a receiver that serves one connection at a time would show up
  // as a failure.
  const bool answered_while_held = !held_ended;
  holder.join();

  // The checks wait until after join(): a failed ASSERT returns at once, and destroying a thread
  // not yet joined would end the whole test program.
  ASSERT_TRUE(held_arrived) << receiver->output();
  ASSERT_TRUE(mode_set);
  EXPECT_EQ(answered.code, CURLE_OK) << curl_easy_strerror(answered.code);
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(answered_while_held);
  EXPECT_EQ(held.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(held.code);
  EXPECT_EQ(held.status, 0);
}

// ------------------------------------------------------------------- mail

struct MailAttempt {
  CURLcode code = CURLE_OK;
  // For SMTP, libcurl's response code is the last reply code the server gave, such as 535 for a
  // refused login; 0 when it gave none.
  long last_reply = 0;
};

struct MailSend {
  std::string password;
  // TLS is required unless a case says otherwise; the refusal cases that need a clear connection
  // pass CURLUSESSL_NONE.
  curl_usessl use_ssl = CURLUSESSL_ALL;
  std::chrono::milliseconds timeout = 10s;
};

// Lines end in CRLF and an empty line parts the headers from the body. The text on record is
// compared with this one whole, so a lost or added line ending fails the test.
constexpr const char* mail_text =
    "From: <station@example.org>\r\nTo: <op@example.org>\r\nSubject: Orbisk: FTP1\r\n\r\n"
    "Plus aucune publication depuis 06:00.\r\n";

// The view at `source` is its own cursor: each call copies what fits and drops it from the front.
// Once it is empty the call returns 0, which libcurl takes as the end of the message.
std::size_t read_text(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* rest = static_cast<std::string_view*>(source);
  const std::size_t n = std::min(rest->size(), size * count);
  rest->copy(buffer, n);
  rest->remove_prefix(n);
  return n;
}

// Goes through one whole SMTP session with a login and two recipients, and reports libcurl's code
// and the server's last reply without judging them, so that the tests of success and of refusal
// can share it.
MailAttempt send_mail(const SmtpReceiver& receiver, const MailSend& how) {
  auto easy = easy_handle(receiver.url(), how.timeout);
  curl_easy_setopt(easy.get(), CURLOPT_USE_SSL, static_cast<long>(how.use_ssl));
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, receiver.ca_file().c_str());
  curl_easy_setopt(easy.get(), CURLOPT_USERNAME, receiver.user().c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PASSWORD, how.password.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_MAIL_FROM, "<station@example.org>");
  // The inner append starts the list from null and the outer one extends it. libcurl does not copy
  // the list, hence an owner that lives to the end of the function.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
      curl_slist_append(curl_slist_append(nullptr, "<op@example.org>"), "<second@example.org>"),
      &curl_slist_free_all);
  curl_easy_setopt(easy.get(), CURLOPT_MAIL_RCPT, recipients.get());
  // A fresh view for each attempt, since read_text uses it up.
  std::string_view rest = mail_text;
  curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, &read_text);
  curl_easy_setopt(easy.get(), CURLOPT_READDATA, &rest);
  curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
  MailAttempt attempt;
  attempt.code = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &attempt.last_reply);
  return attempt;
}

ServerStart<std::unique_ptr<SmtpReceiver>> start_smtp(SmtpReceiverOptions options) {
  return start_unless_unavailable(SmtpReceiver::unavailable_reason(),
                                  [&] { return SmtpReceiver::start(std::move(options)); });
}

// Run once for each way to TLS: STARTTLS on a clear connection, and TLS from the first byte.
class SmtpReceiverTakes : public ::testing::TestWithParam<SmtpReceiverMode> {};

TEST_P(SmtpReceiverTakes, AnAuthenticatedMessageOverTlsWithItsEnvelope) {
  ORBISK_SERVER_OR_SKIP(receiver, start_smtp({.mode = GetParam()}));
  const auto sent = send_mail(*receiver, {.password = receiver->password()});
  ASSERT_EQ(sent.code, CURLE_OK) << curl_easy_strerror(sent.code) << receiver->output();

  const auto messages = receiver->wait_for_messages(1, 5s);
  ASSERT_EQ(messages.size(), 1u) << receiver->output();
  EXPECT_EQ(messages[0].from, "station@example.org");
  // Two recipients, in the order they were given, show that the envelope is recorded in full: the
  // "To" header names only the first.
  EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"op@example.org", "second@example.org"}));
  EXPECT_EQ(messages[0].text, mail_text);
  EXPECT_TRUE(messages[0].tls);
  EXPECT_EQ(messages[0].user, receiver->user());
}

// Names the cases "smtps" and "starttls" where GoogleTest would number them.
INSTANTIATE_TEST_SUITE_P(Modes, SmtpReceiverTakes,
                         ::testing::Values(SmtpReceiverMode::starttls, SmtpReceiverMode::smtps),
                         [](const auto& info) { return info.param == SmtpReceiverMode::smtps ? "smtps" : "starttls"; });

// One row of the refusal table: how the receiver is set up, what the client does, and the libcurl
// code and last reply that must result.
struct Refusal {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  SmtpReceiverMode mode;
  bool right_password;
  curl_usessl use_ssl;
  CURLcode code;
  long last_reply;
  // What the receiver answered, as its output shows it; null: no answer.
  const char* reply = nullptr;
};

// The receiver logs a reply just after sending it: the client may have read
// it before the line is written.
bool output_shows(const SmtpReceiver& receiver, const char* reply) {
  // Looks every 20ms for up to 5s. The search comes before the deadline test, so a line already
  // written returns at once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (receiver.output().find(reply) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class SmtpReceiverRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(SmtpReceiverRefuses, AndRecordsNothing) {
  const Refusal& refusal = GetParam();
  ORBISK_SERVER_OR_SKIP(receiver, start_smtp({.mode = refusal.mode}));
  const auto sent = send_mail(*receiver, {.password = refusal.right_password ? receiver->password() : "wrong",
                                          .use_ssl = refusal.use_ssl,
                                          // Long enough for a handshake, except where none comes.
                                          .timeout = refusal.mode == SmtpReceiverMode::silent ? 1s : 10s});
  // EXPECT and not ASSERT, so that a wrong code still lets the reply and the empty record be
  // checked in the same run.
  EXPECT_EQ(sent.code, refusal.code) << curl_easy_strerror(sent.code) << receiver->output();
  EXPECT_EQ(sent.last_reply, refusal.last_reply);
  if (refusal.reply != nullptr) {
    EXPECT_TRUE(output_shows(*receiver, refusal.reply)) << receiver->output();
  }
  // A taken message is on record before its 250 goes out.
  EXPECT_TRUE(receiver->messages().empty());
}

// Each row has one cause of refusal. The wrong password is tried over both kinds of TLS, while
// "no_starttls" and "silent" use the right one, so their failure cannot come from the login.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpReceiverRefuses,
    ::testing::Values(
        Refusal{"wrong_password", SmtpReceiverMode::starttls, false, CURLUSESSL_ALL, CURLE_LOGIN_DENIED, 535,
                "535 5.7.8 Authentication credentials invalid"},
        Refusal{"wrong_password_smtps", SmtpReceiverMode::smtps, false, CURLUSESSL_ALL, CURLE_LOGIN_DENIED, 535,
                "535 5.7.8 Authentication credentials invalid"},
        // No STARTTLS: AUTH is not even offered, and MAIL is refused for
        // that reason (not only for want of a login).
        Refusal{"no_starttls", SmtpReceiverMode::starttls, true, CURLUSESSL_NONE, CURLE_SEND_ERROR, 530,
                "530 Must issue a STARTTLS command first"},
        // Connected, never greeted.
        Refusal{"silent", SmtpReceiverMode::silent, true, CURLUSESSL_NONE, CURLE_OPERATION_TIMEDOUT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbisk::test
