#pragma once
// Orbisk.xml, beside Config.xml: the settings Config.xml has no place for,
// so that Config.xml keeps its format. Read strictly (an element the reader
// does not know is an error naming its line, unlike Config.xml's, which
// skips it); a missing element takes its default, and a missing file means
// every setting held here is at its default (its feature off).
//
// <SmtpPassw> is stored sealed by the PasswordVault, as FtpPassw is in
// Config.xml; a value that cannot be unsealed is taken as typed and sealed
// at the next save.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "config/setting_rules.hpp"
#include "platform/password_vault.hpp"

namespace orbisk {

// A profile's settings in <FTP1> ... <FTP4>.
struct ProfileSettings {
  // The public address of the profile's remote folder
  // ("https://station.example.org/sstv/"); empty: none.
  std::string web_address;
  bool gallery = false;
  // Which captures are held back rather than published, as shares of the
  // picture's rows in percent (setting_rules.hpp's is_acceptable_row_percent):
  // at least min_content_percent must hold picture content (<LignesMin>;
  // 0: no minimum) and at most max_noise_percent may be noise (<BruitMax>;
  // 100: any amount). The defaults hold nothing back.
  int min_content_percent = 0;
  int max_noise_percent = 100;

  bool operator==(const ProfileSettings&) const = default;
};

// How the station says that publication has stopped, in <General>.
// <AlerteFormat> is "json" or "texte", read in any letter case (as Galerie's
// True and False are) and written in lower case.
enum class AlertFormat {
  json,   // {"text": ..., "content": ...}, as Slack, Mattermost and Discord read it
  texte,  // the message alone, as plain text (ntfy, Gotify-style services)
};

// The values each field may hold are setting_rules.hpp's.
struct AlertSettings {
  // <AlerteMinutes>: after how many minutes of failure a profile alerts;
  // 0: never (at most max_alert_minutes).
  int minutes = 30;
  std::string webhook;  // <AlerteWebhook>: an http(s) address that gets a POST; empty: none
  AlertFormat format = AlertFormat::json;
  std::string mail;          // <AlerteMail>: the recipient; empty: no e-mail
  std::string smtp_address;  // <SmtpAdress>: smtp://host[:port] (STARTTLS required) or smtps://host[:port]
  std::string smtp_user;
  std::string smtp_password;  // stored sealed, as FtpPassw in Config.xml
  // <UrlVeille>: fetched every 5 minutes while every active profile is
  // healthy (a dead-man's switch); empty: none.
  std::string watch_address;

  bool operator==(const AlertSettings&) const = default;
};

struct OrbiskSettings {
  std::array<ProfileSettings, profile_count> profiles;  // FTP1 first
  AlertSettings alerts;  // in <General>

  bool operator==(const OrbiskSettings&) const = default;
};

// Profile 1 to 4, as profile_by_number numbers them (anything else: 4).
ProfileSettings& profile_settings(OrbiskSettings& settings, std::size_t number);
const ProfileSettings& profile_settings(const OrbiskSettings& settings, std::size_t number);

// The reading rules on text already in memory. The error is
// "line N: what is wrong", naming elements, never values.
Expected<OrbiskSettings, std::string> read_orbisk_text(std::string_view text, const PasswordVault& vault);

// The whole file: every element (the alert settings too, even at their
// defaults), values trimmed of XML blanks and escaped, Galerie as True or
// False, the shares of rows in decimal, SmtpPassw sealed. Fails when a value
// would not read back (an address, a share above 100, say), naming the
// profile or the element, or when the password
// cannot be sealed (the vault's text): it is never written in the clear.
Expected<std::string, std::string> orbisk_to_xml(const OrbiskSettings& settings, const PasswordVault& vault);

// The file's settings: the defaults when it does not exist; an error (the
// system's text, or read_orbisk_text's) when it cannot be read or is refused.
Expected<OrbiskSettings, std::string> load_orbisk_settings(const std::filesystem::path& file,
                                                           const PasswordVault& vault);

// Replaces `file` with orbisk_to_xml(settings) the way save_config replaces
// Config.xml (atomically; a symbolic link kept; on failure the old bytes
// stay), but only when the file exists or a setting is not at its default:
// a station that never changes these settings gets no new file.
Expected<void, std::string> save_orbisk_settings(const OrbiskSettings& settings, const std::filesystem::path& file,
                                                 const PasswordVault& vault);

}  // namespace orbisk
