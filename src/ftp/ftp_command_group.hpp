#pragma once
// Pipelined command groups. Commands whose replies do not decide what is sent
// next go out together, at most `group_window` of them in flight, and their
// replies are read in order, each matched to its own command: a group costs
// about one round trip instead of one per command. On a link 30 ms away a
// publication's sixty-odd commands then take well under a second instead of
// about four.
//
// A reply "belongs" to a command when a server could give it to that command
// (see reply_belongs_to). The dialogue is out of step when a reply is missing
// (none within the stall limit of the one before it) or when a reply belongs
// to no command in flight. The group then falls back to one command at a
// time for the rest of the connection:
//  - the stream is brought back in step by a marker, PWD, whose 257 no
//    command of a group can draw: every reply read before the 257 is a late
//    reply to a command in flight;
//  - when none came, the server dropped the commands that arrived together
//    (it answers commands in order, and it has answered the marker): they
//    are sent again, one at a time, and so is the rest of the group;
//  - when every command in flight was answered after all (a slow server),
//    the replies are kept and the rest goes one at a time;
//  - otherwise what the server did with the commands in flight is unknown:
//    they get no reply, and the rest of the group is not sent, since it may
//    have been planned on their outcome.
// A marker that never gets its 257 loses the connection.
//
// Nothing here ever sends a command whose reply decides what comes next
// (USER before PASS, AUTH TLS before the handshake, PASV before its transfer
// command): callers only group commands whose replies they read afterwards.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "ftp/ftp_error.hpp"
#include "ftp/ftp_reply.hpp"

namespace orbisk::ftp {

// Commands in flight at most: a publication's largest group (DELE and 29
// renames, about 1.3 KiB) fits, so a whole group leaves in one write.
inline constexpr std::size_t group_window = 64;

// How long the next reply of a group may lag behind the one before it; a
// server working through the group answers far faster.
inline constexpr std::chrono::milliseconds group_stall_limit{5'000};

struct GroupCommand {
  std::string verb;  // "RNFR": decides which replies belong to it
  std::string line;  // "RNFR image3.jpg\r\n"
};

// "VERB argument\r\n" as a group command; nothing when the argument holds a
// byte below 0x20 (see command_line).
std::optional<GroupCommand> group_command(std::string_view verb, std::string_view argument = {});

// One reply per command, in order; nothing for a command whose fate is not
// known (the dialogue fell out of step, see above), which the caller must
// treat as "may or may not have been carried out".
using GroupReplies = std::vector<std::optional<Reply>>;

// Any refusal (4xx, 5xx) belongs to any command. A positive reply belongs
// only to a command that can draw it: 350 to RNFR alone, a completion (2xx)
// to every other command a group holds. A preliminary reply (1xx) belongs to
// none, as groups hold no transfer command.
bool reply_belongs_to(std::string_view verb, int code);

// The control connection as a group sees it; the client implements it.
class ControlLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes every byte within the reply limit; a failure loses the connection.
  virtual asio::awaitable<Result> send(std::string bytes) = 0;
  // The next reply, due by `deadline`. A missed deadline gives nothing and
  // changes nothing (a reply that comes later is read by the next call); any
  // other failure loses the connection and is returned. A 421 reply loses
  // the connection and is returned as a reply.
  virtual asio::awaitable<Expected<std::optional<Reply>, Error>> next_reply(Clock::time_point deadline) = 0;
  virtual bool is_lost() const = 0;
  // Gives the connection up: its dialogue can no longer be trusted.
  virtual void lose() = 0;
  // The marker's reply has come: nothing sent before it is still owed a reply.
  virtual void back_in_step() = 0;

 protected:
  ~ControlLine() = default;
};

struct GroupLimits {
  std::chrono::milliseconds first_reply;  // the group's first reply, and each reply one at a time
  std::chrono::milliseconds stall;        // each later reply, after the one before it
};

// Runs `commands` as one group; with `one_at_a_time` set, each command waits
// for the reply to the one before it. The fallback above sets it. An error
// only when the connection is lost (a 421 included).
asio::awaitable<Expected<GroupReplies, Error>> run_group(ControlLine& line, std::vector<GroupCommand> commands,
                                                        GroupLimits limits, bool& one_at_a_time);

}  // namespace orbisk::ftp
