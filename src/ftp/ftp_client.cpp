#include "ftp/ftp_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/trust_roots.hpp"
#include "ftp/ftp_command.hpp"
#include "ftp/ftp_reply.hpp"
#include "common/deadline.hpp"
#include "ftp/ftp_transfer.hpp"
#include "transfer/exception_guard.hpp"
#include "transfer/tcp_connect.hpp"

namespace orbisk::ftp {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;


Error invalid_syntax() { return Error{"Response contains an invalid syntax"}; }
// An argument that would smuggle a second command is refused before
// anything is sent; the connection itself stays usable.
Error refused_argument() { return connection_error(std::make_error_code(std::errc::invalid_argument)); }

// "127.0.0.1:21", "[::1]:21": how a trace names an address.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The TLS sessions of one control connection that data connections can
// resume. Data connections must resume a session of it: vsftpd, ProFTPD and
// FileZilla Server refuse a protected data connection that does not. What
// servers do with TLS 1.3 tickets differs, and one rule serves them all:
//  - vsftpd's tickets are single-use, but every data connection brings a
//    new one;
//  - ProFTPD accepts the control connection's ticket again and again, and a
//    resumed data connection brings no new ticket.
// So every ticket is kept as it arrives (TLS 1.3 tickets come after a
// handshake, while replies are read, on control and data connections
// alike), and each data connection is offered the newest one not offered
// yet; when none is left, the last one offered again, which a server that
// sends no new ones accepts. A spare one from the control connection (its
// server sends two) keeps a data connection that was cut before its own
// ticket arrived (a stop in the middle of a store) from leaving the next
// one with a used ticket only. A copy is offered: OpenSSL marks a TLS 1.3
// session it has resumed once as not resumable.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() {
    for (const Fresh& fresh : fresh_) SSL_SESSION_free(fresh.session);
    if (last_offered_ != nullptr) SSL_SESSION_free(last_offered_);
  }

  // Takes over the caller's reference to `session`, which came on `from`.
  void keep(SSL_SESSION* session, const SSL* from) {
    std::lock_guard lock(mutex_);
    fresh_.push_back({session, from});
    if (fresh_.size() > max_fresh) {
      SSL_SESSION_free(fresh_.front().session);
      fresh_.pop_front();
    }
  }

  // A connection that ends without a proper close (a store abandoned with a
  // reset) makes the server drop its session, and the tickets that came on
  // it with it: they are forgotten. Called while `connection` is alive.
  void forget_from(const SSL* connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(fresh_, [connection](const Fresh& fresh) {
      if (fresh.from != connection) return false;
      SSL_SESSION_free(fresh.session);
      return true;
    });
  }

  // Sets a copy of the session to resume on `ssl`, if there is one.
  void offer_to(SSL* ssl) {
    std::lock_guard lock(mutex_);
    if (!fresh_.empty()) {
      if (last_offered_ != nullptr) SSL_SESSION_free(last_offered_);
      last_offered_ = fresh_.back().session;
      fresh_.pop_back();
    }
    if (last_offered_ == nullptr) return;
    SSL_SESSION* copy = SSL_SESSION_dup(last_offered_);
    if (copy == nullptr) return;
    SSL_set_session(ssl, copy);  // takes its own reference
    SSL_SESSION_free(copy);
  }

 private:
  static constexpr std::size_t max_fresh = 4;
  std::mutex mutex_;  // new sessions may arrive on a data connection's read
  struct Fresh {
    SSL_SESSION* session;
    const SSL* from;  // the connection it came on
  };
  std::deque<Fresh> fresh_;  // not offered yet, oldest first
  SSL_SESSION* last_offered_ = nullptr;
};

int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (store == nullptr) return 0;
  store->keep(session, ssl);
  return 1;  // we hold the reference now
}

// Host name or IP check of the peer's certificate, and SNI for names. Used
// for the control connection and for every data connection alike: a data
// connection is checked against the server name, never the PASV address.
void expect_peer(SSL* ssl, const std::string& server_name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::error_code ec;
  asio::ip::make_address(server_name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    return;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, server_name.c_str());
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
}

bool is_usable_server_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Whether the operation running on this coroutine has been cancelled (a
// worker stopping). A store checks it itself instead of being thrown out at
// its next wait (see store_through).
bool stopped(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// What reading one reply gave; on success the reply waits in
// `Impl::held_reply`. Default-constructible, as the awaitable operators need
// for their results.
struct ReadOutcome {
  std::error_code error;
  bool syntax_error = false;
};

}  // namespace

struct Connection::Impl final : ControlLine {
  Impl(asio::any_io_executor executor, Timings limits)
      : strand(asio::make_strand(std::move(executor))), socket(strand), timings(limits) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Asio's context takes whatever sits in its app data for its own verify
    // callback and deletes it; the session store is not that. Detaching it
    // also tells a late new-session callback (from a data connection still
    // closing) that there is nowhere to keep the session.
    if (tls_context) SSL_CTX_set_app_data(tls_context->native_handle(), nullptr);
  }

  asio::strand<asio::any_io_executor> strand;  // every operation runs here
  tcp::socket socket;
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
  bool lost = false;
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

  // Each command of `line` (one or a pipelined group), as a trace shows it.
  void trace_commands(std::string_view line) const {
    for (std::size_t start = 0; start < line.size();) {
      const std::size_t end = std::min(line.find('\n', start), line.size() - 1);
      trace.record(ProtocolTrace::Direction::sent, traced_command(line.substr(start, end + 1 - start)));
      start = end + 1;
    }
  }

  void mark_lost() {
    lost = true;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  awaitable<std::tuple<std::error_code, std::size_t>> read_some() {
    if (tls) co_return co_await tls->async_read_some(asio::buffer(read_buffer), as_values);
    co_return co_await socket.async_read_some(asio::buffer(read_buffer), as_values);
  }

  // Any failure loses the connection: a write cut short (a time limit, a
  // cancellation) may have left half a command or half a TLS record behind.
  awaitable<std::error_code> write_all(std::string line) {
    std::error_code ec;
    const auto commands = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
    if (trace) trace_commands(line);
    if (tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(line), as_values);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(line), as_values);
    }
    if (ec) {
      if (trace) trace.record(ProtocolTrace::Direction::event, fmt::format("sending failed: {}", ec.message()));
      mark_lost();
      co_return ec;
    }
    replies_due += commands;
    if (deferred_in_group) {
      deferred.clear();
      deferred_in_group = false;
    }
    co_return ec;
  }

  // Reads until one whole reply is held. Unbounded: callers race it with
  // a timer. It changes no state beyond the reader's buffer and the held
  // reply, so a read that loses such a race leaves the connection consistent
  // and loses nothing.
  awaitable<ReadOutcome> read_reply_unbounded() {
    for (;;) {
      if (held_reply) co_return ReadOutcome{};
      auto next = reader.next();
      if (!next) co_return ReadOutcome{{}, true};
      if (*next) {
        held_reply = std::move(**next);
        if (trace) trace.record(ProtocolTrace::Direction::received, fmt::format("{} {}", held_reply->code, held_reply->text));
        co_return ReadOutcome{};
      }
      auto [ec, count] = co_await read_some();
      if (ec) co_return ReadOutcome{ec, false};
      reader.append(std::string_view(read_buffer.data(), count));
    }
  }

  awaitable<ReadOutcome> send_and_read_unbounded(std::string line) {
    if (auto ec = co_await write_all(std::move(line))) co_return ReadOutcome{ec, false};
    co_return co_await read_reply_unbounded();
  }

  // Sends `line` (none when empty) and reads the reply, within reply_limit.
  // A timeout, a broken or unreadable stream, or a 421 makes the connection
  // lost; a 421 is still returned as a reply, which no caller accepts.
  awaitable<Expected<Reply, Error>> exchange(std::string line) {
    co_return co_await exchange(std::move(line), Clock::now() + timings.reply_limit);
  }

  // The same, with the reply due by `deadline`: a phase made of several
  // replies (a welcome after any number of 120s, a completion after any
  // number of 1xx) shares one deadline, so no reply can extend it.
  awaitable<Expected<Reply, Error>> exchange(std::string line, Clock::time_point deadline) {
    if (lost) co_return unexpected(connection_error(asio::error::not_connected));
    ReadOutcome outcome;
    if (!line.empty() || !held_reply) {
      auto read = co_await before(deadline, send_and_read_unbounded(std::move(line)));
      outcome = read ? std::move(*read) : ReadOutcome{read.error()};
    }
    co_return settle(std::move(outcome));
  }

  // Takes the held reply, or turns a failed read into the error it is. A
  // read cancelled from outside (a worker stopping) leaves the stream as it
  // was, with its replies still due: the connection is not lost for it.
  Expected<Reply, Error> settle(ReadOutcome outcome) {
    if (outcome.error == asio::error::operation_aborted && !lost) {
      return unexpected(connection_error(outcome.error));
    }
    if (outcome.error) {
      if (trace) trace.record(ProtocolTrace::Direction::event, fmt::format("reading failed: {}", outcome.error.message()));
      mark_lost();
      return unexpected(connection_error(outcome.error));
    }
    if (outcome.syntax_error) {
      if (trace) trace.record(ProtocolTrace::Direction::event, "the reply cannot be read");
      mark_lost();  // the stream can no longer be cut into replies
      return unexpected(invalid_syntax());
    }
    Reply reply = std::move(*held_reply);
    held_reply.reset();
    if (reply.code == code::service_not_available) mark_lost();
    if (!reply.is_preliminary() && replies_due > 0) --replies_due;
    return reply;
  }

  // One command whose reply must carry the code `accepted`.
  awaitable<Result> command(const char* verb, std::string argument, int accepted) {
    auto line = group_command(verb, argument);
    if (!line) co_return unexpected(refused_argument());
    auto reply = co_await exchange_command(std::move(*line));
    if (!reply) co_return unexpected(std::move(reply.error()));
    if (reply->code != accepted) co_return unexpected(invalid_response(*reply));
    co_return Result{};
  }

  // ---- ControlLine, for command groups ----

  awaitable<Result> send(std::string bytes) override {
    if (lost) co_return unexpected(connection_error(asio::error::not_connected));
    if (const auto ec = co_await within(deadline_after(timings.reply_limit), write_all(std::move(bytes)))) {
      mark_lost();
      co_return unexpected(connection_error(ec));
    }
    co_return Result{};
  }

  awaitable<Expected<std::optional<Reply>, Error>> next_reply(Clock::time_point deadline) override {
    if (lost) co_return unexpected(connection_error(asio::error::not_connected));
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

  bool is_lost() const override { return lost; }
  void lose() override { mark_lost(); }
  void back_in_step() override { replies_due = 0; }

  GroupLimits group_limits() const { return GroupLimits{timings.reply_limit, group_stall_limit}; }

  // `commands` as one group, behind whatever was held back for the next
  // command (`deferred`); one reply per command of `commands`.
  awaitable<Expected<GroupReplies, Error>> exchange_group(std::vector<GroupCommand> commands) {
    std::vector<GroupCommand> flight = deferred;
    const auto held_back = static_cast<std::ptrdiff_t>(flight.size());
    flight.insert(flight.end(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
    deferred_in_group = !deferred.empty();
    auto replies = co_await ftp::run_group(*this, std::move(flight), group_limits(), one_at_a_time);
    deferred_in_group = false;
    if (!replies) co_return unexpected(std::move(replies.error()));
    replies->erase(replies->begin(), replies->begin() + held_back);
    co_return std::move(*replies);
  }

  // One command and its reply, sent with whatever was held back for it.
  awaitable<Expected<Reply, Error>> exchange_command(GroupCommand command) {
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

  // The outcome of connect, default-constructible for co_spawn.
  struct Opened {
    std::unique_ptr<Impl> impl;
    std::optional<Error> error;
    bool securing_failed = false;  // the error is TLS's (implicit TLS)
  };
  static awaitable<Opened> open(std::unique_ptr<Impl> impl, std::string address, Resolve resolve,
                                std::optional<std::string> tls_name);
  static awaitable<Opened> guarded_open(std::unique_ptr<Impl> impl, std::string address, Resolve resolve,
                                        std::optional<std::string> tls_name);

  static awaitable<Result> run(Impl& impl, awaitable<Result> body);
  static awaitable<Result> run_as_is(Impl& impl, awaitable<Result> body);
  static awaitable<Result> guarded(Impl& impl, awaitable<Result> body);

  awaitable<Result> secure(std::string name);
  awaitable<Result> start_tls(std::string name);
  awaitable<Result> protect_data();
  awaitable<Result> login(std::string user, std::string password);
  awaitable<Result> rename_telling(std::string from, std::string to, RenameOutcome& outcome);
  awaitable<Result> store(std::string name, ByteSource& source);
  GroupCommand passive_command() const { return *group_command(extended_passive ? "EPSV" : "PASV"); }
  awaitable<Expected<std::uint16_t, Error>> data_port(Reply passive);
  awaitable<Result> store_through(Reply passive, std::string stor_line, ByteSource& source);
  awaitable<Expected<std::shared_ptr<Transfer>, Error>> open_data_connection(std::uint16_t port, ByteSource& source);
  awaitable<Result> await_go_ahead(Transfer& transfer);
  awaitable<Expected<std::optional<Reply>, Error>> watch_transfer(std::shared_ptr<Transfer> transfer);
  awaitable<Result> finish_early(std::shared_ptr<Transfer> transfer, Reply final_reply);
  awaitable<Result> await_completion(Transfer& transfer);
  static Result verdict(const Reply& final_reply, const Transfer& transfer);
  awaitable<Result> quit();
  awaitable<Result> probe(std::vector<std::string> names, std::vector<Presence>& presence);
  awaitable<Result> probe_and_store(std::vector<std::string> names, std::string name, ByteSource& source,
                                    std::vector<Presence>& presence);
  awaitable<Result> group(std::vector<GroupCommand> commands, GroupReplies& replies);
};

namespace {

// How long a data connection may take to end after the server has already
// confirmed the transfer; past it the connection is simply closed.
constexpr std::chrono::milliseconds completion_grace{1'000};

// How long a store waits for the server's 125/150 before it sends the bytes
// all the same.
constexpr std::chrono::milliseconds preliminary_reply_wait{2'000};

bool is_completion(int code) { return code == code::closing_data || code == code::file_action_ok; }

}  // namespace

// ---- running an operation ---------------------------------------------------

// Turns an exception escaping an operation into an error value. A
// cancellation stops an operation between two of its steps, where the
// dialogue is whole (a write cut in the middle loses the connection by
// itself): the replies still due are counted, and recover() can read them.
// Anything else leaves the connection in an unknown state: lost.
awaitable<Result> Connection::Impl::guarded(Impl& impl, awaitable<Result> body) {
  auto done = co_await caught(std::move(body));
  if (done) co_return std::move(*done);
  const bool cancelled = stopped(co_await asio::this_coro::cancellation_state);
  if (!(done.error().aborted && cancelled)) impl.mark_lost();  // on the strand, where the body ran
  co_return unexpected(std::move(done.error().error));
}

// Runs one operation on the connection's strand (see guarded). Replies still
// owed by an interrupted operation would be read as this one's: without a
// recover() first, the connection is given up instead.
awaitable<Result> Connection::Impl::run(Impl& impl, awaitable<Result> body) {
  if (impl.replies_due > 0 && !impl.lost) {
    impl.mark_lost();
    co_return unexpected(connection_error(asio::error::not_connected));
  }
  co_return co_await run_as_is(impl, std::move(body));
}

awaitable<Result> Connection::Impl::run_as_is(Impl& impl, awaitable<Result> body) {
  auto done = co_await caught(asio::co_spawn(impl.strand, guarded(impl, std::move(body)), asio::use_awaitable));
  if (done) co_return std::move(*done);
  // Cancelled before it began: nothing was sent, nothing is out of step.
  if (!done.error().aborted) impl.mark_lost();
  co_return unexpected(std::move(done.error().error));
}

// ---- connect ----------------------------------------------------------------

// `tls_name`: TLS from the first byte (implicit FTPS), checked against it.
awaitable<Connection::Impl::Opened> Connection::Impl::open(std::unique_ptr<Impl> impl, std::string address,
                                                           Resolve resolve, std::optional<std::string> tls_name) {
  const auto host_port = split_host_port(address);
  if (!host_port) co_return Opened{nullptr, invalid_address(address)};
  const Timings& timings = impl->timings;

  if (auto connected = co_await connect_tcp(impl->socket, host_port->host, host_port->port, address, resolve,
                                            timings.connect_limit);
      !connected) {
    co_return Opened{nullptr, std::move(connected.error())};
  }

  std::error_code ec;
  const auto remote = impl->socket.remote_endpoint(ec);
  if (ec) co_return Opened{nullptr, connection_error(ec)};
  impl->peer = remote.address();
  impl->extended_passive = impl->peer.is_v6() && !impl->peer.to_v6().is_v4_mapped();
  if (impl->trace) {
    impl->trace.record(ProtocolTrace::Direction::event, fmt::format("connected to {} ({})", address, endpoint_text(remote)));
  }

  if (tls_name) {
    if (!is_usable_server_name(*tls_name)) co_return Opened{nullptr, Error{"Secure error: no usable server name"}, true};
    if (auto started = co_await impl->start_tls(std::move(*tls_name)); !started) {
      co_return Opened{nullptr, std::move(started.error()), true};
    }
  }

  // The welcome: 220, possibly after 120 "ready in a moment" replies, all
  // within one reply limit.
  const auto welcome_deadline = Clock::now() + timings.reply_limit;
  for (;;) {
    auto welcome = co_await impl->exchange({}, welcome_deadline);
    if (!welcome) co_return Opened{nullptr, std::move(welcome.error())};
    if (welcome->code == code::service_ready_soon) continue;
    if (welcome->code != code::service_ready) co_return Opened{nullptr, invalid_response(*welcome)};
    break;
  }
  if (impl->tls) {
    if (auto protected_data = co_await impl->protect_data(); !protected_data) {
      co_return Opened{nullptr, std::move(protected_data.error()), true};
    }
  }
  co_return Opened{std::move(impl), std::nullopt};
}

awaitable<Connection::Impl::Opened> Connection::Impl::guarded_open(std::unique_ptr<Impl> impl, std::string address,
                                                                   Resolve resolve,
                                                                   std::optional<std::string> tls_name) {
  auto opened = co_await caught(open(std::move(impl), std::move(address), std::move(resolve), std::move(tls_name)));
  if (opened) co_return std::move(*opened);
  co_return Opened{nullptr, std::move(opened.error().error)};
}

// ---- operations ------------------------------------------------------------

awaitable<Result> Connection::Impl::secure(std::string name) {
  if (lost) co_return unexpected(connection_error(asio::error::not_connected));
  if (tls) co_return Result{};
  if (!is_usable_server_name(name)) co_return unexpected(Error{"Secure error: no usable server name"});

  // Sent alone: nothing may follow it before the handshake.
  std::string auth_line = "AUTH TLS\r\n";
  auto reply = co_await exchange(std::move(auth_line));
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code != code::security_exchange_done && reply->code != code::security_accepted_need_data) {
    co_return unexpected(invalid_response(*reply));
  }
  // Whatever came in clear behind the reply was never protected: a
  // man in the middle can place a forged reply there, to be read as if the
  // server had sent it over TLS. It is thrown away.
  reader = ReplyReader{};
  held_reply.reset();

  if (auto started = co_await start_tls(std::move(name)); !started) co_return started;
  co_return co_await protect_data();
}

// The TLS handshake on the control connection, checking the server's
// certificate against `name` by the system's rules.
awaitable<Result> Connection::Impl::start_tls(std::string name) {
  std::error_code ec;
  sessions = std::make_shared<SessionStore>();
  tls_context.emplace(asio::ssl::context::tls_client);
  // A verified peer, trusted by the system's rules; nothing here can accept
  // a certificate that fails.
  if (auto trust = platform::use_system_trust(tls_context->native_handle()); !trust) {
    co_return unexpected(Error{fmt::format("Secure error: {}", trust.error())});
  }
  tls_context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) co_return unexpected(secure_error(ec, nullptr));
  SSL_CTX* context = tls_context->native_handle();
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(context, sessions.get());
  SSL_CTX_sess_set_new_cb(context, keep_new_session);

  server_name = name.size() > 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
  tls = std::make_unique<TlsStream>(socket, *tls_context);
  expect_peer(tls->native_handle(), server_name);

  ec = co_await within(deadline_after(timings.reply_limit),
                       tls->async_handshake(asio::ssl::stream_base::client, as_values));
  if (ec) {
    auto error = secure_error(ec, tls->native_handle());
    mark_lost();
    tls.reset();  // never secured
    if (trace) trace.record(ProtocolTrace::Direction::event, fmt::format("TLS failed: {}", error.text));
    co_return unexpected(std::move(error));
  }
  if (trace) {
    trace.record(ProtocolTrace::Direction::event,
                 fmt::format("TLS established ({}, {})", SSL_get_version(tls->native_handle()),
                             SSL_get_cipher_name(tls->native_handle())));
  }
  co_return Result{};
}

// Data connections protected too: PBSZ and PROT, together (a refusal of
// either ends the attempt).
awaitable<Result> Connection::Impl::protect_data() {
  std::vector<GroupCommand> protection = {*group_command("PBSZ", "0"), *group_command("PROT", "P")};
  auto replies = co_await exchange_group(std::move(protection));
  if (!replies) co_return unexpected(std::move(replies.error()));
  for (const auto& protection_reply : *replies) {
    if (!protection_reply) {
      mark_lost();
      co_return unexpected(connection_error(asio::error::timed_out));
    }
    if (protection_reply->code != code::command_ok) co_return unexpected(invalid_response(*protection_reply));
  }
  co_return Result{};
}

awaitable<Result> Connection::Impl::login(std::string user, std::string password) {
  auto user_line = command_line("USER", user);
  auto pass_line = command_line("PASS", password);
  if (!user_line || !pass_line) co_return unexpected(refused_argument());

  auto reply = co_await exchange(std::move(*user_line));
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code == code::need_password) {
    reply = co_await exchange(std::move(*pass_line));
    if (!reply) co_return unexpected(std::move(reply.error()));
  }
  if (reply->code != code::logged_in) co_return unexpected(invalid_response(*reply));

  // Binary transfers: RFC 959's default type is ASCII, and pure-ftpd,
  // ProFTPD and pyftpdlib then drop the CR bytes of a JPEG. A server that
  // refuses TYPE I keeps its default, so its reply decides nothing: it goes
  // out with the next command (the folder change, as a rule).
  deferred.push_back(*group_command("TYPE", "I"));
  co_return Result{};
}

// RNFR and RNTO go together: a refused RNFR draws a 503 for its RNTO, and
// both are ignored as when each is sent alone.
awaitable<Result> Connection::Impl::rename_telling(std::string from, std::string to, RenameOutcome& outcome) {
  outcome = RenameOutcome::failed;
  auto from_command = group_command("RNFR", from);
  auto to_command = group_command("RNTO", to);
  if (!from_command || !to_command) co_return unexpected(refused_argument());
  std::vector<GroupCommand> pair = {std::move(*from_command), std::move(*to_command)};
  auto replies = co_await exchange_group(std::move(pair));
  if (!replies) co_return unexpected(std::move(replies.error()));
  const auto& [from_reply, to_reply] = std::tie((*replies)[0], (*replies)[1]);
  outcome = rename_outcome(from_reply, to_reply);
  switch (outcome) {
    case RenameOutcome::renamed:
      co_return Result{};
    case RenameOutcome::source_refused:
      co_return unexpected(invalid_response(*from_reply));
    case RenameOutcome::target_refused:
      co_return unexpected(invalid_response(*to_reply));
    case RenameOutcome::failed:
      break;
  }
  co_return unexpected(connection_error(asio::error::timed_out));
}

awaitable<Result> Connection::Impl::probe(std::vector<std::string> names, std::vector<Presence>& presence) {
  std::vector<GroupCommand> sizes;
  for (const auto& name : names) {
    auto size = group_command("SIZE", name);
    if (!size) co_return unexpected(refused_argument());
    sizes.push_back(std::move(*size));
  }
  auto replies = co_await exchange_group(std::move(sizes));
  if (!replies) co_return unexpected(std::move(replies.error()));
  presence.clear();
  for (const auto& reply : *replies) presence.push_back(presence_of(reply));
  co_return Result{};
}

awaitable<Result> Connection::Impl::probe_and_store(std::vector<std::string> names, std::string name,
                                                    ByteSource& source, std::vector<Presence>& presence) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see store_through
  auto stor_line = command_line("STOR", name);
  if (!stor_line) co_return unexpected(refused_argument());
  std::vector<GroupCommand> flight;
  for (const auto& probed : names) {
    auto size = group_command("SIZE", probed);
    if (!size) co_return unexpected(refused_argument());
    flight.push_back(std::move(*size));
  }
  // PASV (or EPSV) last: its reply is the one the transfer waits for.
  flight.push_back(passive_command());
  auto replies = co_await exchange_group(std::move(flight));
  if (!replies) co_return unexpected(std::move(replies.error()));
  presence.clear();
  for (std::size_t i = 0; i < names.size(); ++i) presence.push_back(presence_of((*replies)[i]));
  auto& passive = replies->back();
  // Out of step and left unknown: the dialogue is back in step, but there is
  // no passive port to use.
  if (!passive) co_return unexpected(connection_error(asio::error::timed_out));
  co_return co_await store_through(std::move(*passive), std::move(*stor_line), source);
}

awaitable<Result> Connection::Impl::group(std::vector<GroupCommand> commands, GroupReplies& replies) {
  auto done = co_await exchange_group(std::move(commands));
  if (!done) co_return unexpected(std::move(done.error()));
  replies = std::move(*done);
  co_return Result{};
}

awaitable<Result> Connection::Impl::quit() {
  auto quit_command = *group_command("QUIT");
  auto reply = co_await exchange_command(std::move(quit_command));
  mark_lost();  // closed either way
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->code != code::closing_control) co_return unexpected(invalid_response(*reply));
  co_return Result{};
}

awaitable<Result> Connection::Impl::store(std::string name, ByteSource& source) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see store_through
  auto stor_line = command_line("STOR", name);
  if (!stor_line) co_return unexpected(refused_argument());
  auto passive = co_await exchange_command(passive_command());
  if (!passive) co_return unexpected(std::move(passive.error()));
  co_return co_await store_through(std::move(*passive), std::move(*stor_line), source);
}

// The port of the passive reply to passive_command(). A server that does not
// know EPSV (500, 501, 502) is asked with PASV, then and for the rest of the
// connection; any other refusal is the store's.
awaitable<Expected<std::uint16_t, Error>> Connection::Impl::data_port(Reply passive) {
  if (extended_passive) {
    const bool unknown = passive.code == code::syntax_error || passive.code == code::syntax_error_in_arguments ||
                         passive.code == code::not_implemented;
    if (!unknown) {
      if (passive.code != code::entering_extended_passive) co_return unexpected(invalid_response(passive));
      const auto port = extended_passive_port(passive.text);
      if (!port) co_return unexpected(invalid_syntax());
      co_return *port;
    }
    extended_passive = false;
    auto asked_again = co_await exchange_command(passive_command());
    if (!asked_again) co_return unexpected(std::move(asked_again.error()));
    passive = std::move(*asked_again);
  }
  if (passive.code != code::entering_passive) co_return unexpected(invalid_response(passive));
  // The port only: the address in the reply is not followed (see the header).
  const auto port = passive_port(passive.text);
  if (!port) co_return unexpected(invalid_syntax());
  co_return *port;
}

// The data connection to the control connection's peer at the passive port,
// protected like the control connection (the handshake itself waits for
// STOR, see ftp_transfer.hpp).
awaitable<Expected<std::shared_ptr<Transfer>, Error>> Connection::Impl::open_data_connection(std::uint16_t port,
                                                                                           ByteSource& source) {
  auto transfer = std::make_shared<Transfer>(strand, source);
  const tcp::endpoint data_peer(peer, port);
  const auto ec =
      co_await within(deadline_after(timings.connect_limit), transfer->socket.async_connect(data_peer, as_values));
  if (ec) {
    if (trace) {
      trace.record(ProtocolTrace::Direction::event,
                   fmt::format("data connection to {} failed: {}", endpoint_text(data_peer), ec.message()));
    }
    transfer->abort();
    co_return unexpected(connection_error(ec));
  }
  if (trace) {
    trace.record(ProtocolTrace::Direction::event,
                 fmt::format("data connection to {} opened ({})", endpoint_text(data_peer), tls ? "TLS" : "plain"));
    transfer->trace = trace;
  }
  std::error_code ignored;
  transfer->socket.set_option(tcp::no_delay(true), ignored);
  if (tls) {
    transfer->tls = std::make_unique<TlsStream>(transfer->socket, *tls_context);
    expect_peer(transfer->tls->native_handle(), server_name);
    sessions->offer_to(transfer->tls->native_handle());
    transfer->ended_badly = [sessions = sessions](const SSL* ssl) { sessions->forget_from(ssl); };
  }
  co_return transfer;
}

// The server's first answer to STOR says whether it will take the data:
// 125/150, or a refusal (550, 425, 522...) that leaves nothing to send.
// Bytes are held back until then, as a server may still be setting up the
// data connection; a few servers answer nothing until the data connection
// is closed, so after a short wait the bytes go out anyway.
awaitable<Result> Connection::Impl::await_go_ahead(Transfer& transfer) {
  auto first = co_await before(deadline_after(std::min(preliminary_reply_wait, timings.reply_limit)),
                               read_reply_unbounded());
  if (stopped(co_await asio::this_coro::cancellation_state)) {
    // Stopped before any byte went out: the reset tells the server the
    // transfer failed, and STOR's final reply stays due for recover().
    transfer.reset();
    co_return unexpected(connection_error(asio::error::operation_aborted));
  }
  if (!first) co_return Result{};  // silent so far: the bytes go out anyway
  auto settled = settle(std::move(*first));
  if (!settled) {
    transfer.abort();
    co_return unexpected(std::move(settled.error()));
  }
  if (!settled->is_preliminary()) {
    // A refusal; even a completion here cannot be one, as no byte was sent.
    transfer.abort();
    co_return unexpected(invalid_response(*settled));
  }
  co_return Result{};
}

// While the bytes go out, the control connection is watched: the final
// reply when it comes before the transfer has ended (a refusal, or a
// completion the server sent once it had every byte), nothing when the
// transfer ended first.
awaitable<Expected<std::optional<Reply>, Error>> Connection::Impl::watch_transfer(std::shared_ptr<Transfer> transfer) {
  while (!transfer->done) {
    auto first = co_await (read_reply_unbounded() || until_ended(transfer));
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      // Abandoned in the middle: the reset makes the server fail the
      // transfer (the temporary name keeps whatever it got away from the
      // set), and STOR's final reply stays due for recover().
      transfer->reset();
      co_await until_ended(transfer);
      co_return unexpected(connection_error(asio::error::operation_aborted));
    }
    if (first.index() == 1) break;
    auto settled = settle(std::get<0>(std::move(first)));
    if (!settled) {
      transfer->abort();
      co_await until_ended(transfer);
      co_return unexpected(std::move(settled.error()));
    }
    if (!settled->is_preliminary()) co_return std::optional<Reply>(std::move(*settled));
  }
  co_return std::optional<Reply>{};
}

// The final reply came while the data connection was still open. A
// completion with every byte out is a success once the data connection has
// ended: servers close it before they send 226, so its end (and a session
// ticket still unread in front of it, which the next store needs) is
// already here, and the drain is given a moment to read it.
awaitable<Result> Connection::Impl::finish_early(std::shared_ptr<Transfer> transfer, Reply final_reply) {
  const bool complete = is_completion(final_reply.code) && transfer->all_sent;
  if (complete) {
    (void)co_await ended_before(
        deadline_after(std::min<std::chrono::milliseconds>(completion_grace, timings.data_idle_limit)),
        until_ended(transfer));
  }
  transfer->abort();
  co_await until_ended(transfer);
  if (complete) co_return Result{};
  co_return verdict(final_reply, *transfer);
}

// The transfer has ended without a final reply yet: it is due within one
// reply limit, however many preliminary replies come first.
awaitable<Result> Connection::Impl::await_completion(Transfer& transfer) {
  const auto completion_deadline = Clock::now() + timings.reply_limit;
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(connection_error(asio::error::operation_aborted));  // the reply stays due
    }
    auto reply = co_await exchange({}, completion_deadline);
    if (!reply) {
      if (transfer.failure) co_return unexpected(std::move(*transfer.failure));
      co_return unexpected(std::move(reply.error()));
    }
    if (!reply->is_preliminary()) co_return verdict(*reply, transfer);
  }
}

// A completion is a success only when every byte went out.
Result Connection::Impl::verdict(const Reply& final_reply, const Transfer& transfer) {
  if (!is_completion(final_reply.code)) return unexpected(invalid_response(final_reply));
  if (transfer.failure) return unexpected(*transfer.failure);
  if (!transfer.all_sent) return unexpected(invalid_response(final_reply));
  return Result{};
}

// The store once PASV (or EPSV) has been answered: the data connection, STOR
// (sent only once the data connection's address is known and open), the
// server's go-ahead, the bytes, and the server's verdict.
//
// A cancelled store (a worker stopping) must still close its data
// connection and see its sending coroutine end before returning, since that
// coroutine reads the caller's bytes: cancellation ends the wait at hand,
// and each phase checks for it instead of being thrown out.
awaitable<Result> Connection::Impl::store_through(Reply passive, std::string stor_line, ByteSource& source) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto port = co_await data_port(std::move(passive));
  if (!port) co_return unexpected(std::move(port.error()));

  auto opened = co_await open_data_connection(*port, source);
  if (!opened) co_return unexpected(std::move(opened.error()));
  const std::shared_ptr<Transfer> transfer = std::move(*opened);

  if (const auto ec = co_await within(deadline_after(timings.reply_limit), write_all(std::move(stor_line)))) {
    transfer->abort();
    mark_lost();
    co_return unexpected(connection_error(ec));
  }
  if (auto go_ahead = co_await await_go_ahead(*transfer); !go_ahead) co_return go_ahead;

  asio::co_spawn(strand, run_transfer(transfer, timings.data_idle_limit), asio::detached);
  auto early = co_await watch_transfer(transfer);
  if (!early) co_return unexpected(std::move(early.error()));
  if (*early && !transfer->done) co_return co_await finish_early(transfer, std::move(**early));
  if (*early) co_return verdict(**early, *transfer);
  co_return co_await await_completion(*transfer);
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

awaitable<Expected<Connection, Error>> Connection::connect(std::string address, Timings timings, Resolve resolve,
                                                          SessionTrace trace) {
  auto opened = co_await open(std::move(address), timings, std::move(resolve), std::nullopt, trace);
  if (!opened) co_return unexpected(std::move(opened.error().error));
  co_return std::move(*opened);
}

awaitable<Expected<Connection, Connection::TlsOpenFailure>> Connection::connect_tls(std::string address,
                                                                                   std::string server_name,
                                                                                   Timings timings, Resolve resolve,
                                                                                   SessionTrace trace) {
  co_return co_await open(std::move(address), timings, std::move(resolve), std::move(server_name), trace);
}

awaitable<Expected<Connection, Connection::TlsOpenFailure>> Connection::open(std::string address, Timings timings,
                                                                            Resolve resolve,
                                                                            std::optional<std::string> tls_name,
                                                                            SessionTrace trace) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(executor, timings);
  impl->trace = trace;
  auto strand = impl->strand;
  // Without a resolver of the caller's, the lookup gets a thread of its own.
  std::optional<BlockingWork> own_lookups;
  resolve = resolve_or_own(std::move(resolve), own_lookups, timings.connect_limit);
  auto spawned = co_await caught(asio::co_spawn(
      strand, Impl::guarded_open(std::move(impl), std::move(address), resolve, std::move(tls_name)),
      asio::use_awaitable));
  if (!spawned) co_return unexpected(TlsOpenFailure{std::move(spawned.error().error), false});
  Impl::Opened outcome = std::move(*spawned);
  if (outcome.error) co_return unexpected(TlsOpenFailure{std::move(*outcome.error), outcome.securing_failed});
  co_return Connection(std::move(outcome.impl));
}

awaitable<Result> Connection::secure(std::string server_name) {
  co_return co_await Impl::run(*impl_, impl_->secure(std::move(server_name)));
}

awaitable<Result> Connection::login(std::string user, std::string password) {
  co_return co_await Impl::run(*impl_, impl_->login(std::move(user), std::move(password)));
}

awaitable<Result> Connection::change_directory(std::string path) {
  co_return co_await Impl::run(*impl_, impl_->command("CWD", std::move(path), code::file_action_ok));
}

void Connection::change_directory_with_next(std::string path) {
  auto command = group_command("CWD", path);
  // An argument that would smuggle a command is dropped, as a refusal would be.
  if (command && !impl_->lost) impl_->deferred.push_back(std::move(*command));
}

awaitable<bool> Connection::recover(Clock::time_point deadline) {
  // Read alone, before anything else is sent: some servers (ProFTPD) answer
  // a command that arrives during a transfer before the transfer's own
  // reply, so a command sent behind an abandoned store could have the
  // store's reply taken for its own.
  auto read_owed = [](Impl& impl, Clock::time_point deadline) -> awaitable<Result> {
    while (!impl.lost && impl.replies_due > 0) {
      auto reply = co_await impl.next_reply(deadline);
      if (!reply) co_return unexpected(std::move(reply.error()));
      if (!*reply) {
        impl.mark_lost();
        co_return unexpected(connection_error(asio::error::timed_out));
      }
    }
    if (impl.lost) co_return unexpected(connection_error(asio::error::not_connected));
    co_return Result{};
  };
  co_return static_cast<bool>(co_await Impl::run_as_is(*impl_, read_owed(*impl_, deadline))) && !impl_->lost;
}

awaitable<Result> Connection::remove(std::string name) {
  co_return co_await Impl::run(*impl_, impl_->command("DELE", std::move(name), code::file_action_ok));
}

awaitable<Result> Connection::rename(std::string from, std::string to) {
  // The outcome lives in this frame, which outlives the operation.
  RenameOutcome outcome = RenameOutcome::failed;
  co_return co_await Impl::run(*impl_, impl_->rename_telling(std::move(from), std::move(to), outcome));
}

awaitable<RenameOutcome> Connection::rename_telling(std::string from, std::string to) {
  // The outcome lives in this frame, which outlives the operation.
  RenameOutcome outcome = RenameOutcome::failed;
  auto done = co_await Impl::run(*impl_, impl_->rename_telling(std::move(from), std::move(to), outcome));
  if (!done && outcome == RenameOutcome::renamed) outcome = RenameOutcome::failed;
  co_return outcome;
}

awaitable<Result> Connection::store(std::string name, std::span<const std::uint8_t> bytes) {
  MemorySource whole(bytes);
  co_return co_await store(std::move(name), whole);
}

awaitable<Result> Connection::store(std::string name, ByteSource& source) {
  co_return co_await Impl::run(*impl_, impl_->store(std::move(name), source));
}

awaitable<Result> Connection::noop() {
  co_return co_await Impl::run(*impl_, impl_->command("NOOP", {}, code::command_ok));
}

awaitable<Result> Connection::quit() { co_return co_await Impl::run(*impl_, impl_->quit()); }

awaitable<Expected<std::vector<Presence>, Error>> Connection::probe(std::vector<std::string> names) {
  // The presences live in this frame, which outlives the operation.
  std::vector<Presence> presence;
  auto done = co_await Impl::run(*impl_, impl_->probe(std::move(names), presence));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return presence;
}

awaitable<Expected<std::vector<Presence>, Error>> Connection::probe_and_store(std::vector<std::string> names,
                                                                             std::string name, ByteSource& source) {
  std::vector<Presence> presence;
  auto done = co_await Impl::run(*impl_, impl_->probe_and_store(std::move(names), std::move(name), source, presence));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return presence;
}

awaitable<Expected<GroupReplies, Error>> Connection::run_group(std::vector<GroupCommand> commands) {
  GroupReplies replies;
  auto done = co_await Impl::run(*impl_, impl_->group(std::move(commands), replies));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return replies;
}

Presence presence_of(const std::optional<Reply>& size_reply) {
  if (!size_reply) return Presence::unknown;
  if (size_reply->code == code::file_status) return Presence::present;
  if (size_reply->code == code::file_unavailable) return Presence::absent;
  return Presence::unknown;
}

RenameOutcome rename_outcome(const std::optional<Reply>& from_reply, const std::optional<Reply>& to_reply) {
  if (!from_reply) return RenameOutcome::failed;
  if (from_reply->code != code::pending_more_information) return RenameOutcome::source_refused;
  if (!to_reply) return RenameOutcome::failed;
  return to_reply->code == code::file_action_ok ? RenameOutcome::renamed : RenameOutcome::target_refused;
}

void Connection::send_one_command_at_a_time() { impl_->one_at_a_time = true; }
bool Connection::sends_one_command_at_a_time() const { return impl_ && impl_->one_at_a_time; }

bool Connection::is_secure() const { return impl_ && impl_->tls != nullptr; }
bool Connection::is_lost() const { return !impl_ || impl_->lost; }

}  // namespace orbisk::ftp
