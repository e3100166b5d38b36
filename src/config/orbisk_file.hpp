#pragma once
// Orbisk.xml, beside Config.xml: the settings Config.xml has no place for,
// so that Config.xml keeps its format. Read strictly (an element the reader
// does not know is an error naming its line, unlike Config.xml's, which
// skips it); a missing element takes its default, and a missing file means
// every setting held here is at its default (its feature off).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "config/config.hpp"

namespace orbisk {

// A profile's settings in <FTP1> ... <FTP4>.
struct ProfileSettings {
  // The public address of the profile's remote folder
  // ("https://station.example.org/sstv/"); empty: none.
  std::string web_address;
  bool gallery = false;

  bool operator==(const ProfileSettings&) const = default;
};

// How the station says that publication has stopped, in <General>.
enum class AlertFormat {
  json,   // {"text": ..., "content": ...}, as Slack, Mattermost and Discord read it
  texte,  // the message alone, as plain text (ntfy, Gotify-style services)
};

struct AlertSettings {
  // After how many minutes of failure a profile alerts; 0: never.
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

// An empty address, or an http:// or https:// one (scheme in any letter
// case) naming a host, with no blank or control character anywhere.
bool is_acceptable_web_address(std::string_view address);

// The reading rules on text already in memory. The error is
// "line N: what is wrong", naming elements, never values.
Expected<OrbiskSettings, std::string> read_orbisk_text(std::string_view text);

// The whole file: every element, values trimmed of XML blanks and escaped,
// Galerie as True or False. Fails when an address would not read back
// (is_acceptable_web_address), naming the profile.
Expected<std::string, std::string> orbisk_to_xml(const OrbiskSettings& settings);

// The file's settings: the defaults when it does not exist; an error (the
// system's text, or read_orbisk_text's) when it cannot be read or is refused.
Expected<OrbiskSettings, std::string> load_orbisk_settings(const std::filesystem::path& file);

// Replaces `file` with orbisk_to_xml(settings) the way save_config replaces
// Config.xml (atomically; a symbolic link kept; on failure the old bytes
// stay), but only when the file exists or a setting is not at its default:
// a station that never changes these settings gets no new file.
Expected<void, std::string> save_orbisk_settings(const OrbiskSettings& settings, const std::filesystem::path& file);

}  // namespace orbisk
