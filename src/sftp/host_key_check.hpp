#pragma once
// The opening's host-key stage: the key the server showed in the key
// exchange, held against the user's known_hosts, and the texts that tell the
// user why a key was refused and how to accept it with the system's own
// sftp command (which asks, where this program never does).

#include <libssh2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "sftp/known_hosts.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::sftp {

// The server the key is checked for, as the user reaches it.
struct CheckedServer {
  std::string host;  // without brackets
  std::uint16_t port = 22;
  std::string user;
  std::filesystem::path known_hosts;  // the file `known` was read from
};

// None when `known` lists the key `session` was shown for `server`. Else
// the failure: host_key for an unknown, changed or revoked key (its type and
// fingerprint, "ED25519 key SHA256:...", and what to do), secure when the
// server showed none. Either way the key and the verdict are traced.
std::optional<OpenFailure> check_host_key(LIBSSH2_SESSION* session, const KnownHosts& known,
                                          const CheckedServer& server, const SessionTrace& trace);

}  // namespace orbisk::sftp
