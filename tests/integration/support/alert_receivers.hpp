#pragma once
// The places an alert goes to, as real servers on loopback: a web server that
// takes webhook posts and dead man's switch pings (alert_receiver.py), and a
// mail server that takes messages through SMTP (smtp_receiver.py, aiosmtpd).
// Each records what it received in a JSON-lines file of its scratch folder,
// which the test reads back here.
//
// Both are Python processes that the test starts on 127.0.0.1 at a port the
// kernel picks (the script reports it on its output before start() returns),
// in a scratch folder of their own; stop() ends them by their PID, and the
// destructor stops them and removes the folder. They also end by themselves
// once the test process is gone. Every wait is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

// One request as the web receiver read it.
struct ReceivedRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // the path with its query
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated one joined by ", "
  std::string body;                            // as UTF-8 text
};

struct AlertReceiverOptions {
  bool tls = false;
  // TLS only; null: a CA of the receiver's own, which the test can trust
  // through ca_file().
  std::shared_ptr<const TestCa> ca{};
  // How it answers every request, until set_mode() says otherwise:
  //   "ok"             200
  //   "status:<code>"  that status (a webhook service that fails, "status:500")
  //   "silent"         reads the request and never answers (a hung service);
  //                    other connections are served meanwhile
  std::string mode = "ok";
  std::chrono::milliseconds ready_limit{10'000};
};

class AlertReceiver {
 public:
  // Empty when the receiver can run here; otherwise why not, for GTEST_SKIP.
  static std::string unavailable_reason();
  static Expected<std::unique_ptr<AlertReceiver>, std::string> start(AlertReceiverOptions options);

  ~AlertReceiver();
  AlertReceiver(const AlertReceiver&) = delete;
  AlertReceiver& operator=(const AlertReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/" or "https://127.0.0.1:{port}/".
  std::string base_url() const;
  // The CA to trust for this receiver's certificate; empty in plain HTTP.
  std::filesystem::path ca_file() const;
  // Takes effect from the next request on (one already held silent stays so).
  Expected<void, std::string> set_mode(std::string_view mode);
  // Every request received so far, in order, answered or not.
  std::vector<ReceivedRequest> requests() const;
  // Waits up to `bound` for at least `count` requests; those received by
  // then (fewer when the bound passed).
  std::vector<ReceivedRequest> wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;
  // The receiver's output (a line per request and its answer), to explain a
  // failure.
  std::string output() const;
  void stop();

 private:
  explicit AlertReceiver(AlertReceiverOptions options) : options_(std::move(options)) {}
  Expected<void, std::string> launch();

  AlertReceiverOptions options_;
  std::filesystem::path scratch_;
  std::uint16_t port_ = 0;
  ProcessIdentity process_;
};

// One message as the mail receiver took it.
struct ReceivedMail {
  std::string from;                     // the envelope's sender (MAIL FROM)
  std::vector<std::string> recipients;  // the envelope's (RCPT TO), in order
  std::string text;                     // the message as sent: headers, blank line, body
  bool tls = false;                     // whether the session was encrypted when it was sent
  std::string user;                     // who authenticated; empty for nobody
};

enum class SmtpReceiverMode {
  starttls,  // plain SMTP offering STARTTLS, refusing MAIL and AUTH before it (530)
  smtps,     // TLS from the first byte
  plain,     // no STARTTLS offered, AUTH taken in clear: what a client must refuse
  silent,    // takes connections and never greets
};

struct SmtpReceiverOptions {
  SmtpReceiverMode mode = SmtpReceiverMode::starttls;
  // starttls and smtps; null: a CA of the receiver's own (see ca_file()).
  std::shared_ptr<const TestCa> ca{};
  // The one account AUTH PLAIN and AUTH LOGIN take; anything else is 535.
  std::string user = "station";
  std::string password = "smtp-test-password";
  std::chrono::milliseconds ready_limit{10'000};
};

class SmtpReceiver {
 public:
  // Empty when the receiver can run here (Python with aiosmtpd); otherwise
  // why not, for GTEST_SKIP.
  static std::string unavailable_reason();
  static Expected<std::unique_ptr<SmtpReceiver>, std::string> start(SmtpReceiverOptions options);

  ~SmtpReceiver();
  SmtpReceiver(const SmtpReceiver&) = delete;
  SmtpReceiver& operator=(const SmtpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // "smtps://127.0.0.1:{port}" in smtps mode, else "smtp://127.0.0.1:{port}".
  std::string url() const;
  // The CA to trust for this receiver's certificate; empty in silent mode.
  std::filesystem::path ca_file() const;
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // Every message accepted so far, in order.
  std::vector<ReceivedMail> messages() const;
  // Waits up to `bound` for at least `count` messages; those accepted by
  // then (fewer when the bound passed).
  std::vector<ReceivedMail> wait_for_messages(std::size_t count, std::chrono::milliseconds bound) const;
  // The receiver's output (each command it read), to explain a failure.
  std::string output() const;
  void stop();

 private:
  explicit SmtpReceiver(SmtpReceiverOptions options) : options_(std::move(options)) {}
  Expected<void, std::string> launch();

  SmtpReceiverOptions options_;
  std::filesystem::path scratch_;
  std::uint16_t port_ = 0;
  ProcessIdentity process_;
};

}  // namespace orbisk::test
