#pragma once
// The configuration records. Every field is text, exactly as Config.xml holds
// it; the two on/off settings are read through parse_flag so that every part
// of the program agrees on what "on" means. The fields are named for what
// they are; config_file.cpp alone knows the file's element names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk {

struct FtpProfile {
  std::string name;            // also the archive folder's name below watched_folder
  std::string active;          // flag text
  std::string explicit_tls;    // flag text: TLS on an ftp:// or bare address
  std::string address;         // the server: host, port, optional scheme
  std::string user;
  std::string password;        // as typed; sealed only in the file
  std::string remote_folder;   // on the server
  std::string watched_folder;  // where the receiving program writes its captures
  std::string local_image;     // kept and written back, never interpreted
  std::string last_image;      // kept and written back, never interpreted

  bool operator==(const FtpProfile&) const = default;
};

// Kept and written back, never interpreted; y_password is sealed in the file
// like a profile's password.
struct GeneralConfig {
  std::string transparency;
  std::string app_height;
  std::string app_width;
  std::string y_server;
  std::string y_login;
  std::string y_password;
  std::string y_folder;
  std::string y_video_id;
  std::string y_check;

  bool operator==(const GeneralConfig&) const = default;
};

struct Config {
  FtpProfile profile1;
  FtpProfile profile2;
  FtpProfile profile3;
  FtpProfile profile4;
  GeneralConfig general;

  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t profile_count = 4;

// On exactly when the text, trimmed of Unicode white space, is "true" in any
// ASCII letter case.
bool parse_flag(std::string_view text);

// The same rule where a file must say one or the other: true for a form of
// "true", false for "false" in any ASCII letter case (trimmed alike),
// nothing for any other text.
std::optional<bool> parse_strict_flag(std::string_view text);

// How a checkbox writes a flag back: "True" or "False".
std::string flag_text(bool on);

// 1 -> profile1, 2 -> profile2, 3 -> profile3, anything else -> profile4.
FtpProfile& profile_by_number(Config& config, std::size_t number);
const FtpProfile& profile_by_number(const Config& config, std::size_t number);

}  // namespace orbisk
