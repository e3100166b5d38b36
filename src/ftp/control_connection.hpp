#pragma once
// The control connection of one FTP session: its socket (and TLS stream),
// the replies read off it, what is held back for the next command, and how
// many replies the server still owes. Every operation of the client is made
// of its exchanges; it is also the ControlLine that command groups run on.
//
// Everything here runs on the executor the connection was opened on, which
// must be a strand (or a context run by one thread): the data connection of
// a store sends and drains beside the dialogue there (ftp_transfer.hpp).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/expected.hpp"
#include "ftp/ftp_command_group.hpp"
#include "ftp/ftp_error.hpp"
#include "ftp/ftp_reply.hpp"
#include "ftp/ftp_transfer.hpp"
#include "ftp/tls_session_store.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/timings.hpp"

namespace orbisk::ftp {

// "Response contains an invalid syntax": an unreadable reply, PASV tuple or
// EPSV port.
Error invalid_syntax();
// An argument that would smuggle a second command is refused before
// anything is sent; the connection itself stays usable.
Error refused_argument();
// "127.0.0.1:21", "[::1]:21": how a trace names an address.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
// Whether the operation running on this coroutine has been cancelled (a
// worker stopping). A store checks it itself instead of being thrown out at
// its next wait (see ftp_store.hpp).
bool stopped(const asio::cancellation_state& state);

// What reading one reply gave; on success the reply waits in `held_reply`.
// Default-constructible, as the awaitable operators need for their results.
struct ReadOutcome {
  std::error_code error;
  bool syntax_error = false;
};

// Where the dialogue on the control connection stands, from the first
// connect to its end (a store's own states are in ftp_store.hpp).
enum class DialogueState {
  connecting,
  securing,          // AUTH TLS and the handshake, or TLS from the first byte
  awaiting_welcome,  // 220, possibly after 120s
  protecting_data,   // PBSZ and PROT
  awaiting_login,    // welcomed (and secured, if asked for)
  logging_in,        // USER, and PASS when asked for
  ready,             // logged in: operations may run
  quitting,
  lost,              // nothing more is said on it
};

// The state as a trace names it ("awaiting welcome").
std::string_view state_name(DialogueState state);

struct ControlConnection final : ControlLine {
  ControlConnection(asio::any_io_executor on, Timings limits);
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  ~ControlConnection();

  asio::any_io_executor executor;  // the caller's strand: every wait and data connection runs here
  asio::ip::tcp::socket socket;
  Timings timings;
  asio::ip::address peer;  // data connections go here, whatever PASV says
  // EPSV in place of PASV: set on an IPv6 control connection, where PASV's
  // reply cannot name a port for some servers (pure-ftpd refuses it,
  // ProFTPD's tuple holds three numbers); cleared for good once the server
  // says it does not know EPSV.
  bool extended_passive = false;
  ReplyReader reader;
  // A whole reply read but not yet taken. A read that loses a race (against
  // a timer, or the end of a data transfer) has its result thrown away, so
  // the reply itself stays here for the next read instead.
  std::optional<Reply> held_reply;
  std::array<char, 16 * 1024> read_buffer{};
  // Commands are never sent ahead of a reply: a group's replies fell out of
  // step on this connection or an earlier one (see ftp_command_group.hpp).
  bool one_at_a_time = false;
  // Commands whose replies change nothing that follows (TYPE I after the
  // login): held back and sent in front of the next command, so they cost
  // no round trip of their own. Their replies are read and set aside; only
  // a lost connection counts.
  std::vector<GroupCommand> deferred;
  // Set while a group carries `deferred` in front of its own commands: the
  // first write of the group takes them out (until then a cancelled group
  // has sent nothing, and they wait for the next command).
  bool deferred_in_group = false;
  // Final replies (not 1xx) the server still owes: one per command written,
  // and the welcome. An operation interrupted by a cancellation leaves them
  // unread; recover() reads them to bring the dialogue back in step.
  std::size_t replies_due = 1;

  // Declared before the context, so the context (which points at it) goes first.
  std::shared_ptr<SessionStore> sessions;
  std::optional<asio::ssl::context> tls_context;
  std::unique_ptr<TlsStream> tls;
  std::string server_name;
  SessionTrace trace;  // none: nothing recorded

  DialogueState state = DialogueState::connecting;

  // An event for the trace.
  void record_event(std::string_view text) const;
  // The one transition function of the dialogue: the trace is told of each
  // change of state.
  void enter(DialogueState next);
  // Closes the socket for good (enters `lost`).
  void mark_lost();

  // Any failure loses the connection: a write cut short (a time limit, a
  // cancellation) may have left half a command or half a TLS record behind.
  asio::awaitable<std::error_code> write_all(std::string line);
  // Reads until one whole reply is held. Unbounded: callers race it with
  // a timer. It changes no state beyond the reader's buffer and the held
  // reply, so a read that loses such a race leaves the connection consistent
  // and loses nothing.
  asio::awaitable<ReadOutcome> read_reply_unbounded();

  // Sends `line` (none when empty) and reads the reply, within reply_limit.
  // A timeout, a broken or unreadable stream, or a 421 makes the connection
  // lost; a 421 is still returned as a reply, which no caller accepts.
  asio::awaitable<Expected<Reply, Error>> exchange(std::string line);
  // The same, with the reply due by `deadline`: a phase made of several
  // replies (a welcome after any number of 120s, a completion after any
  // number of 1xx) shares one deadline, so no reply can extend it.
  asio::awaitable<Expected<Reply, Error>> exchange(std::string line, Clock::time_point deadline);
  // Takes the held reply, or turns a failed read into the error it is. A
  // read cancelled from outside (a worker stopping) leaves the stream as it
  // was, with its replies still due: the connection is not lost for it.
  Expected<Reply, Error> settle(ReadOutcome outcome);

  // One command whose reply must carry the code `accepted`.
  asio::awaitable<Result> command(const char* verb, std::string argument, int accepted);
  // `commands` as one group, behind whatever was held back for the next
  // command (`deferred`); one reply per command of `commands`.
  asio::awaitable<Expected<GroupReplies, Error>> exchange_group(std::vector<GroupCommand> commands);
  // One command and its reply, sent with whatever was held back for it.
  asio::awaitable<Expected<Reply, Error>> exchange_command(GroupCommand command);
  // PASV, or EPSV on an IPv6 connection (see extended_passive).
  GroupCommand passive_command() const;

  // ---- ControlLine, for command groups ----
  asio::awaitable<Result> send(std::string bytes) override;
  asio::awaitable<Expected<std::optional<Reply>, Error>> next_reply(Clock::time_point deadline) override;
  bool is_lost() const override { return state == DialogueState::lost; }
  void lose() override { mark_lost(); }
  void back_in_step() override { replies_due = 0; }

 private:
  void trace_commands(std::string_view line) const;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some();
  asio::awaitable<ReadOutcome> send_and_read_unbounded(std::string line);
};

}  // namespace orbisk::ftp
