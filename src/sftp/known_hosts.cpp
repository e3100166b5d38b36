#include "sftp/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fmt/format.h>

#include <asio/ip/address.hpp>
#include <algorithm>
#include <array>

namespace orbisk::sftp {
namespace {

struct KeyKind {
  int hostkey_type;     // LIBSSH2_HOSTKEY_TYPE_*
  int known_host_type;  // LIBSSH2_KNOWNHOST_KEY_*
  const char* algorithm;
  const char* label;
};

// In OpenSSH's order of preference, which also decides which key of an
// unknown server is shown to the user: the one the sftp command will ask
// about and record. libssh2 1.10 signs RSA host keys with SHA-1 only
// ("ssh-rsa"), which OpenSSH servers since 8.8 no longer offer.
constexpr std::array<KeyKind, 6> key_kinds{{
    {LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519", "ED25519"},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256", "ECDSA"},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384", "ECDSA"},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521", "ECDSA"},
    {LIBSSH2_HOSTKEY_TYPE_RSA, LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa", "RSA"},
    {LIBSSH2_HOSTKEY_TYPE_DSS, LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss", "DSA"},
}};

const KeyKind* kind_of(int hostkey_type) {
  for (const auto& kind : key_kinds) {
    if (kind.hostkey_type == hostkey_type) return &kind;
  }
  return nullptr;
}

std::string base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

// The fields of a line, split at spaces and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// A hashed name as OpenSSH writes it: "|1|", the salt, "|", the HMAC-SHA1
// of the name, both 20 bytes in Base64. OpenSSH skips a line whose salt or
// hash has another length; libssh2 1.10 keeps it, and then leaks an HMAC
// context at every lookup that passes it.
bool is_hashed_name(std::string_view name) {
  const auto is_sha1_base64 = [](std::string_view text) {
    return text.size() == 28 && text.back() == '=' && std::all_of(text.begin(), text.end() - 1, [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
           });
  };
  constexpr std::string_view prefix = "|1|";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto bar = name.find('|');
  return bar != std::string_view::npos && is_sha1_base64(name.substr(0, bar)) && is_sha1_base64(name.substr(bar + 1));
}

int check_against(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name, std::string_view key, int known_host_type) {
  // port -1: the name is looked up as given. With a port, libssh2 would
  // also accept an entry for the bare name, which belongs to port 22: a
  // server on another port of the same host is another server.
  return libssh2_knownhost_checkp(hosts, name.c_str(), -1, key.data(), key.size(),
                                  LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_type,
                                  nullptr);
}

// The host as OpenSSH writes it into known_hosts: an address literal
// canonical (what getnameinfo gives back for it), a name lowered, so that
// "Station.Example.org" or "2001:DB8:0::1" finds what sftp recorded.
std::string canonical_host(std::string_view host) {
  std::error_code not_an_address;
  const auto address = asio::ip::make_address(std::string(host), not_an_address);
  if (!not_an_address) return address.to_string();
  std::string lowered(host);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The host names of a plain entry in lower case: OpenSSH compares them
// without regard to case, libssh2 byte for byte. Hashed entries ("|1|...")
// and the rest of the line are left as they are.
void lower_plain_names(std::string& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '|' || line[start] == '#') return;
  const auto end = std::min(line.find_first_of(" \t", start), line.size());
  for (auto i = start; i < end; ++i) {
    if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
  }
}

}  // namespace

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  const std::string canonical = canonical_host(host);
  if (port == 22) return canonical;
  return fmt::format("[{}]:{}", canonical, port);
}

std::string_view key_type_label(int hostkey_type) {
  const KeyKind* kind = kind_of(hostkey_type);
  return kind != nullptr ? kind->label : "UNKNOWN";
}

std::string key_fingerprint(std::string_view blob) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest.data());
  std::string text = base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

KnownHosts::KnownHosts(LIBSSH2_SESSION* session, std::string_view text) : hosts_(libssh2_knownhost_init(session)) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fields = fields_of(line);
    if (fields.size() >= 4 && fields[0] == "@revoked") {
      revoked_.emplace_back(fields[3]);
      continue;
    }
    if (!fields.empty() && fields[0].starts_with('@')) continue;  // @cert-authority: no certificates here
    if (!fields.empty() && fields[0].starts_with('|') && !is_hashed_name(fields[0])) continue;
    if (!fields.empty() && fields[0].size() < 3) {
      // libssh2 1.10 takes a name field under three characters ("pi") for a
      // hashed one and drops the line; the same name twice reads as a list.
      const auto names_end = static_cast<std::size_t>(fields[0].data() - line.data()) + fields[0].size();
      line = fmt::format("{0},{0}{1}", fields[0], std::string_view(line).substr(names_end));
    }
    if (hosts_ != nullptr) {
      lower_plain_names(line);
      (void)libssh2_knownhost_readline(hosts_, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
  }
}

KnownHosts::~KnownHosts() {
  if (hosts_ != nullptr) libssh2_knownhost_free(hosts_);
}

std::string KnownHosts::preferred_algorithms(const std::string& name) const {
  std::vector<const char*> known, others;
  for (const auto& kind : key_kinds) {
    // A key that cannot be this host's: libssh2 answers "mismatch" when the
    // name has an entry of this type, whatever its key.
    const bool recorded = hosts_ != nullptr && check_against(hosts_, name, std::string_view("\0", 1),
                                                            kind.known_host_type) == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
    if (recorded) {
      known.push_back(kind.algorithm);
    } else if (kind.hostkey_type != LIBSSH2_HOSTKEY_TYPE_DSS) {
      others.push_back(kind.algorithm);  // DSA only for a host known by it, as OpenSSH
    }
  }
  known.insert(known.end(), others.begin(), others.end());
  return fmt::format("{}", fmt::join(known, ","));
}

HostKeyVerdict KnownHosts::check(const std::string& name, const HostKey& key) const {
  if (std::find(revoked_.begin(), revoked_.end(), base64(key.blob)) != revoked_.end()) return HostKeyVerdict::revoked;
  const KeyKind* kind = kind_of(key.type);
  if (hosts_ == nullptr || kind == nullptr) return HostKeyVerdict::unknown;
  switch (check_against(hosts_, name, key.blob, kind->known_host_type)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return HostKeyVerdict::known;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return HostKeyVerdict::changed;
    default:
      return HostKeyVerdict::unknown;
  }
}

}  // namespace orbisk::sftp
