#pragma once
// A server's identity, checked the way every SSH user already keeps it: the
// user's OpenSSH known_hosts file, hashed and plain entries alike, read with
// libssh2's own parser and matcher.
//
// Nothing here accepts a key by itself: an unknown or changed key refuses
// the connection, and the user records the key with the system's own sftp
// command, which asks.

#include <libssh2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk::sftp {

// How known_hosts names a server, as OpenSSH records it: the host name in
// lower case (ASCII), an IP address in its canonical form (IPv6 compressed,
// in lower case), then "host" on port 22, "[host]:port" on any other (an
// IPv6 address without its brackets in the first form). A hashed entry is
// the hash of this same name, so both kinds match a server however its
// address was typed.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

// A server's host key as the key exchange gave it.
struct HostKey {
  std::string blob;  // SSH wire form, as in known_hosts after Base64
  int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
};

// The key type as ssh-keygen -l shows it in parentheses: "ED25519",
// "ECDSA", "RSA", "DSA".
std::string_view key_type_label(int hostkey_type);

// ssh-keygen -l's fingerprint: "SHA256:" and the SHA-256 of the key blob in
// Base64 without padding.
std::string key_fingerprint(std::string_view blob);

enum class HostKeyVerdict {
  known,    // an entry for this name holds this very key
  unknown,  // no entry for this name has a key of this type
  changed,  // an entry for this name has another key of this type
  revoked,  // a @revoked line lists this key
};

class KnownHosts {
 public:
  // The entries of a known_hosts file's text. Lines libssh2 cannot read
  // (a @cert-authority line, a key type it does not know) are skipped, as
  // OpenSSH skips what it cannot use; @revoked lines are kept aside.
  KnownHosts(LIBSSH2_SESSION* session, std::string_view text);
  ~KnownHosts();
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  // The host key algorithms to offer in the key exchange, as
  // libssh2_session_method_pref takes them: those of the keys recorded for
  // `name` first, as OpenSSH orders them. libssh2 matches an entry only
  // when its key type is the one the server showed, so a server known by
  // its Ed25519 key and also holding an ECDSA one must be asked for the
  // Ed25519 key, or it would look unknown.
  std::string preferred_algorithms(const std::string& name) const;

  HostKeyVerdict check(const std::string& name, const HostKey& key) const;

 private:
  LIBSSH2_KNOWNHOSTS* hosts_ = nullptr;
  std::vector<std::string> revoked_;  // Base64 keys of @revoked lines
};

}  // namespace orbisk::sftp
