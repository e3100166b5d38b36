/*
 * Supplies the three sending functions on top of the HTTP and SMTP calls of web/. Each holds its
 * own copy of the limit, so it can outlive network_transport(), and takes addresses and
 * credentials from its arguments at the call. An exchange that fails becomes a short reason; for
 * the webhook and the ping, an answer that did arrive must still pass success_status().
 */
#include "alerts/alert_transport.hpp"

#include <fmt/format.h>

#include "web/http_get.hpp"
#include "web/smtp_send.hpp"

namespace orbisk {
namespace {

// The journal's words for a failure: libcurl's, but a time limit in French
// as the site check says it.
std::string reason_of(const web::HttpFailure& failure) {
  if (failure.kind == web::HttpFailure::Kind::timed_out) return "délai dépassé";
  return failure.text;
}

Expected<void, std::string> success_status(long status) {
  // 204 is a success; a 302 that gets this far is a failure, told as "HTTP 302".
  if (status >= 200 && status < 300) return {};
  return unexpected(fmt::format("HTTP {}", status));
}

}  // namespace

AlertTransport network_transport(std::chrono::milliseconds limit) {
  AlertTransport transport;
  transport.post_webhook = [limit](const AlertSettings& settings, const std::string& content_type,
                                   const std::string& body, const std::atomic<bool>& stop) -> Expected<void, std::string> {
    const web::HttpPost post{.address = settings.webhook, .limit = limit, .headers = {content_type}, .body = body};
    auto answer = web::http_post(post, &stop);
    // An error here means that no usable answer came; a refusal such as 500 arrives as a value and
    // is judged on the next line.
    if (!answer) return unexpected(reason_of(answer.error()));
    return success_status(*answer);
  };
  transport.send_mail = [limit](const AlertSettings& settings, const std::string& from, const std::string& message,
                                const std::atomic<bool>& stop) -> Expected<void, std::string> {
    const web::SmtpMail mail{.server = settings.smtp_address,
                             .user = settings.smtp_user,
                             .password = settings.smtp_password,
                             .from = from,
                             .recipient = settings.mail,
                             .message = message,
                             .limit = limit};
    auto sent = web::smtp_send(mail, &stop);
    if (!sent) return unexpected(reason_of(sent.error()));
    return {};
  };
  transport.ping = [limit](const std::string& address, const std::atomic<bool>& stop) -> Expected<void, std::string> {
    const web::HttpGet get{.address = address, .limit = limit, .max_redirects = 5, .headers = {}};
    // The callback ignores the bytes it is given, as the status alone decides.
    auto answer = web::http_get(get, [](std::span<const std::uint8_t>) { return true; }, &stop);
    if (!answer) return unexpected(reason_of(answer.error()));
    return success_status(answer->status);
  };
  return transport;
}

}  // namespace orbisk
