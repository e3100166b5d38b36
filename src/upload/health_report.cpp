/*
 * Holds one running copy of a profile's health, which the event methods edit before
 * send_if_changed compares it whole with the last copy sent and passes it on if they differ.
 */
#include "upload/health_report.hpp"

#include <utility>

namespace orbisk {

HealthReport::HealthReport(const MessageSender& ui_tx, std::size_t profile_number) : ui_tx_(ui_tx) {
  now_.profile_number = profile_number;
}

void HealthReport::attempting() {
  if (now_.state != LinkState::failing) now_.state = LinkState::connecting;
  send_if_changed();
}

void HealthReport::connected() {
  now_.state = LinkState::connected;
  now_.failing_since.reset();
  send_if_changed();
}

void HealthReport::failed(std::string journal_text, std::time_t at) {
  // Tested before the state is set below, or a first failure would leave failing_since empty.
  if (now_.state != LinkState::failing) now_.failing_since = at;
  now_.state = LinkState::failing;
  now_.last_error = std::move(journal_text);
  send_if_changed();
}

void HealthReport::pass_went_well() {
  if (now_.state == LinkState::connected) return;
  connected();
}

void HealthReport::published(PublicationNews news) {
  now_.last_publication = std::move(news);
  send_if_changed();
}

void HealthReport::waiting(std::size_t captures) {
  now_.waiting = captures;
  send_if_changed();
}

void HealthReport::left() {
  now_.state = LinkState::off;
  now_.failing_since.reset();
  send_if_changed();
}

void HealthReport::send_if_changed() {
  if (sent_ && *sent_ == now_) return;
  // Kept whatever the send returns, so an unchanged state is not sent a second time.
  sent_ = now_;
  (void)ui_tx_.send(now_);
}

}  // namespace orbisk
