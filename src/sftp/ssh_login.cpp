#include "sftp/ssh_login.hpp"

#include <openssl/crypto.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "sftp/ssh_agent.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk::sftp {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t small_file_limit = 1024 * 1024;
// OpenSSH's order among the key files it tries by default (DSA and the
// security-key types left out: libssh2 1.10 cannot use them).
constexpr const char* key_files[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// Compares whole names between commas, so a name that is only part of another does not match. With
// "publickey,password" and "password", the first piece runs from 0 to 9, the next from 10 to 18,
// the end of the text, and matches. An empty list gives one empty piece, then false.
bool offers(std::string_view methods, std::string_view method) {
  std::size_t at = 0;
  while (at <= methods.size()) {
    const auto end = std::min(methods.find(',', at), methods.size());
    if (methods.substr(at, end - at) == method) return true;
    at = end + 1;
  }
  return false;
}

// A refusal of the credentials, rather than a failure of the connection.
bool is_refusal(long code) {
  // The two password functions report a code outside this list as a broken connection, which ends
  // log_in without another method. An expired password has its own code because try_password
  // passes no password-change callback.
  return code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
         code == LIBSSH2_ERROR_PASSWORD_EXPIRED || code == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED;
}

// Bytes that are wiped when they go.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// keyboard-interactive: each prompt that does not echo (a password prompt)
// gets the password; a prompt that echoes (a question whose answer is shown)
// gets nothing, so the password never lands where it would be shown.
// libssh2 frees the answers with free().
void answer_prompts(const char*, int, const char*, int, int prompt_count, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                    LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  const auto* link = static_cast<const SshLink*>(*abstract);
  const std::string* answer = link->prompt_answer();
  for (int i = 0; i < prompt_count; ++i) {
    const bool hidden = prompts[i].echo == 0 && answer != nullptr;
    const std::size_t length = hidden ? answer->size() : 0;
    // The extra byte makes even an empty answer a real allocation and holds the closing zero,
    // which the reported length leaves out: an answer of 8 characters takes 9 bytes and reports 8.
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) {
      responses[i].text = nullptr;
      responses[i].length = 0;
      continue;
    }
    if (length > 0) std::memcpy(text, answer->data(), length);
    text[length] = '\0';
    responses[i].text = text;
    responses[i].length = static_cast<unsigned int>(length);
  }
}

class Attempts {
 public:
  void refused(std::string what) { refused_.push_back(std::move(what)); }
  // Something that did not answer on the way (the agent), said after the rest.
  void note(std::string what) { note_ = std::move(what); }
  std::string text(std::string_view methods) const {
    std::string text = refused_.empty()
                           ? fmt::format("no way to log in among those the server offers ({})", methods)
                           : fmt::format("the server refused {}", fmt::join(refused_, ", "));
    if (note_) text += "; " + *note_;
    return text;
  }

 private:
  std::vector<std::string> refused_;
  std::optional<std::string> note_;
};

// Three states: in, broken with its text, or neither, which lets log_in go on to the next method.
struct Outcome {
  bool in = false;
  std::optional<std::string> broken;  // the connection failed meanwhile
};

awaitable<Outcome> try_password(SshLink& link, const Login& login, Attempts& attempts) {
  auto* session = link.session();
  auto done = co_await link.drive(
      [&] {
        return libssh2_userauth_password_ex(session, login.user.data(), static_cast<unsigned int>(login.user.size()),
                                            login.password.data(), static_cast<unsigned int>(login.password.size()),
                                            nullptr);
      },
      Clock::now() + link.timings().reply_limit);
  if (!done) co_return Outcome{false, done.error().message()};
  if (*done == 0) co_return Outcome{true, {}};
  if (!is_refusal(*done)) co_return Outcome{false, link.last_error()};
  attempts.refused("the password");
  co_return Outcome{};
}

awaitable<Outcome> try_keyboard_interactive(SshLink& link, const Login& login, Attempts& attempts) {
  auto* session = link.session();
  // answer_prompts finds the password only through the link, so it must be set before the first
  // call and stay set across the repeats. It is taken back before the result is looked at, so no
  // return below leaves a pointer to login behind.
  link.set_prompt_answer(&login.password);
  auto done = co_await link.drive(
      [&] {
        return libssh2_userauth_keyboard_interactive_ex(session, login.user.data(),
                                                        static_cast<unsigned int>(login.user.size()), answer_prompts);
      },
      Clock::now() + link.timings().reply_limit);
  link.set_prompt_answer(nullptr);
  if (!done) co_return Outcome{false, done.error().message()};
  if (*done == 0) co_return Outcome{true, {}};
  if (!is_refusal(*done)) co_return Outcome{false, link.last_error()};
  attempts.refused("the password (keyboard-interactive)");
  co_return Outcome{};
}

// What the sign callback of libssh2_userauth_publickey and the login share
// while one key of the agent is tried. libssh2 asks for the signature from
// inside its own call, on the runtime's thread: the callback only takes the
// data and answers "again" (EAGAIN, which leaves libssh2 where it was); the
// login then has the agent sign it off the runtime's threads, and the next
// call, asking for the same data, gets the signature.
struct AgentSigning {
  std::string asked;  // data to sign that the agent has not been asked for yet
  std::string answered_data;
  std::optional<Expected<std::string, std::string>> answer;  // for answered_data
};

int sign_through_agent(LIBSSH2_SESSION*, unsigned char** signature, std::size_t* signature_length,
                       const unsigned char* data, std::size_t data_length, void** abstract) {
  auto* signing = static_cast<AgentSigning*>(*abstract);
  const std::string_view asked(reinterpret_cast<const char*>(data), data_length);
  if (!signing->answer || signing->answered_data != asked) {
    signing->asked = std::string(asked);
    return LIBSSH2_ERROR_EAGAIN;
  }
  if (!*signing->answer) return -1;
  const std::string& blob = **signing->answer;
  // libssh2 frees it with its default allocator: free().
  auto* copy = static_cast<unsigned char*>(std::malloc(blob.size() == 0 ? 1 : blob.size()));
  if (copy == nullptr) return -1;
  std::memcpy(copy, blob.data(), blob.size());
  *signature = copy;
  *signature_length = blob.size();
  return 0;
}

// The user's agent, each exchange made off the runtime's threads within
// `limit`. After one that did not come back in time it is given up for
// this login (its connection is out of step), and the reason is kept for
// the failure's text.
class Agent {
 public:
  Agent(BlockingWork& work, std::chrono::milliseconds limit, std::string address)
      : work_(work), limit_(limit), address_(std::move(address)) {}

  // Its keys; none when there is no agent there (the key files are next).
  awaitable<std::vector<AgentIdentity>> identities() {
    auto list = [address = address_]() -> Expected<std::pair<std::shared_ptr<AgentClient>, std::string>, std::error_code> {
      auto client = AgentClient::connect(address);
      if (!client) return unexpected(client.error());
      auto answer = (*client)->exchange(identities_request());
      if (!answer) return unexpected(answer.error());
      return std::pair{std::move(*client), std::move(*answer)};
    };
    auto listed = co_await work_.run(std::move(list), limit_);
    if (!listed) {
      silent();
      co_return std::vector<AgentIdentity>{};
    }
    if (!*listed) co_return std::vector<AgentIdentity>{};  // nothing listening there
    auto identities = parse_identities((*listed)->second);
    if (!identities) co_return std::vector<AgentIdentity>{};
    client_ = std::move((*listed)->first);
    co_return std::move(*identities);
  }

  // The agent's signature of `data` by `key_blob`, or why not.
  awaitable<Expected<std::string, std::string>> sign(const std::string& key_blob, const std::string& data) {
    if (!client_) co_return unexpected(std::string("no agent"));
    const auto algorithm = signed_algorithm(data);
    if (!algorithm) co_return unexpected(std::string("not a login request"));
    auto exchange = [client = client_, request = sign_request(key_blob, data, sign_flags_for(*algorithm))] {
      return client->exchange(request);
    };
    auto answered = co_await work_.run(std::move(exchange), limit_);
    if (!answered) {
      silent();
      co_return unexpected(*problem_);
    }
    if (!*answered) co_return unexpected(answered->error().message());
    co_return parse_signature(**answered, *algorithm);
  }

  bool usable() const { return client_ != nullptr; }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  void silent() {
    client_.reset();
    problem_ = fmt::format("the SSH agent at {} did not answer within {} s", address_,
                           std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
  }

  BlockingWork& work_;
  const std::chrono::milliseconds limit_;
  const std::string address_;
  std::shared_ptr<AgentClient> client_;
  std::optional<std::string> problem_;
};

// One key of the agent: "publickey" authentication whose signature the
// agent makes. libssh2's own calls stay on the session's strand; only the
// agent's exchange leaves it.
awaitable<Expected<long, std::error_code>> log_in_with_agent_key(SshLink& link, const Login& login, Agent& agent,
                                                                 const AgentIdentity& identity) {
  AgentSigning signing;
  void* abstract = &signing;
  auto* session = link.session();
  auto deadline = Clock::now() + link.timings().reply_limit;
  for (;;) {
    const long result = libssh2_userauth_publickey(
        session, login.user.c_str(), reinterpret_cast<const unsigned char*>(identity.key_blob.data()),
        identity.key_blob.size(), sign_through_agent, &abstract);
    if (result != LIBSSH2_ERROR_EAGAIN) co_return result;
    if (!signing.asked.empty()) {
      signing.answered_data = std::move(signing.asked);
      signing.asked.clear();
      signing.answer = co_await agent.sign(identity.key_blob, signing.answered_data);
      deadline = Clock::now() + link.timings().reply_limit;  // the server waited for the agent too
      continue;
    }
    if (auto error = co_await link.move_bytes(deadline, true)) co_return unexpected(error);
  }
}

// Each identity the agent holds, in its order.
awaitable<Outcome> try_agent(SshLink& link, const Login& login, Agent& agent, Attempts& attempts, std::string& used) {
  if (login.agent_socket.empty()) co_return Outcome{};
  const auto identities = co_await agent.identities();
  for (const auto& identity : identities) {
    if (!agent.usable()) break;
    auto done = co_await log_in_with_agent_key(link, login, agent, identity);
    if (!done) co_return Outcome{false, done.error().message()};
    if (*done == 0) {
      used = fmt::format("a key from the agent ({})", identity.comment);
      co_return Outcome{true, {}};
    }
    if (link.is_lost()) co_return Outcome{false, link.last_error()};
    attempts.refused(fmt::format("the agent's key {}", identity.comment));
  }
  co_return Outcome{};
}

awaitable<Outcome> try_key_files(SshLink& link, const Login& login, BlockingWork& files,
                                 std::chrono::milliseconds file_limit, Attempts& attempts, std::string& used) {
  auto* session = link.session();
  for (const char* name : key_files) {
    auto read = co_await read_small_file(files, login.ssh_folder / name, file_limit);
    // A file that is missing, too large, unreadable or late is passed over without an entry in
    // attempts, so the final text does not mention it.
    if (!read || read->empty()) continue;
    // Declared inside the loop so that the key is wiped before the next file is read, and on each
    // return. It must outlive drive, whose repeated calls read the same bytes.
    Secret key{std::move(*read)};
    auto done = co_await link.drive(
        [&] {
          return libssh2_userauth_publickey_frommemory(session, login.user.data(), login.user.size(), nullptr, 0,
                                                       key.bytes.data(), key.bytes.size(), "");
        },
        Clock::now() + link.timings().reply_limit);
    if (!done) co_return Outcome{false, done.error().message()};
    if (*done == 0) {
      used = fmt::format("the key file {}", name);
      co_return Outcome{true, {}};
    }
    if (link.is_lost()) co_return Outcome{false, link.last_error()};
    // A key with a passphrase, or one libssh2 cannot read, cannot be used
    // here; one the server does not take is a refusal.
    if (*done != LIBSSH2_ERROR_FILE) attempts.refused(fmt::format("the key file {}", name));
  }
  co_return Outcome{};
}

}  // namespace

awaitable<Expected<std::string, std::error_code>> read_small_file(BlockingWork& files, std::filesystem::path file,
                                                                  std::chrono::milliseconds limit) {
  auto read = [file = std::move(file)]() -> Expected<std::string, std::error_code> {
    auto bytes = platform::read_file(file, small_file_limit);
    if (!bytes) {
      if (bytes.error() == std::errc::no_such_file_or_directory) return std::string();
      return unexpected(bytes.error());
    }
    std::string text(bytes->begin(), bytes->end());
    // Wipes only the first copy; the returned text is the caller's to wipe, as try_key_files does
    // with Secret.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return text;
  };
  auto done = co_await files.run(std::move(read), limit);
  // There are two layers of failure: a run without a result is reported as timed_out, while an
  // error from read_file travels inside done.
  if (!done) co_return unexpected(std::make_error_code(std::errc::timed_out));
  co_return std::move(*done);
}

awaitable<Expected<std::string, std::string>> log_in(SshLink& link, const Login& login, BlockingWork& files,
                                                     std::chrono::milliseconds file_limit) {
  auto* session = link.session();
  // The methods the server offers; asking is itself the "none" method,
  // which a server may accept.
  std::string methods;
  auto listed = co_await link.drive(
      [&]() -> long {
        const char* list =
            libssh2_userauth_list(session, login.user.data(), static_cast<unsigned int>(login.user.size()));
        if (list != nullptr) {
          methods = list;
          return 0;
        }
        if (libssh2_userauth_authenticated(session)) return 0;
        return libssh2_session_last_errno(session);
      },
      Clock::now() + link.timings().reply_limit);
  if (!listed) co_return unexpected(connection_error(listed.error()).text);
  if (libssh2_userauth_authenticated(session)) co_return std::string("none");
  if (*listed != 0) co_return unexpected(connection_error(link.last_error()).text);

  Attempts attempts;
  std::string used;
  Outcome outcome;
  if (!login.password.empty()) {
    if (offers(methods, "password")) {
      outcome = co_await try_password(link, login, attempts);
      used = "the password";
    }
    if (!outcome.in && !outcome.broken && offers(methods, "keyboard-interactive")) {
      outcome = co_await try_keyboard_interactive(link, login, attempts);
      used = "the password (keyboard-interactive)";
    }
  } else if (offers(methods, "publickey")) {
    Agent agent(files, link.timings().reply_limit, login.agent_socket);
    outcome = co_await try_agent(link, login, agent, attempts, used);
    if (agent.problem()) attempts.note(*agent.problem());
    if (!outcome.in && !outcome.broken) outcome = co_await try_key_files(link, login, files, file_limit, attempts, used);
  }
  if (outcome.broken) co_return unexpected(connection_error(*outcome.broken).text);
  if (!outcome.in) co_return unexpected(attempts.text(methods));
  co_return used;
}

}  // namespace orbisk::sftp
