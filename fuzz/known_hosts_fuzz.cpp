// Fuzzes the known_hosts reader with arbitrary file text, then asks it about
// a few servers, as the session does before and after the key exchange.
//
// The text is framed by entries of this target's own: one line before it,
// and after it the same key for another name, plain and hashed as
// `ssh-keygen -H` writes it. Checked besides memory safety:
//   - no line of the text, however broken, hides or changes an entry on
//     another line: the framing entries hold their key ("known"), refuse
//     another key of their type ("changed"), know nothing of another type
//     or of the bare name on port 22 ("unknown"), unless the text itself
//     names that key or that host;
//   - a well-formed plain entry (names as OpenSSH records them, a key blob
//     of its type) anywhere in the text is found again, and the key of a
//     @revoked line is refused for every name;
//   - the algorithms offered for a name are the six known ones at most, the
//     five other than DSA always, each once, the types recorded for the
//     name first: exactly those check() finds an entry of;
//   - fingerprints keep their form whatever the key bytes.

#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "sftp/known_hosts.hpp"

namespace {

namespace sftp = orbisk::sftp;
using sftp::HostKey;
using sftp::HostKeyVerdict;

// A failed check names its line: the input alone does not say which one.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
  std::abort();
}

// Made with ssh-keygen for this target.
constexpr std::string_view key_one = "AAAAC3NzaC1lZDI1NTE5AAAAIMku9Xfdtst+GLo/BZgGYqwM0pWlA9elMnqSAtF6HsfE";
constexpr std::string_view key_two = "AAAAC3NzaC1lZDI1NTE5AAAAIFITFdTyj/GMkhePIL9HzXQBlKL/eJVmYvroA+nOVrOl";
constexpr std::string_view key_three =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBLgK5VI4lU3/9Ak+QpRFE5z8/s5UpwWPjiaMGkmMstmzB5iBcIAo/lcv"
    "BOlBU4w/bHKGyp7OMvq958IgM3PpMGc=";

constexpr std::string_view first_host = "first.orbisk.test";
constexpr std::string_view last_host = "last.orbisk.test";
constexpr std::string_view hashed_host = "hashed.orbisk.test";

struct Algorithm {
  std::string_view name;
  int type;
};
constexpr std::array<Algorithm, 6> algorithms{{
    {"ssh-ed25519", LIBSSH2_HOSTKEY_TYPE_ED25519},
    {"ecdsa-sha2-nistp256", LIBSSH2_HOSTKEY_TYPE_ECDSA_256},
    {"ecdsa-sha2-nistp384", LIBSSH2_HOSTKEY_TYPE_ECDSA_384},
    {"ecdsa-sha2-nistp521", LIBSSH2_HOSTKEY_TYPE_ECDSA_521},
    {"ssh-rsa", LIBSSH2_HOSTKEY_TYPE_RSA},
    {"ssh-dss", LIBSSH2_HOSTKEY_TYPE_DSS},
}};

std::optional<int> type_of(std::string_view algorithm) {
  for (const auto& known : algorithms) {
    if (known.name == algorithm) return known.type;
  }
  return std::nullopt;
}

HostKey key(std::string_view base64, int type) { return HostKey{*orbisk::base64_decode(base64), type}; }

// `name` as `ssh-keygen -H` records it, with a salt of its own.
std::string hashed_entry(std::string_view name, std::string_view base64_key) {
  const std::string salt = "orbisk-fuzz-salt-20b";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), digest.data(), &length);
  const std::string hash(reinterpret_cast<const char*>(digest.data()), length);
  return "|1|" + orbisk::base64_encode(salt) + "|" + orbisk::base64_encode(hash) + " ssh-ed25519 " +
         std::string(base64_key);
}

std::string bracketed(std::string_view host) { return "[" + std::string(host) + "]:2022"; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = std::min(text.find_first_of(separators, at), text.size());
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// A name the way OpenSSH records it, and as any reading must take it as it
// is: lower-case letters, digits, dots and dashes, bare or as "[name]:port"
// on a port other than 22.
bool is_recorded_form(std::string_view name) {
  // libssh2 refuses a whole line holding a name of 255 bytes or more (its
  // buffer is 256): on the side of refusing, and longer than any DNS name
  // (253) in brackets with most ports, so not checked.
  if (name.size() >= 255) return false;
  const auto plain = [](std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
  };
  if (!name.starts_with('[')) return plain(name);
  const auto close = name.find("]:");
  if (close == std::string_view::npos) return false;
  const auto port = name.substr(close + 2);
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long number = std::stol(std::string(port));
  return number <= 65535 && number != 22 && plain(name.substr(1, close - 1));
}

// The offered algorithms, against what check() says is recorded for `name`.
void check_preferred(const sftp::KnownHosts& known, const std::string& name) {
  const std::string offered = known.preferred_algorithms(name);
  std::vector<std::string_view> expected_first, expected_then;
  for (const auto& algorithm : algorithms) {
    // A key that cannot be anyone's: "changed" when the name has an entry
    // of this type (unless a line revokes those bytes; then nothing is known).
    const auto verdict = known.check(name, HostKey{std::string(1, '\0'), algorithm.type});
    if (verdict == HostKeyVerdict::revoked) return;
    if (verdict == HostKeyVerdict::changed) {
      expected_first.push_back(algorithm.name);
    } else if (algorithm.type != LIBSSH2_HOSTKEY_TYPE_DSS) {
      expected_then.push_back(algorithm.name);
    }
  }
  expected_first.insert(expected_first.end(), expected_then.begin(), expected_then.end());
  check(split(offered, ",") == expected_first);
  check(!offered.starts_with(',') && !offered.ends_with(',') && !contains(offered, ",,"));
}

// The verdict for one of the framing entries' names, where the text may
// interfere only by naming the key or the host.
void check_framing_entry(const sftp::KnownHosts& known, std::string_view text, const std::string& name,
                         std::string_view host) {
  const HostKey one = key(key_one, LIBSSH2_HOSTKEY_TYPE_ED25519);
  const HostKey two = key(key_two, LIBSSH2_HOSTKEY_TYPE_ED25519);
  const HostKey three = key(key_three, LIBSSH2_HOSTKEY_TYPE_ECDSA_256);
  const auto verdict_one = known.check(name, one);
  check(verdict_one == HostKeyVerdict::known || (verdict_one == HostKeyVerdict::revoked && contains(text, key_one)));
  if (!contains(text, key_two)) check(known.check(name, two) == HostKeyVerdict::changed);
  if (!contains(text, host)) {
    if (!contains(text, key_three)) check(known.check(name, three) == HostKeyVerdict::unknown);
    // "[host]:2022" is another server than "host" on port 22.
    if (!contains(text, key_one)) check(known.check(std::string(host), one) == HostKeyVerdict::unknown);
    check(known.preferred_algorithms(name).starts_with("ssh-ed25519,ecdsa-sha2-nistp256,"));
  }
}

// A key blob as SSH sends it begins with its type's name (a 32-bit length,
// then the name) and holds the key after it; any reading may refuse less.
bool is_key_blob(std::string_view blob, std::string_view algorithm) {
  const char length[4] = {0, 0, 0, static_cast<char>(algorithm.size())};
  return blob.size() >= 32 && blob.starts_with(std::string_view(length, 4)) && blob.substr(4).starts_with(algorithm);
}

struct Entry {
  std::vector<std::string_view> names;
  std::optional<HostKey> key;  // decoded, of a known type
  bool well_formed = false;    // a plain entry that any reading must keep
  bool revokes = false;        // a @revoked line: its key is refused for every name
};

// The first few lines' names and keys, split the simple way.
std::vector<Entry> entries_of(std::string_view text) {
  std::vector<Entry> entries;
  for (std::string_view line : split(text, "\n")) {
    if (entries.size() == 8) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split(line, " \t");
    Entry entry;
    const bool marked = !fields.empty() && fields[0].starts_with('@');
    entry.revokes = marked && fields[0] == "@revoked";
    if (marked) fields.erase(fields.begin());
    if (fields.size() < 3) continue;
    entry.names = split(fields[0], ",");
    if (entry.names.size() > 4) entry.names.resize(4);
    const auto type = type_of(fields[1]);
    const auto blob = orbisk::base64_decode(fields[2]);
    if (type && blob) entry.key = HostKey{*blob, *type};
    // libssh2 reads an empty name in the list ("a,,b") as a comma joined to
    // its neighbour, so "a" is not found where OpenSSH finds it: on the
    // side of refusing, and never written by OpenSSH, so not checked.
    const bool no_empty_name = !fields[0].starts_with(',') && !fields[0].ends_with(',') && !contains(fields[0], ",,");
    entry.well_formed = !marked && entry.key && is_key_blob(*blob, fields[1]) && no_empty_name &&
                        !entry.names.empty() &&
                        std::all_of(entry.names.begin(), entry.names.end(), is_recorded_form) &&
                        std::all_of(line.begin(), line.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return libssh2_init(0); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file = bracketed(first_host) + " ssh-ed25519 " + std::string(key_one) + " first\n" +
                           std::string(text) + "\n" + bracketed(last_host) + " ssh-ed25519 " + std::string(key_one) +
                           "\n" + hashed_entry(bracketed(hashed_host), key_one) + "\n";

  LIBSSH2_SESSION* session = libssh2_session_init();
  if (session == nullptr) return 0;
  {
    const sftp::KnownHosts known(session, file);
    check_framing_entry(known, text, bracketed(first_host), first_host);
    check_framing_entry(known, text, bracketed(last_host), last_host);
    check_framing_entry(known, text, bracketed(hashed_host), hashed_host);

    const auto entries = entries_of(text);
    std::vector<HostKey> keys;
    for (const auto& entry : entries) {
      if (entry.key) keys.push_back(*entry.key);
    }
    for (const auto& entry : entries) {
      for (const auto name_in_file : entry.names) {
        const std::string name(name_in_file);
        check_preferred(known, name);
        for (const auto& other : keys) (void)known.check(name, other);
        if (entry.revokes && entry.key) check(known.check(name, *entry.key) == HostKeyVerdict::revoked);
        if (entry.well_formed) {
          const auto verdict = known.check(name, *entry.key);
          check(verdict == HostKeyVerdict::known || verdict == HostKeyVerdict::revoked);
        }
        // The name the session would look up for this host on another port.
        const auto port = static_cast<std::uint16_t>(size);
        const std::string looked_up = sftp::known_hosts_name(name, port);
        if (port != 22) check(looked_up.ends_with("]:" + std::to_string(port)));
        for (const auto& other : keys) (void)known.check(looked_up, other);
      }
    }
    for (const auto& entry : entries) {
      if (entry.revokes && entry.key) check(known.check(bracketed(first_host), *entry.key) == HostKeyVerdict::revoked);
    }
    for (const auto& other : keys) {
      const std::string fingerprint = sftp::key_fingerprint(other.blob);
      check(fingerprint.size() == 7 + 43 && fingerprint.starts_with("SHA256:") && !contains(fingerprint, "="));
      check(!sftp::key_type_label(other.type).empty());
    }
  }
  libssh2_session_free(session);
  return 0;
}
