#pragma once
// One e-mail through libcurl's SMTP, as a blocking call for a thread of its
// own, bounded and stoppable as http_get is, with the same trust. An
// smtp:// server must offer STARTTLS (the mail and the login never travel
// in clear: a server without it is refused); smtps:// is TLS from the
// first byte.

#include <atomic>
#include <chrono>
#include <string>

#include "common/expected.hpp"
#include "web/http_get.hpp"

namespace orbisk::web {

struct SmtpMail {
  std::string server;  // smtp://host[:port] or smtps://host[:port]
  std::string user;    // empty: no login
  std::string password;
  std::string from;       // the envelope's sender
  std::string recipient;  // the envelope's one recipient
  std::string message;    // the whole message, headers and body, lines ending in CRLF
  std::chrono::milliseconds limit{10'000};
};

// Fails with libcurl's words (a refused login, a refused recipient, a
// server without STARTTLS, a certificate...), never with the password.
Expected<void, HttpFailure> smtp_send(const SmtpMail& mail, const std::atomic<bool>* stop = nullptr);

}  // namespace orbisk::web
