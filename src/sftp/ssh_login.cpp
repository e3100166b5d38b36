/*
 * Tries the ways in one after another and stops at the first that succeeds or at a broken
 * connection. log_in asks for the server's methods, then goes through the password methods when
 * the login has a password, or else the agent and the key files. Each exchange with the server
 * runs through SshLink::drive, which repeats the call until it stops answering EAGAIN, all within
 * one reply_limit. The try_ functions hand back an Outcome, while refusals gather in a shared
 * Attempts for the final error text.
 */
#include "sftp/ssh_login.hpp"

#include <openssl/crypto.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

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
  std::string text(std::string_view methods) const {
    if (refused_.empty()) return fmt::format("no way to log in among those the server offers ({})", methods);
    return fmt::format("the server refused {}", fmt::join(refused_, ", "));
  }

 private:
  std::vector<std::string> refused_;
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

// Runs on every way out of try_agent once the agent exists. The agent is made from the link's
// session, so it must be freed before that session.
struct AgentDeleter {
  void operator()(LIBSSH2_AGENT* agent) const {
    libssh2_agent_disconnect(agent);
    libssh2_agent_free(agent);
  }
};

// Each identity the agent holds, in its order. The agent's own socket is
// spoken to with blocking calls, each bounded (see SshLink::on_send).
awaitable<Outcome> try_agent(SshLink& link, const Login& login, Attempts& attempts, std::string& used) {
  if (login.agent_socket.empty()) co_return Outcome{};
  std::unique_ptr<LIBSSH2_AGENT, AgentDeleter> agent(libssh2_agent_init(link.session()));
  if (!agent) co_return Outcome{};
  libssh2_agent_set_identity_path(agent.get(), login.agent_socket.c_str());
  if (libssh2_agent_connect(agent.get()) != 0 || libssh2_agent_list_identities(agent.get()) != 0) {
    co_return Outcome{};  // no agent there: the key files are next
  }
  libssh2_agent_publickey* identity = nullptr;
  libssh2_agent_publickey* previous = nullptr;
  while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
    // The next lookup starts after this identity; with previous left null it would give the first
    // key again.
    previous = identity;
    auto done = co_await link.drive([&] { return libssh2_agent_userauth(agent.get(), login.user.c_str(), identity); },
                                    Clock::now() + link.timings().reply_limit);
    if (!done) co_return Outcome{false, done.error().message()};
    if (*done == 0) {
      used = fmt::format("a key from the agent ({})", identity->comment != nullptr ? identity->comment : "");
      co_return Outcome{true, {}};
    }
    // Once drive has given a result, only a lost link ends the loop. Any other failure, such as
    // the agent failing to sign, counts against this key and the next one is tried.
    if (link.is_lost()) co_return Outcome{false, link.last_error()};
    attempts.refused(fmt::format("the agent's key {}", identity->comment != nullptr ? identity->comment : ""));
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
        // A null list means either that the server accepted "none" or that the call failed. The
        // failure code is returned as it is, so an EAGAIN makes drive call again.
        if (libssh2_userauth_authenticated(session)) return 0;
        return libssh2_session_last_errno(session);
      },
      Clock::now() + link.timings().reply_limit);
  if (!listed) co_return unexpected(fmt::format("Connection error: {}", listed.error().message()));
  // methods is empty in this case, so without this return nothing would be tried and an accepted
  // user would be told there is no way to log in.
  if (libssh2_userauth_authenticated(session)) co_return std::string("none");
  if (*listed != 0) co_return unexpected(fmt::format("Connection error: {}", link.last_error()));

  Attempts attempts;
  std::string used;
  Outcome outcome;
  // A login with a password never falls back to keys, even when the password is refused or the
  // server offers no password method.
  if (!login.password.empty()) {
    if (offers(methods, "password")) {
      outcome = co_await try_password(link, login, attempts);
      used = "the password";
    }
    // Also reached after "password" was refused, since a server may judge the two methods
    // differently. used names the latest method tried, which is harmless on failure because it is
    // returned only when outcome.in is set.
    if (!outcome.in && !outcome.broken && offers(methods, "keyboard-interactive")) {
      outcome = co_await try_keyboard_interactive(link, login, attempts);
      used = "the password (keyboard-interactive)";
    }
  } else if (offers(methods, "publickey")) {
    outcome = co_await try_agent(link, login, attempts, used);
    if (!outcome.in && !outcome.broken) outcome = co_await try_key_files(link, login, files, file_limit, attempts, used);
  }
  if (outcome.broken) co_return unexpected(fmt::format("Connection error: {}", *outcome.broken));
  if (!outcome.in) co_return unexpected(attempts.text(methods));
  co_return used;
}

}  // namespace orbisk::sftp
