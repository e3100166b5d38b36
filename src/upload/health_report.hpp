#pragma once
// The worker's side of its profile's health (coordination/profile_health):
// what the worker does is told here as it happens, and a ProfileHealth goes
// out only when the state it makes differs from the last one sent, so a
// pass that changes nothing sends nothing and a server that stays down is
// not said again at every retry.
//
// The streak: the first failure (a failed connection or login, a failed
// publication of a waiting capture, a failed pass) makes the profile
// failing since that moment; a retry that fails again keeps that moment and
// only changes the last error. A login, or a pass that goes well on the
// session, ends the streak. While failing, a new attempt stays failing: the
// state says how the profile is doing, not which step it is at.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "coordination/message_channel.hpp"
#include "coordination/profile_health.hpp"

namespace orbisk {

class HealthReport {
 public:
  HealthReport(const MessageSender& ui_tx, std::size_t profile_number);

  void attempting();  // a connection attempt begins
  void connected();   // a login succeeded
  // A failure of the streak, said in the journal as `journal_text`.
  void failed(std::string journal_text, std::time_t at);
  // A pass that went well on a session.
  void pass_went_well();
  void published(PublicationNews news);
  void waiting(std::size_t captures);
  void left();

 private:
  void send_if_changed();

  const MessageSender& ui_tx_;
  ProfileHealth now_;
  std::optional<ProfileHealth> sent_;
};

}  // namespace orbisk
