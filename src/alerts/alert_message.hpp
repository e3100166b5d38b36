#pragma once
// What an alert says, and the forms it travels in: a webhook's body (JSON
// with `text` and `content`, or the text alone) and an e-mail (RFC 5322,
// UTF-8). Pure text: the sending is alert_transport's.
//
// An alert names the profile, since when it fails, the last reason and the
// captures waiting; it carries nothing of the profile's settings, so no
// password or address can leak through it. The profile's name and the
// reason are outside input: control characters become spaces (a header
// cannot be split) and each is cut to a bounded length.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

#include "alerts/alert_watch.hpp"
#include "config/orbisk_file.hpp"

namespace orbisk {

struct AlertText {
  std::string subject;  // one line
  std::string body;     // lines ending in "\n"
  bool operator==(const AlertText&) const = default;
};

// A moment as the alert shows it ("03/01/2027 à 06:40" in the product).
using AlertTimeText = std::function<std::string(std::time_t)>;

AlertText alert_text(const AlertEvent& event, const AlertTimeText& time_text);

// The webhook's body and its Content-Type header line.
struct WebhookBody {
  std::string content_type;  // "Content-Type: ..."
  std::string body;
};
WebhookBody webhook_body(const AlertText& text, AlertFormat format);

// The mail's sender: SmtpUser when it is an address (most services want
// the account's own), AlerteMail otherwise.
std::string mail_sender(const AlertSettings& settings);

// The whole message, lines ending in CRLF: From, To, Subject (encoded
// words), Date (`date`, in UTC), Message-ID (unique with `serial`),
// a plain-text UTF-8 body in Base64.
std::string mail_message(const AlertText& text, const std::string& from, const std::string& to, std::time_t date,
                         std::size_t serial);

}  // namespace orbisk
