#pragma once
// The user's SSH agent, spoken to by this program itself rather than by
// libssh2: libssh2 1.10 talks to an agent with blocking calls made inside
// its own (runtime-thread) calls, and an agent that never answers would
// hold that thread for ever (Windows's agent pipe has no time limit). Here
// each exchange is one blocking call made off the runtime's threads with a
// time limit (BlockingWork), and libssh2 only gets the signature, through
// the sign callback of libssh2_userauth_publickey.
//
// The protocol (draft-miller-ssh-agent): a message is a 32-bit length and
// that many bytes, the first its type. Two requests are used: the
// identities (11, answered 12) and a signature (13, answered 14); any
// other answer (5, failure) refuses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "platform/ssh_user.hpp"

namespace orbisk::sftp {

struct AgentIdentity {
  std::string key_blob;  // SSH wire form of the public key
  std::string comment;
};

// ---- the messages (no I/O) -------------------------------------------------

std::string identities_request();
// `body` without its length. Errors: an answer that is not the list, or ill-formed.
Expected<std::vector<AgentIdentity>, std::string> parse_identities(std::string_view body);

// The flags a signature of `algorithm` asks for: SHA-2 for the RSA
// algorithms that name it, none otherwise.
std::uint32_t sign_flags_for(std::string_view algorithm);
// The public key algorithm of a "publickey" user authentication request,
// the data libssh2 asks to sign (RFC 4252, 7): none when it is not one.
std::optional<std::string> signed_algorithm(std::string_view data);
std::string sign_request(std::string_view key_blob, std::string_view data, std::uint32_t flags);
// The signature blob of a sign answer, as libssh2 puts it after the
// algorithm's name; the answer's own algorithm must be `algorithm`.
Expected<std::string, std::string> parse_signature(std::string_view body, std::string_view algorithm);

// ---- one connection --------------------------------------------------------

// Blocking calls only: made on a BlockingWork thread. Shared with a call that
// may outlive its caller (given up at its time limit); a connection whose
// exchange was given up is out of step and is not used again.
class AgentClient {
 public:
  static Expected<std::shared_ptr<AgentClient>, std::error_code> connect(const std::string& address);
  explicit AgentClient(platform::AgentConnection connection) : connection_(std::move(connection)) {}

  // Sends `request` (a message with its length) and reads the answer's body.
  Expected<std::string, std::error_code> exchange(const std::string& request);

 private:
  platform::AgentConnection connection_;
};

}  // namespace orbisk::sftp
