#pragma once
// The configuration records. Every field is text, exactly as Config.xml holds
// it; the two on/off settings are read through parse_flag so that every part
// of the program agrees on what "on" means.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbisk {

struct FtpProfile {
  std::string FtpNom;
  std::string FtpActif;
  std::string FtpSecure;
  std::string FtpAdress;
  std::string FtpUser;
  std::string FtpPassw;
  std::string FtpDossier;
  std::string DossierLocal;
  std::string ImageLocale;  // kept and written back, never interpreted
  std::string LastImage;    // kept and written back, never interpreted

  bool operator==(const FtpProfile&) const = default;
};

struct GeneralConfig {
  std::string Transparence;
  std::string AppHeight;
  std::string AppWidth;
  std::string Yserveur;
  std::string Ylogin;
  std::string Ypass;
  std::string Ydossier;
  std::string Yidvideo;
  std::string Ycheck;

  bool operator==(const GeneralConfig&) const = default;
};

struct Config {
  FtpProfile FTP1;
  FtpProfile FTP2;
  FtpProfile FTP3;
  FtpProfile FTP4;
  GeneralConfig General;

  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t profile_count = 4;

// On exactly when the text, trimmed of Unicode white space, is "true" in any
// ASCII letter case.
bool parse_flag(std::string_view text);

// How a checkbox writes a flag back: "True" or "False".
std::string flag_text(bool on);

// 1 -> FTP1, 2 -> FTP2, 3 -> FTP3, anything else -> FTP4.
FtpProfile& profile_by_number(Config& config, std::size_t number);
const FtpProfile& profile_by_number(const Config& config, std::size_t number);

}  // namespace orbisk
