#include "sftp/ssh_agent.hpp"

#include <array>
#include <span>
#include <utility>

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

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}
std::string framed(std::string body) {
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

// Reads the fields of a message in order; any read past its end fails the
// reader for good.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  std::uint8_t byte() {
    if (rest_.empty()) return fail(), 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  std::uint32_t u32() {
    if (rest_.size() < 4) return fail(), 0;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return value;
  }
  std::string_view string() {
    const auto length = u32();
    if (!ok_ || rest_.size() < length) return fail(), std::string_view();
    const auto value = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return value;
  }

 private:
  void fail() {
    ok_ = false;
    rest_ = {};
  }
  std::string_view rest_;
  bool ok_ = true;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string identities_request() { return framed(std::string(1, static_cast<char>(request_identities))); }

Expected<std::vector<AgentIdentity>, std::string> parse_identities(std::string_view body) {
  Fields fields(body);
  if (fields.byte() != identities_answer) return unexpected(std::string("the agent refused to list its keys"));
  const auto count = fields.u32();
  std::vector<AgentIdentity> identities;
  for (std::uint32_t i = 0; i < count && fields.ok(); ++i) {
    AgentIdentity identity;
    identity.key_blob = std::string(fields.string());
    identity.comment = std::string(fields.string());
    if (fields.ok()) identities.push_back(std::move(identity));
  }
  if (!fields.ok()) return unexpected(std::string("the agent's list of keys is ill-formed"));
  return identities;
}

std::uint32_t sign_flags_for(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256") return rsa_sha2_256;
  if (algorithm == "rsa-sha2-512") return rsa_sha2_512;
  return 0;
}

std::optional<std::string> signed_algorithm(std::string_view data) {
  Fields fields(data);
  (void)fields.string();  // the session identifier
  if (fields.byte() != userauth_request) return std::nullopt;
  (void)fields.string();  // the user
  (void)fields.string();  // the service
  const auto method = fields.string();
  const auto with_signature = fields.byte();
  const auto algorithm = fields.string();
  if (!fields.ok() || method != "publickey" || with_signature != 1) return std::nullopt;
  return std::string(algorithm);
}

std::string sign_request(std::string_view key_blob, std::string_view data, std::uint32_t flags) {
  std::string body(1, static_cast<char>(request_signature));
  put_string(body, key_blob);
  put_string(body, data);
  put_u32(body, flags);
  return framed(std::move(body));
}

Expected<std::string, std::string> parse_signature(std::string_view body, std::string_view algorithm) {
  Fields fields(body);
  if (fields.byte() != signature_answer) return unexpected(std::string("the agent refused to sign"));
  Fields signature(fields.string());
  const auto named = signature.string();
  const auto blob = signature.string();
  if (!fields.ok() || !signature.ok()) return unexpected(std::string("the agent's signature is ill-formed"));
  if (named != algorithm) {
    return unexpected("the agent signed with " + std::string(named) + ", not " + std::string(algorithm));
  }
  return std::string(blob);
}

Expected<std::shared_ptr<AgentClient>, std::error_code> AgentClient::connect(const std::string& address) {
  auto connection = platform::AgentConnection::open(address);
  if (!connection) return unexpected(connection.error());
  return std::make_shared<AgentClient>(std::move(*connection));
}

Expected<std::string, std::error_code> AgentClient::exchange(const std::string& request) {
  if (auto sent = connection_.write_all(bytes_of(request)); !sent) return unexpected(sent.error());
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto got = connection_.read_exact(length_bytes); !got) return unexpected(got.error());
  std::uint32_t length = 0;
  for (auto b : length_bytes) length = (length << 8) | b;
  if (length == 0 || length > longest_answer) return unexpected(std::make_error_code(std::errc::bad_message));
  std::string body(length, '\0');
  if (auto got = connection_.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}); !got) {
    return unexpected(got.error());
  }
  return body;
}

}  // namespace orbisk::sftp
