/*
 * Turns the key a server showed into either consent to go on or a refusal the user can act on. The
 * key is copied out of the libssh2 session, looked up under the server's known_hosts name and
 * traced; a known key ends the check there. For the other verdicts the refusal text is built from
 * that same name and key, plus an sftp command made from the host as given.
 */
#include "sftp/host_key_check.hpp"

#include <fmt/format.h>

namespace orbisk::sftp {
namespace {

// The command that accepts the key: what the user would type to reach this
// server with OpenSSH's sftp.
std::string sftp_command(const std::string& host, std::uint16_t port, const std::string& user) {
  // A colon means an IPv6 literal, bracketed because sftp would read what follows a bare colon as
  // a path: 2001:db8::1, user pi, port 2222 give "sftp -P 2222 pi@[2001:db8::1]".
  const std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  const std::string who = user.empty() ? where : fmt::format("{}@{}", user, where);
  return port == 22 ? fmt::format("sftp {}", who) : fmt::format("sftp -P {} {}", port, who);
}

std::string host_key_text(HostKeyVerdict verdict, const std::string& name, const HostKey& key,
                          const std::filesystem::path& known_hosts, const std::string& command) {
  const std::string shown = fmt::format("{} key {}", key_type_label(key.type), key_fingerprint(key.blob));
  switch (verdict) {
    case HostKeyVerdict::unknown:
      return fmt::format(
          "Host key unknown: {} shows {}, which {} does not list. To accept it, connect once with the "
          "system's sftp command ({}), which asks and records it",
          name, shown, known_hosts.string(), command);
    case HostKeyVerdict::changed:
      // The quotes keep a POSIX shell from taking the brackets of "[host]:2222" as a pattern.
      return fmt::format(
          "Host key changed: {} shows {}, not the key {} records for it. If the change is expected, "
          "remove the old key (ssh-keygen -R '{}') and connect once with the system's sftp command ({})",
          name, shown, known_hosts.string(), name, command);
    // No command is offered: check() looks at revoked keys first, so recording this one again
    // would change nothing.
    case HostKeyVerdict::revoked:
      return fmt::format("Host key revoked: {} shows {}, which {} marks @revoked", name, shown, known_hosts.string());
    // Not reached from check_host_key, which returns before asking for a text.
    case HostKeyVerdict::known:
      break;
  }
  return {};
}

}  // namespace

std::optional<OpenFailure> check_host_key(LIBSSH2_SESSION* session, const KnownHosts& known,
                                          const CheckedServer& server, const SessionTrace& trace) {
  std::size_t key_length = 0;
  int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key_bytes = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key_bytes == nullptr) {
    return OpenFailure{OpenFailure::Stage::secure, "Secure error: the server showed no host key"};
  }
  // Copied by length, since the blob is binary and may hold zero bytes.
  const HostKey key{std::string(key_bytes, key_length), key_type};
  const std::string name = known_hosts_name(server.host, server.port);
  const auto verdict = known.check(name, key);
  trace.record(ProtocolTrace::Direction::event,
               fmt::format("host key {} {}: {}", key_type_label(key.type), key_fingerprint(key.blob),
                           verdict == HostKeyVerdict::known ? "as known_hosts records it" : "refused"));
  if (verdict == HostKeyVerdict::known) return std::nullopt;
  return OpenFailure{OpenFailure::Stage::host_key,
                     host_key_text(verdict, name, key, server.known_hosts,
                                   sftp_command(server.host, server.port, server.user))};
}

}  // namespace orbisk::sftp
