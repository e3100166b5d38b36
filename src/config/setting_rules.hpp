#pragma once
// The values Orbisk.xml's settings may hold, apart from how the file spells
// them: the reader refuses a file holding any other, the writer refuses to
// write one, and whoever acts on a setting may count on these rules.

#include <string_view>

namespace orbisk {

// The longest wait an alert may be set to, in minutes: a week.
inline constexpr int max_alert_minutes = 7 * 24 * 60;

// 0 (no alerts) to max_alert_minutes.
bool is_acceptable_alert_minutes(int minutes);

// A share of a picture's rows, for the screening of captures: 0 to 100.
// A profile's minimum of rows with content is off at 0, its maximum of
// noise rows at 100.
inline constexpr int max_row_percent = 100;
bool is_acceptable_row_percent(int percent);

// An empty address, or an http:// or https:// one (scheme in any letter
// case) naming a host, with no blank or control character anywhere.
bool is_acceptable_web_address(std::string_view address);

// An empty address, or an smtp:// (STARTTLS required) or smtps:// one
// (scheme in any letter case) naming a host, with no blank or control
// character anywhere and no "user@" before the host: the credentials have
// fields of their own, so the address can be shown without a secret in it.
bool is_acceptable_smtp_address(std::string_view address);

// Empty, or one address "local@domain": one "@" with text on both sides, no
// blank, control character, comma, "<", ">" or double quote. It goes into
// the SMTP envelope and the message's To header as it stands; refusing CR
// and LF is what keeps a second header or command out.
bool is_acceptable_mail_address(std::string_view address);

// Anything without a control character.
bool is_acceptable_smtp_user(std::string_view user);

}  // namespace orbisk
