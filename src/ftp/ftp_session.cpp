/*
 * Opens an FTP connection in the order connect, TLS, login, and wraps it as the TransferSession
 * that publishing works with. Most operations pass straight to the one Connection the session
 * owns; `change` does more, turning folder changes into a command group and folding the replies
 * back into one outcome per change. A stage that fails ends the opening with an OpenFailure naming
 * it, so open_session gives a session only after login has succeeded.
 */
#include "ftp/ftp_session.hpp"

#include <utility>
#include <vector>

#include "ftp/ftp_client.hpp"
#include "ftp/ftp_reply.hpp"

namespace orbisk::ftp {
namespace {

// What DELE's reply says of the removal (nothing: not known).
ChangeOutcome removal_outcome(const std::optional<Reply>& reply) {
  // No reply means the group fell out of step, so the file may or may not be gone; "refused" would
  // claim that it is still there.
  if (!reply) return ChangeOutcome::unknown;
  return reply->code == code::file_action_ok ? ChangeOutcome::done : ChangeOutcome::refused;
}

ChangeOutcome change_outcome(RenameOutcome outcome) {
  switch (outcome) {
    case RenameOutcome::renamed:
      return ChangeOutcome::done;
    case RenameOutcome::source_refused:
      return ChangeOutcome::refused;
    case RenameOutcome::target_refused:
      return ChangeOutcome::new_name_refused;
    // Names neither side as the refuser, so it leaves the switch for the cautious `unknown` below.
    case RenameOutcome::failed:
      break;
  }
  return ChangeOutcome::unknown;
}

// Holds no state beside the connection, so whatever must last from one call to the next lives
// there.
class FtpSession final : public TransferSession {
 public:
  explicit FtpSession(Connection connection) : connection_(std::move(connection)) {}

  // Awaits and returns nothing, so a refusal of the folder cannot show here, at the earliest with
  // the command that follows.
  void enter_status_folder() override { connection_.change_directory_with_next("/"); }

  asio::awaitable<TransferResult> enter_folder(std::string folder) override {
    co_return co_await connection_.change_directory(std::move(folder));
  }

  asio::awaitable<TransferResult> store(std::string name, ByteSource& bytes) override {
    co_return co_await connection_.store(std::move(name), bytes);
  }

  asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe(std::vector<std::string> names) override {
    co_return co_await connection_.probe(std::move(names));
  }

  asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe_and_store(std::vector<std::string> names,
                                                                                 std::string name,
                                                                                 ByteSource& bytes) override {
    co_return co_await connection_.probe_and_store(std::move(names), std::move(name), bytes);
  }

  asio::awaitable<Expected<std::vector<ChangeOutcome>, TransferError>> change(
      std::vector<FolderChange> changes) override {
    // The group is complete before any of it is sent: one unusable name refuses all the changes
    // while the folder is still untouched.
    std::vector<GroupCommand> group;
    for (const auto& c : changes) {
      if (c.kind == FolderChange::Kind::remove) {
        auto dele = group_command("DELE", c.name);
        if (!dele) co_return unexpected(refused_argument_error());
        group.push_back(std::move(*dele));
      } else {
        auto from = group_command("RNFR", c.name);
        auto to = group_command("RNTO", c.new_name);
        if (!from || !to) co_return unexpected(refused_argument_error());
        // RNTO must come right after its RNFR, since the server applies it to the name given just
        // before.
        group.push_back(std::move(*from));
        group.push_back(std::move(*to));
      }
    }
    auto replies = co_await connection_.run_group(std::move(group));
    if (!replies) co_return unexpected(std::move(replies.error()));
    std::vector<ChangeOutcome> outcomes;
    // Index of the next unread reply; a removal takes one, a rename two. Remove, rename, remove
    // went out as DELE, RNFR, RNTO, DELE, so `next` runs 0, 1, 3, 4. A change to the commands
    // built above must be matched here, or later outcomes land on the wrong files.
    std::size_t next = 0;
    for (const auto& c : changes) {
      if (c.kind == FolderChange::Kind::remove) {
        outcomes.push_back(removal_outcome((*replies)[next++]));
      } else {
        outcomes.push_back(change_outcome(rename_outcome((*replies)[next], (*replies)[next + 1])));
        next += 2;
      }
    }
    co_return outcomes;
  }

  asio::awaitable<TransferResult> keep_alive() override { co_return co_await connection_.noop(); }
  asio::awaitable<TransferResult> close() override { co_return co_await connection_.quit(); }
  asio::awaitable<bool> recover(std::chrono::steady_clock::time_point deadline) override {
    co_return co_await connection_.recover(deadline);
  }
  bool is_lost() const override { return connection_.is_lost(); }
  // Asked of the connection at each call, in the form open_session takes, so what one session
  // learned can be handed to the next.
  ServerQuirks quirks() const override { return {connection_.sends_one_command_at_a_time()}; }

 private:
  // An argument holding a byte below 0x20 is refused before anything is
  // sent, as every other operation of the client refuses it.
  static TransferError refused_argument_error() {
    return connection_error(std::make_error_code(std::errc::invalid_argument));
  }

  Connection connection_;
};

}  // namespace

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    Destination destination, Login login, Timings timings, Resolve resolve, ServerQuirks quirks,
    SessionTrace trace) {
  using Stage = OpenFailure::Stage;
  // Empty until a branch below fills it; the two ways of connecting report different error types,
  // so each handles its own failure.
  std::optional<Connection> connection;
  if (destination.security == Security::implicit_tls) {
    auto connected = co_await Connection::connect_tls(destination.address, destination.server_name, timings,
                                                      std::move(resolve), trace);
    if (!connected) {
      // This one call covers both reaching the server and the handshake, so the error itself tells
      // which stage failed.
      co_return unexpected(OpenFailure{connected.error().securing ? Stage::secure : Stage::reach,
                                       std::move(connected.error().error.text)});
    }
    connection.emplace(std::move(*connected));
  } else {
    auto connected = co_await Connection::connect(destination.address, timings, std::move(resolve), trace);
    if (!connected) co_return unexpected(OpenFailure{Stage::reach, std::move(connected.error().text)});
    connection.emplace(std::move(*connected));
  }
  // Set ahead of AUTH TLS and login, so it is in force for them too.
  if (quirks.one_command_at_a_time) connection->send_one_command_at_a_time();
  // Must precede login, or the password would travel unencrypted. Implicit TLS is already secured
  // by now.
  if (destination.security == Security::explicit_tls) {
    if (auto secured = co_await connection->secure(destination.server_name); !secured) {
      co_return unexpected(OpenFailure{Stage::secure, std::move(secured.error().text)});
    }
  }
  if (auto logged_in = co_await connection->login(std::move(login.user), std::move(login.password)); !logged_in) {
    co_return unexpected(OpenFailure{Stage::login, std::move(logged_in.error().text)});
  }
  co_return session_over(std::move(*connection));
}

std::unique_ptr<TransferSession> session_over(Connection connection) {
  return std::make_unique<FtpSession>(std::move(connection));
}

}  // namespace orbisk::ftp
