// Feeds arbitrary bytes to the Orbisk.xml reader. Beyond "no crash, no
// sanitizer report" it checks the reader's promises: whatever is accepted
// holds only values the writer takes, in valid UTF-8, and survives being
// written and read again unchanged, the SMTP password sealed on the way.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.hpp"
#include "config/orbisk_file.hpp"

namespace {

// The vault's key, made at the first password sealed, in a folder of this
// run's own that goes when the run ends.
class KeyFolder {
 public:
  KeyFolder()
      : folder_(std::filesystem::temp_directory_path() / ("orbisk-reader-fuzz-" + std::to_string(::getpid()))) {}
  ~KeyFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;
  std::filesystem::path key_file() const { return folder_ / "orbisk" / "key"; }

 private:
  std::filesystem::path folder_;
};

bool holds_acceptable_alerts(const orbisk::AlertSettings& a) {
  for (const std::string* text : {&a.webhook, &a.mail, &a.smtp_address, &a.smtp_user, &a.smtp_password,
                                  &a.watch_address}) {
    if (!orbisk::is_valid_utf8(*text)) return false;
  }
  return orbisk::is_acceptable_alert_minutes(a.minutes) && orbisk::is_acceptable_web_address(a.webhook) &&
         orbisk::is_acceptable_web_address(a.watch_address) && orbisk::is_acceptable_mail_address(a.mail) &&
         orbisk::is_acceptable_smtp_address(a.smtp_address) && orbisk::is_acceptable_smtp_user(a.smtp_user);
}

// What the file holds as <SmtpPassw> is the vault's sealing of `password`,
// never the password itself.
bool password_is_sealed(const std::string& xml, const std::string& password, const orbisk::PasswordVault& vault) {
  constexpr std::string_view open = "<SmtpPassw>";
  const std::size_t start = xml.find(open);
  const std::size_t end = xml.find("</SmtpPassw>");
  if (start == std::string::npos || end == std::string::npos || end < start + open.size()) return false;
  const std::string stored = xml.substr(start + open.size(), end - start - open.size());
  if (password.empty()) return stored.empty();
  return stored != password && vault.unprotect(stored) == password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KeyFolder key_folder;
  const orbisk::PasswordVault vault(key_folder.key_file());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = orbisk::read_orbisk_text(text, vault);
  if (!read) {
    if (read.error().empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const auto& profile : read->profiles) {
    if (!orbisk::is_valid_utf8(profile.web_address)) __builtin_trap();
    if (!orbisk::is_acceptable_web_address(profile.web_address)) __builtin_trap();
    if (!orbisk::is_acceptable_row_percent(profile.min_content_percent)) __builtin_trap();
    if (!orbisk::is_acceptable_row_percent(profile.max_noise_percent)) __builtin_trap();
  }
  if (!holds_acceptable_alerts(read->alerts)) __builtin_trap();
  const auto xml = orbisk::orbisk_to_xml(*read, vault);
  if (!xml) __builtin_trap();
  if (!password_is_sealed(*xml, read->alerts.smtp_password, vault)) __builtin_trap();
  const auto again = orbisk::read_orbisk_text(*xml, vault);
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
