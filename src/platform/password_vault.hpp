#pragma once
// Per-user protection of the passwords that Config.xml holds. The file keeps
// the protected bytes as padded standard Base64; a value that cannot be
// unprotected (another user, another computer, a lost key, damaged, not
// protected at all) is taken as typed by the reader.
//
// The operating system's data-protection service does the work where there
// is one: on Windows CryptProtectData / CryptUnprotectData bound to the
// current user account, with no extra entropy and no prompt, so a program
// following the same rule under the same account reads the same values; the
// key file below plays no part there.
//
// Linux has no such service, so a key file stands in: a password is sealed
// with AES-256-GCM under a 32-byte secret that only the current user can
// read (mode 0600 in a 0700 folder), the blob being
//
//   version byte (1) | nonce (12 random bytes) | ciphertext | tag (16 bytes)
//
// The version byte is also authenticated, so a blob cannot be relabelled.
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
  // The current user's vault. With a key file: $XDG_CONFIG_HOME/orbisk/key,
  // or ~/.config/orbisk/key when XDG_CONFIG_HOME is unset, empty or relative.
  static PasswordVault for_current_user();

  // A vault whose key file (where one is used) is `key_file`.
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
