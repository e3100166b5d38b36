/*
 * Runs the dialogue of one FTP control connection: command lines go out over the plain or the TLS
 * stream, and the bytes coming back are cut into replies. Reading has two steps:
 * read_reply_unbounded parks a parsed reply in `held_reply`, and settle takes it out and updates
 * the state. Sending raises `replies_due`, settling lowers it. Failures that leave the stream
 * unusable end in mark_lost, after which exchange, send and next_reply refuse with not_connected.
 */
#include "ftp/control_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <iterator>
#include <utility>

#include "common/deadline.hpp"
#include "ftp/ftp_command.hpp"
#include "transfer/tcp_connect.hpp"

namespace orbisk::ftp {

using asio::awaitable;
using asio::ip::tcp;

Error invalid_syntax() { return Error{"Response contains an invalid syntax"}; }

Error refused_argument() { return connection_error(std::make_error_code(std::errc::invalid_argument)); }

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return address_text(endpoint.address().to_string(), endpoint.port());
}

bool stopped(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// `socket` is built from the member `executor`, since `on` has been moved from; `executor` must
// therefore stay declared before `socket` in the class.
ControlConnection::ControlConnection(asio::any_io_executor on, Timings limits)
    : executor(std::move(on)), socket(executor), timings(limits) {}

ControlConnection::~ControlConnection() {
  // Asio's context takes whatever sits in its app data for its own verify
  // callback and deletes it; the session store is not that. Detaching it
  // also tells a late new-session callback (from a data connection still
  // closing) that there is nowhere to keep the session.
  if (tls_context) stop_keeping_sessions(tls_context->native_handle());
}

void ControlConnection::record_event(std::string_view text) const {
  trace.record(ProtocolTrace::Direction::event, text);
}

// Each command of `line` (one or a pipelined group), as a trace shows it.
void ControlConnection::trace_commands(std::string_view line) const {
  for (std::size_t start = 0; start < line.size();) {
    // The clamp to the last byte covers a final command without a line feed, where find returns
    // npos. "A\nB\n" is cut into bytes 0-1 and 2-3.
    const std::size_t end = std::min(line.find('\n', start), line.size() - 1);
    trace.record(ProtocolTrace::Direction::sent, traced_command(line.substr(start, end + 1 - start)));
    start = end + 1;
  }
}

std::string_view state_name(DialogueState state) {
  switch (state) {
    case DialogueState::connecting: return "connecting";
    case DialogueState::securing: return "securing";
    case DialogueState::awaiting_welcome: return "awaiting welcome";
    case DialogueState::protecting_data: return "protecting data";
    case DialogueState::awaiting_login: return "awaiting login";
    case DialogueState::logging_in: return "logging in";
    case DialogueState::ready: return "ready";
    case DialogueState::quitting: return "quitting";
    case DialogueState::lost: return "lost";
  }
  return "unknown";
}

void ControlConnection::enter(DialogueState next) {
  if (next == state) return;
  if (trace) record_event(fmt::format("dialogue: {} -> {}", state_name(state), state_name(next)));
  state = next;
}

// Can run twice for one failure, as when write_all fails inside send: enter then does nothing, and
// the errors of a socket already closed are dropped.
void ControlConnection::mark_lost() {
  enter(DialogueState::lost);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Each call overwrites `read_buffer`, so its bytes must be handed to `reader` before the next
// read.
awaitable<std::tuple<std::error_code, std::size_t>> ControlConnection::read_some() {
  if (tls) co_return co_await tls->async_read_some(asio::buffer(read_buffer), as_values);
  co_return co_await socket.async_read_some(asio::buffer(read_buffer), as_values);
}

// `line` is taken by value so that its bytes outlive the suspended write. It is traced before it
// is sent, so the trace also shows a command whose sending failed.
awaitable<std::error_code> ControlConnection::write_all(std::string line) {
  std::error_code ec;
  // One reply is owed per line feed: "TYPE I\r\nPASV\r\n" counts 2, and an empty line, used to
  // read only, counts 0.
  const auto commands = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
  if (trace) trace_commands(line);
  if (tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(line), as_values);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(line), as_values);
  }
  if (ec) {
    if (trace) record_event(fmt::format("sending failed: {}", ec.message()));
    mark_lost();
    co_return ec;
  }
  replies_due += commands;
  // The flag is set by exchange_group alone, so other writes leave `deferred` as it is. Clearing
  // the list after the group's first successful write keeps the next group from sending the same
  // commands again.
  if (deferred_in_group) {
    deferred.clear();
    deferred_in_group = false;
  }
  co_return ec;
}

awaitable<ReadOutcome> ControlConnection::read_reply_unbounded() {
  for (;;) {
    if (held_reply) co_return ReadOutcome{};
    // Three answers: an error when the bytes are no valid reply, an empty optional when more bytes
    // are needed, or a reply. The reader is asked before the socket because one read may have
    // brought several replies.
    auto next = reader.next();
    if (!next) co_return ReadOutcome{{}, true};
    if (*next) {
      held_reply = std::move(**next);
      if (trace) {
        trace.record(ProtocolTrace::Direction::received, fmt::format("{} {}", held_reply->code, held_reply->text));
      }
      co_return ReadOutcome{};
    }
    auto [ec, count] = co_await read_some();
    if (ec) co_return ReadOutcome{ec, false};
    reader.append(std::string_view(read_buffer.data(), count));
  }
}

awaitable<ReadOutcome> ControlConnection::send_and_read_unbounded(std::string line) {
  if (auto ec = co_await write_all(std::move(line))) co_return ReadOutcome{ec, false};
  co_return co_await read_reply_unbounded();
}

awaitable<Expected<Reply, Error>> ControlConnection::exchange(std::string line) {
  co_return co_await exchange(std::move(line), Clock::now() + timings.reply_limit);
}

awaitable<Expected<Reply, Error>> ControlConnection::exchange(std::string line, Clock::time_point deadline) {
  if (is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
  ReadOutcome outcome;
  // An empty line means "read only": if a reply is already held, the socket is not touched and
  // settle hands that reply out.
  if (!line.empty() || !held_reply) {
    auto read = co_await before(deadline, send_and_read_unbounded(std::move(line)));
    outcome = read ? std::move(*read) : ReadOutcome{read.error()};
  }
  co_return settle(std::move(outcome));
}

Expected<Reply, Error> ControlConnection::settle(ReadOutcome outcome) {
  // An aborted read leaves the connection usable, with the bytes gathered so far still in
  // `reader`. An aborted write does not stop here, because write_all has already marked the
  // connection lost.
  if (outcome.error == asio::error::operation_aborted && !is_lost()) {
    return unexpected(connection_error(outcome.error));
  }
  // A deadline missed in exchange ends here too. The connection has to go, or the late reply would
  // be taken for the answer to the next command.
  if (outcome.error) {
    if (trace) record_event(fmt::format("reading failed: {}", outcome.error.message()));
    mark_lost();
    return unexpected(connection_error(outcome.error));
  }
  if (outcome.syntax_error) {
    if (trace) record_event("the reply cannot be read");
    mark_lost();  // the stream can no longer be cut into replies
    return unexpected(invalid_syntax());
  }
  // With neither error set, `held_reply` is filled: the read parked a reply there, or the caller
  // found one and skipped the read.
  Reply reply = std::move(*held_reply);
  held_reply.reset();
  // The caller still receives this reply, but the next exchange is refused.
  if (reply.code == code::service_not_available) mark_lost();
  // A preliminary reply leaves the debt standing, as a final one follows for the same command: 150
  // then 226 lowers the count once. The server's welcome answers no command, hence the check
  // against zero.
  if (!reply.is_preliminary() && replies_due > 0) --replies_due;
  return reply;
}

// Succeeds on exactly the `accepted` code. An argument that group_command refuses fails before
// anything is sent, so the connection stays as it was.
awaitable<Result> ControlConnection::command(const char* verb, std::string argument, int accepted) {
  auto line = group_command(verb, argument);
  if (!line) co_return unexpected(refused_argument());
  auto reply = co_await exchange_command(std::move(*line));
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code != accepted) co_return unexpected(invalid_response(*reply));
  co_return Result{};
}

awaitable<Expected<GroupReplies, Error>> ControlConnection::exchange_group(std::vector<GroupCommand> commands) {
  // A copy, because write_all empties `deferred` while the group is still running.
  std::vector<GroupCommand> flight = deferred;
  const auto held_back = static_cast<std::ptrdiff_t>(flight.size());
  flight.insert(flight.end(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
  deferred_in_group = !deferred.empty();
  const GroupLimits limits{timings.reply_limit, group_stall_limit};
  auto replies = co_await run_group(*this, std::move(flight), limits, one_at_a_time);
  deferred_in_group = false;
  if (!replies) co_return unexpected(std::move(replies.error()));
  // Drops the replies to the deferred commands, which went first, so that the rest line up with
  // `commands`: 2 deferred and 3 given make 5 replies, and the last 3 are returned.
  replies->erase(replies->begin(), replies->begin() + held_back);
  co_return std::move(*replies);
}

// Deferred commands must reach the server before this one, so when there are some it travels as
// the last member of their group.
awaitable<Expected<Reply, Error>> ControlConnection::exchange_command(GroupCommand command) {
  if (deferred.empty()) co_return co_await exchange(std::move(command.line));
  std::vector<GroupCommand> alone;
  alone.push_back(std::move(command));
  auto replies = co_await exchange_group(std::move(alone));
  if (!replies) co_return unexpected(std::move(replies.error()));
  if (!replies->front()) {
    // Out of step, and this command's fate is unknown: nothing after it
    // could be trusted either.
    mark_lost();
    co_return unexpected(connection_error(asio::error::timed_out));
  }
  co_return std::move(*replies->front());
}

GroupCommand ControlConnection::passive_command() const {
  return *group_command(extended_passive ? "EPSV" : "PASV");
}

// Only writes: the replies stay counted in `replies_due` until next_reply or exchange collects
// them.
awaitable<Result> ControlConnection::send(std::string bytes) {
  if (is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
  if (const auto ec = co_await within(deadline_after(timings.reply_limit), write_all(std::move(bytes)))) {
    // A write cut off by the deadline may have left half a command on the wire, so nothing more
    // can follow it.
    mark_lost();
    co_return unexpected(connection_error(ec));
  }
  co_return Result{};
}

// An empty optional means that the deadline passed; unlike in exchange, the connection is kept and
// the caller may ask again.
awaitable<Expected<std::optional<Reply>, Error>> ControlConnection::next_reply(Clock::time_point deadline) {
  if (is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
  ReadOutcome outcome;
  if (!held_reply) {
    auto read = co_await before(deadline, read_reply_unbounded());
    // Late: whatever the read had gathered stays for the next call.
    if (!read && read.error() == asio::error::timed_out) co_return std::optional<Reply>{};
    outcome = read ? std::move(*read) : ReadOutcome{read.error()};
  }
  auto reply = settle(std::move(outcome));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return std::optional<Reply>(std::move(*reply));
}

}  // namespace orbisk::ftp
