#pragma once
// How an alert leaves the station: a webhook's POST, an e-mail, the
// dead-man's switch's GET. Each is one blocking call, bounded by `limit`
// and cut short by the stop flag, answered with nothing or with a short
// reason for the journal, never with an address's secret part or a
// password. The network's own is libcurl (web/); tests hand in others.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/expected.hpp"
#include "config/orbisk_file.hpp"

namespace orbisk {

struct AlertTransport {
  // POSTs `body` (with its Content-Type line) to settings.webhook.
  std::function<Expected<void, std::string>(const AlertSettings& settings, const std::string& content_type,
                                            const std::string& body, const std::atomic<bool>& stop)>
      post_webhook;
  // Sends `message` from `from` to settings.mail through settings.smtp_address.
  std::function<Expected<void, std::string>(const AlertSettings& settings, const std::string& from,
                                            const std::string& message, const std::atomic<bool>& stop)>
      send_mail;
  // GETs `address`, a 2xx answer being success.
  std::function<Expected<void, std::string>(const std::string& address, const std::atomic<bool>& stop)> ping;
};

AlertTransport network_transport(std::chrono::milliseconds limit);

}  // namespace orbisk
