#include "ftp/ftp_command_group.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <system_error>
#include <utility>

#include "ftp/ftp_command.hpp"

namespace orbisk::ftp {
namespace {

using Clock = ControlLine::Clock;

// The marker that brings a dialogue back in step: every server has PWD, and
// its 257 is a reply no command of a group can draw.
constexpr std::string_view marker_line = "PWD\r\n";
constexpr int marker_reply = 257;

// The socket layer's own codes, as the rest of the client reports them: their
// text is the system's (std::errc's has none on Windows).
Error timed_out() { return connection_error(asio::error::timed_out); }
Error not_connected() { return connection_error(asio::error::not_connected); }

// Sends `commands[from..]` one at a time, each after the reply to the one
// before it; the replies are whatever comes, as for a command sent alone.
asio::awaitable<Result> one_by_one(ControlLine& line, const std::vector<GroupCommand>& commands, std::size_t from,
                                   GroupReplies& replies, GroupLimits limits) {
  for (std::size_t i = from; i < commands.size(); ++i) {
    std::string bytes = commands[i].line;
    if (auto sent = co_await line.send(std::move(bytes)); !sent) co_return sent;
    const auto deadline = Clock::now() + limits.first_reply;
    auto reply = co_await line.next_reply(deadline);
    if (!reply) co_return unexpected(std::move(reply.error()));
    if (!*reply) {
      line.lose();  // alone and still unanswered: the server is gone
      co_return unexpected(timed_out());
    }
    if (line.is_lost()) co_return unexpected(invalid_response(**reply));  // 421
    replies[i] = std::move(**reply);
  }
  co_return Result{};
}

enum class OutOfStep { reply_missing, reply_of_no_command };

// The fallback described in the header. Commands [answered, sent) are in
// flight without a reply that can be trusted; [sent, end) were never sent.
asio::awaitable<Result> fall_back(ControlLine& line, const std::vector<GroupCommand>& commands, std::size_t answered,
                                  std::size_t sent, OutOfStep why, GroupReplies& replies, GroupLimits limits) {
  const std::size_t in_flight = sent - answered;
  std::string marker(marker_line);
  if (auto marked = co_await line.send(std::move(marker)); !marked) co_return marked;
  // Late replies, then the marker's: at most one per command in flight, and
  // one more for a server that answered something twice.
  std::vector<Reply> late;
  const auto deadline = Clock::now() + limits.first_reply;
  for (;;) {
    auto reply = co_await line.next_reply(deadline);
    if (!reply) co_return unexpected(std::move(reply.error()));
    if (!*reply) {
      line.lose();
      co_return unexpected(timed_out());
    }
    if (line.is_lost()) co_return unexpected(invalid_response(**reply));  // 421
    if ((*reply)->code == marker_reply) {
      line.back_in_step();
      break;
    }
    late.push_back(std::move(**reply));
    if (late.size() > in_flight + 1) {
      line.lose();  // replies without end: no telling where the dialogue is
      co_return unexpected(invalid_response(late.back()));
    }
  }

  if (why == OutOfStep::reply_missing && late.empty()) {
    // Dropped unanswered: none of them was carried out.
    co_return co_await one_by_one(line, commands, answered, replies, limits);
  }
  if (why == OutOfStep::reply_missing && late.size() == in_flight) {
    bool all_belong = true;
    for (std::size_t i = 0; i < in_flight; ++i) {
      all_belong = all_belong && reply_belongs_to(commands[answered + i].verb, late[i].code);
    }
    if (all_belong) {
      for (std::size_t i = 0; i < in_flight; ++i) replies[answered + i] = std::move(late[i]);
      co_return co_await one_by_one(line, commands, sent, replies, limits);
    }
  }
  // What the server made of the commands in flight is unknown: they keep no
  // reply, and what was planned after them is not sent.
  co_return Result{};
}

}  // namespace

std::optional<GroupCommand> group_command(std::string_view verb, std::string_view argument) {
  auto line = command_line(verb, argument);
  if (!line) return std::nullopt;
  return GroupCommand{std::string(verb), std::move(*line)};
}

bool reply_belongs_to(std::string_view verb, int code) {
  if (code >= 400 && code < 600) return true;
  if (verb == "RNFR") return code == code::pending_more_information;
  return code >= 200 && code < 300;
}

asio::awaitable<Expected<GroupReplies, Error>> run_group(ControlLine& line, std::vector<GroupCommand> commands,
                                                        GroupLimits limits, bool& one_at_a_time) {
  GroupReplies replies(commands.size());
  if (line.is_lost()) co_return unexpected(not_connected());
  if (one_at_a_time) {
    if (auto done = co_await one_by_one(line, commands, 0, replies, limits); !done) {
      co_return unexpected(std::move(done.error()));
    }
    co_return replies;
  }

  std::size_t sent = 0;
  std::size_t answered = 0;
  while (answered < commands.size()) {
    if (sent < commands.size() && sent - answered < group_window) {
      std::string flight;
      for (const std::size_t end = std::min(commands.size(), answered + group_window); sent < end; ++sent) {
        flight += commands[sent].line;
      }
      if (auto written = co_await line.send(std::move(flight)); !written) co_return unexpected(std::move(written.error()));
    }
    const auto limit = answered == 0 ? limits.first_reply : std::min(limits.stall, limits.first_reply);
    const auto deadline = Clock::now() + limit;
    auto reply = co_await line.next_reply(deadline);
    if (!reply) co_return unexpected(std::move(reply.error()));
    std::optional<OutOfStep> out_of_step;
    if (!*reply && answered == 0) {
      line.lose();  // not even the first: gone, as for a command sent alone
      co_return unexpected(timed_out());
    }
    if (!*reply) {
      out_of_step = OutOfStep::reply_missing;
    } else if (line.is_lost()) {
      co_return unexpected(invalid_response(**reply));  // 421 in the middle
    } else if (!reply_belongs_to(commands[answered].verb, (*reply)->code)) {
      out_of_step = OutOfStep::reply_of_no_command;
    }
    if (out_of_step) {
      one_at_a_time = true;
      if (auto done = co_await fall_back(line, commands, answered, sent, *out_of_step, replies, limits); !done) {
        co_return unexpected(std::move(done.error()));
      }
      co_return replies;
    }
    replies[answered++] = std::move(**reply);
  }
  co_return replies;
}

}  // namespace orbisk::ftp
