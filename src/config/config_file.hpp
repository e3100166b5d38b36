#pragma once
// Config.xml: reading it into a Config, writing a Config back as the fixed
// 68-line file, and saving that text without ever leaving a half-written
// file behind.
//
// Passwords (FtpPassw, Ypass) are stored sealed by the PasswordVault; a
// password found in plain text is still read as typed and is sealed at the
// next save.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "platform/password_vault.hpp"

namespace orbisk {

// Reads a whole configuration file. Never fails: a missing, unreadable,
// oversized, non-UTF-8 or malformed file gives the empty Config, and nothing
// read before the fault survives.
Config load_config(const std::filesystem::path& file, const PasswordVault& vault);

// The same reading for a host that must tell a refused file from a missing
// one: a missing file is the empty Config (a station not set up yet), any
// other failure is an error, the system's text or read_config_text's.
Expected<Config, std::string> read_config_file(const std::filesystem::path& file, const PasswordVault& vault);

// The reading rules on text already in memory. The error says why the text
// was refused (for tests and diagnostics); it names elements and positions,
// never values.
Expected<Config, std::string> read_config_text(std::string_view text, const PasswordVault& vault);

// The complete file text, byte for byte: 68 lines ending in LF except the
// last, values escaped, empty values as self-closing elements, passwords
// sealed. Fails only when a password cannot be sealed (no usable key): a
// password is never written in the clear.
Expected<std::string, std::string> config_to_xml(const Config& config, const PasswordVault& vault);

// Replaces `file` with config_to_xml(config) atomically: a temporary file in
// the same folder is written, flushed to disk and renamed over `file`. On any
// failure `file` keeps its previous bytes, the temporary file is removed,
// and the error is the system's text (for example "No space left on device"),
// or the vault's when a password cannot be sealed. A symbolic link at `file`
// is kept and its target replaced. An existing file keeps its permissions
// where they belong to the file (platform::replace_file); a read-only one is
// not replaced.
Expected<void, std::string> save_config(const Config& config, const std::filesystem::path& file,
                                        const PasswordVault& vault);

}  // namespace orbisk
