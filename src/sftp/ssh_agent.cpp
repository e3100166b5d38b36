/*
 * Builds the requests sent to an SSH agent, parses its answers, and carries one request and one
 * answer at a time over a connection. Requests leave here with their length in front, ready for
 * AgentClient::exchange, which strips the length from the answer; the parsers therefore expect a
 * body starting at its type byte. For a signature, the algorithm read by signed_algorithm selects
 * the flags through sign_flags_for, and parse_signature holds the answer to an algorithm name.
 */
#include "sftp/ssh_agent.hpp"

#include <array>
#include <span>
#include <utility>

#include "sftp/ssh_wire.hpp"

namespace orbisk::sftp {
namespace {

constexpr std::uint8_t request_identities = 11;
constexpr std::uint8_t identities_answer = 12;
constexpr std::uint8_t request_signature = 13;
constexpr std::uint8_t signature_answer = 14;
constexpr std::uint8_t userauth_request = 50;  // SSH_MSG_USERAUTH_REQUEST
constexpr std::uint32_t rsa_sha2_256 = 2;
constexpr std::uint32_t rsa_sha2_512 = 4;
// OpenSSH's own bound on an agent message.
constexpr std::uint32_t longest_answer = 256 * 1024;

using wire::put_string;
using wire::put_u32;

// The length counts the body only, not its own four bytes: the identities request is the bytes 0 0
// 0 1 11.
std::string framed(std::string body) {
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string identities_request() { return framed(std::string(1, static_cast<char>(request_identities))); }

Expected<std::vector<AgentIdentity>, std::string> parse_identities(std::string_view body) {
  wire::Reader fields(body);
  if (fields.byte() != identities_answer) return unexpected(std::string("the agent refused to list its keys"));
  const auto count = fields.u32().value_or(0);
  std::vector<AgentIdentity> identities;
  // The count is the agent's word, so nothing is reserved from it, and the first failed read ends
  // the loop however large it is.
  for (std::uint32_t i = 0; i < count && !fields.failed(); ++i) {
    const auto key_blob = fields.string();
    const auto comment = fields.string();
    if (key_blob && comment) identities.push_back(AgentIdentity{std::string(*key_blob), std::string(*comment)});
  }
  if (fields.failed()) return unexpected(std::string("the agent's list of keys is ill-formed"));
  return identities;
}

std::uint32_t sign_flags_for(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256") return rsa_sha2_256;
  if (algorithm == "rsa-sha2-512") return rsa_sha2_512;
  return 0;
}

// Fields have no tags, so the unused ones must still be read, in this order, to reach the
// algorithm.
std::optional<std::string> signed_algorithm(std::string_view data) {
  wire::Reader fields(data);
  (void)fields.string();  // the session identifier
  if (fields.byte() != userauth_request) return std::nullopt;
  (void)fields.string();  // the user
  (void)fields.string();  // the service
  const auto method = fields.string();
  const auto with_signature = fields.byte();
  const auto algorithm = fields.string();
  // failed() is tested first: past this line the algorithm is known to be present and can be
  // dereferenced.
  if (fields.failed() || method != std::string_view("publickey") || with_signature != 1) return std::nullopt;
  return std::string(*algorithm);
}

std::string sign_request(std::string_view key_blob, std::string_view data, std::uint32_t flags) {
  std::string body(1, static_cast<char>(request_signature));
  put_string(body, key_blob);
  put_string(body, data);
  put_u32(body, flags);
  return framed(std::move(body));
}

Expected<std::string, std::string> parse_signature(std::string_view body, std::string_view algorithm) {
  wire::Reader fields(body);
  if (fields.byte() != signature_answer) return unexpected(std::string("the agent refused to sign"));
  // The signature is a string that itself holds two strings, name and blob, so both readers must
  // be checked.
  const auto inner = fields.string();
  wire::Reader signature(inner.value_or(std::string_view()));
  const auto named = signature.string();
  const auto blob = signature.string();
  if (fields.failed() || signature.failed()) return unexpected(std::string("the agent's signature is ill-formed"));
  // An agent that ignores the flags and answers "ssh-rsa" to a request for "rsa-sha2-256" is
  // refused here.
  if (*named != algorithm) {
    return unexpected("the agent signed with " + std::string(*named) + ", not " + std::string(algorithm));
  }
  return std::string(*blob);
}

Expected<std::shared_ptr<AgentClient>, std::error_code> AgentClient::connect(const std::string& address) {
  auto connection = platform::AgentConnection::open(address);
  if (!connection) return unexpected(connection.error());
  return std::make_shared<AgentClient>(std::move(*connection));
}

// After an error, part of an answer may remain unread, and a further exchange would take it for a
// length.
Expected<std::string, std::error_code> AgentClient::exchange(const std::string& request) {
  if (auto sent = connection_.write_all(bytes_of(request)); !sent) return unexpected(sent.error());
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto got = connection_.read_exact(length_bytes); !got) return unexpected(got.error());
  std::uint32_t length = 0;
  // Most significant byte first: 0 0 1 4 gives 260.
  for (auto b : length_bytes) length = (length << 8) | b;
  // Checked before the allocation below; zero is refused because a body needs at least its type
  // byte.
  if (length == 0 || length > longest_answer) return unexpected(std::make_error_code(std::errc::bad_message));
  std::string body(length, '\0');
  if (auto got = connection_.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}); !got) {
    return unexpected(got.error());
  }
  return body;
}

}  // namespace orbisk::sftp
