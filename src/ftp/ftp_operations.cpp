/*
 * Turns renames, removals and SIZE probes into command groups, and reads the replies back into
 * outcomes. Names become commands before anything is sent, so one unusable name refuses the whole
 * request. Replies are matched to commands by position alone, which is why building a group and
 * reading its replies must follow the same order. An empty reply means the command's fate is not
 * known, and it is kept apart from a refusal throughout.
 */
#include "ftp/ftp_operations.hpp"

#include <asio/error.hpp>
#include <tuple>
#include <utility>

namespace orbisk::ftp {

using asio::awaitable;

Presence presence_of(const std::optional<Reply>& size_reply) {
  if (!size_reply) return Presence::unknown;
  if (size_reply->code == code::file_status) return Presence::present;
  if (size_reply->code == code::file_unavailable) return Presence::absent;
  return Presence::unknown;
}

// RNFR's reply is judged first, since RNTO's means nothing without it: 550 then 503 gives
// source_refused, while 350 then 553 gives target_refused. A missing reply to RNFR gives failed
// whatever RNTO drew.
RenameOutcome rename_outcome(const std::optional<Reply>& from_reply, const std::optional<Reply>& to_reply) {
  if (!from_reply) return RenameOutcome::failed;
  if (from_reply->code != code::pending_more_information) return RenameOutcome::source_refused;
  if (!to_reply) return RenameOutcome::failed;
  return to_reply->code == code::file_action_ok ? RenameOutcome::renamed : RenameOutcome::target_refused;
}

namespace {

// What DELE's reply says of the removal (nothing: not known).
ChangeOutcome removal_outcome(const std::optional<Reply>& reply) {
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
    case RenameOutcome::failed:
      break;
  }
  // A rename with a missing reply may still have been carried out, so it must not be reported as
  // refused.
  return ChangeOutcome::unknown;
}

}  // namespace

std::optional<std::vector<GroupCommand>> size_commands(const std::vector<std::string>& names) {
  std::vector<GroupCommand> sizes;
  for (const auto& name : names) {
    auto size = group_command("SIZE", name);
    if (!size) return std::nullopt;
    sizes.push_back(std::move(*size));
  }
  return sizes;
}

std::optional<std::vector<GroupCommand>> change_commands(const std::vector<FolderChange>& changes) {
  std::vector<GroupCommand> group;
  for (const auto& c : changes) {
    if (c.kind == FolderChange::Kind::remove) {
      auto dele = group_command("DELE", c.name);
      if (!dele) return std::nullopt;
      group.push_back(std::move(*dele));
    } else {
      auto from = group_command("RNFR", c.name);
      auto to = group_command("RNTO", c.new_name);
      if (!from || !to) return std::nullopt;
      group.push_back(std::move(*from));
      group.push_back(std::move(*to));
    }
  }
  return group;
}

// Walks the replies in the layout change_commands gives them, one for a removal and two for a
// rename: remove, rename, remove reads reply 0, replies 1 and 2, then reply 3. The indexes are not
// checked, so `replies` must come from the group built from these same `changes`.
std::vector<ChangeOutcome> change_outcomes(const std::vector<FolderChange>& changes, const GroupReplies& replies) {
  std::vector<ChangeOutcome> outcomes;
  std::size_t next = 0;
  for (const auto& c : changes) {
    if (c.kind == FolderChange::Kind::remove) {
      outcomes.push_back(removal_outcome(replies[next++]));
    } else {
      outcomes.push_back(change_outcome(rename_outcome(replies[next], replies[next + 1])));
      next += 2;
    }
  }
  return outcomes;
}

// RNFR and RNTO go together: a refused RNFR draws a 503 for its RNTO, and
// both are ignored as when each is sent alone.
awaitable<Result> rename(ControlConnection& control, std::string from, std::string to) {
  auto from_command = group_command("RNFR", from);
  auto to_command = group_command("RNTO", to);
  if (!from_command || !to_command) co_return unexpected(refused_argument());
  std::vector<GroupCommand> pair = {std::move(*from_command), std::move(*to_command)};
  auto replies = co_await control.exchange_group(std::move(pair));
  if (!replies) co_return unexpected(std::move(replies.error()));
  const auto& [from_reply, to_reply] = std::tie((*replies)[0], (*replies)[1]);
  switch (rename_outcome(from_reply, to_reply)) {
    case RenameOutcome::renamed:
      co_return Result{};
    case RenameOutcome::source_refused:
      // The reply can be dereferenced here because source_refused is returned only when RNFR drew
      // one; target_refused likewise implies a reply to RNTO.
      co_return unexpected(invalid_response(*from_reply));
    case RenameOutcome::target_refused:
      co_return unexpected(invalid_response(*to_reply));
    case RenameOutcome::failed:
      break;
  }
  co_return unexpected(connection_error(asio::error::timed_out));
}

awaitable<Result> probe(ControlConnection& control, std::vector<std::string> names, std::vector<Presence>& presence) {
  auto sizes = size_commands(names);
  if (!sizes) co_return unexpected(refused_argument());
  auto replies = co_await control.exchange_group(std::move(*sizes));
  if (!replies) co_return unexpected(std::move(replies.error()));
  // Cleared only once the group has succeeded, so after an error the caller's earlier list is
  // still there.
  presence.clear();
  for (const auto& reply : *replies) presence.push_back(presence_of(reply));
  co_return Result{};
}

awaitable<Result> group(ControlConnection& control, std::vector<GroupCommand> commands, GroupReplies& replies) {
  auto done = co_await control.exchange_group(std::move(commands));
  if (!done) co_return unexpected(std::move(done.error()));
  replies = std::move(*done);
  co_return Result{};
}

awaitable<Result> quit(ControlConnection& control) {
  control.enter(DialogueState::quitting);
  auto reply = co_await control.exchange_command(*group_command("QUIT"));
  control.mark_lost();  // closed either way
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code != code::closing_control) co_return unexpected(invalid_response(*reply));
  co_return Result{};
}

// Read alone, before anything else is sent: some servers (ProFTPD) answer a
// command that arrives during a transfer before the transfer's own reply, so
// a command sent behind an abandoned store could have the store's reply
// taken for its own.
awaitable<Result> read_owed_replies(ControlConnection& control, ControlLine::Clock::time_point deadline) {
  while (!control.is_lost() && control.replies_due > 0) {
    auto reply = co_await control.next_reply(deadline);
    if (!reply) co_return unexpected(std::move(reply.error()));
    // No reply by the deadline: a late one could be taken for the next command's, so the
    // connection is given up. The same deadline bounds the whole loop and does not restart for
    // each reply.
    if (!*reply) {
      control.mark_lost();
      co_return unexpected(connection_error(asio::error::timed_out));
    }
  }
  // A 421 arrives as a reply but loses the connection, so the loop can end without an error; this
  // check keeps that from passing as success.
  if (control.is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
  co_return Result{};
}

}  // namespace orbisk::ftp
