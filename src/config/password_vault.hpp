#pragma once
// Per-user protection of the passwords that Config.xml holds.
//
// A password is sealed with AES-256-GCM under a 32-byte secret that only the
// current user can read: the key file, mode 0600 in a 0700 folder. The file
// keeps the sealed blob as padded standard Base64:
//
//   version byte (1) | nonce (12 random bytes) | ciphertext | tag (16 bytes)
//
// The version byte is also authenticated, so a blob cannot be relabelled.
// A blob sealed by another user, on another computer or under a lost key
// cannot be opened; the reader then takes the text as typed.
//
// The vault keeps no secret in memory between calls: the key is read for each
// operation and wiped afterwards. No password, key or blob content ever
// appears in an error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orbisk {

class PasswordVault {
 public:
  // The current user's key: $XDG_CONFIG_HOME/orbisk/key, or
  // ~/.config/orbisk/key when XDG_CONFIG_HOME is unset, empty or relative.
  static PasswordVault for_current_user();

  explicit PasswordVault(std::filesystem::path key_file);

  const std::filesystem::path& key_file() const { return key_file_; }

  // Seals a password and gives its Base64 text. Creates the key (and its
  // folder) on first use; fails when the key cannot be created or read, in
  // which case the password must not be stored at all. The error names the
  // key file and the system's reason, never the password.
  Expected<std::string, std::string> protect(std::string_view password) const;

  // Opens a Base64 blob made by protect. Gives nothing for text that is not
  // our format, a blob sealed under another key, a tampered or truncated
  // blob, or a missing or unreadable key. Never creates the key.
  std::optional<std::string> unprotect(std::string_view base64_text) const;

 private:
  std::filesystem::path key_file_;
};

}  // namespace orbisk
