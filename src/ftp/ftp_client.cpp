#include "ftp/ftp_client.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "ftp/control_connection.hpp"
#include "ftp/ftp_command_group.hpp"
#include "ftp/ftp_opening.hpp"
#include "ftp/ftp_operations.hpp"
#include "ftp/ftp_store.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/exception_guard.hpp"
#include "transfer/tcp_connect.hpp"

namespace orbisk::ftp {
namespace {

using asio::awaitable;

// Turns an exception escaping an operation into an error value. A
// cancellation stops an operation between two of its steps, where the
// dialogue is whole (a write cut in the middle loses the connection by
// itself): the replies still due are counted, and recover() can read them.
// Anything else leaves the connection in an unknown state: lost.
awaitable<Result> guarded(ControlConnection& control, awaitable<Result> body) {
  auto done = co_await caught(std::move(body));
  if (done) co_return std::move(*done);
  const bool cancelled = stopped(co_await asio::this_coro::cancellation_state);
  if (!(done.error().aborted && cancelled)) control.mark_lost();
  co_return unexpected(std::move(done.error().error));
}

}  // namespace

Connection::Connection(std::unique_ptr<ControlConnection> control) : control_(std::move(control)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// ---- running an operation ---------------------------------------------------

// Runs one operation in the caller's coroutine (see guarded). Replies still
// owed by an interrupted operation would be read as this one's: without a
// recover() first, the connection is given up instead.
awaitable<Result> Connection::run(awaitable<Result> body) {
  ControlConnection& control = *control_;
  if (auto refused = refusal_to_start(control.replies_due > 0, control.is_lost(), [&control] { control.mark_lost(); })) {
    co_return unexpected(std::move(*refused));
  }
  co_return co_await guarded(control, std::move(body));
}

// A store deals with a cancellation itself (ftp_store.hpp) instead of being
// thrown out at its next wait; the caller's own setting is given back after.
awaitable<Result> Connection::run_store(awaitable<Result> body) {
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto done = co_await run(std::move(body));
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  co_return done;
}

// ---- opening ----------------------------------------------------------------

awaitable<Expected<Connection, Error>> Connection::connect(std::string address, Timings timings, Resolve resolve,
                                                          SessionTrace trace) {
  auto opened = co_await open(std::move(address), timings, std::move(resolve), std::nullopt, trace);
  if (!opened) co_return unexpected(std::move(opened.error().error));
  co_return std::move(*opened);
}

awaitable<Expected<Connection, OpeningFailure>> Connection::connect_tls(std::string address,
                                                                       std::string server_name, Timings timings,
                                                                       Resolve resolve, SessionTrace trace) {
  co_return co_await open(std::move(address), timings, std::move(resolve), std::move(server_name), trace);
}

awaitable<Expected<Connection, OpeningFailure>> Connection::open(std::string address, Timings timings,
                                                                Resolve resolve,
                                                                std::optional<std::string> tls_name,
                                                                SessionTrace trace) {
  auto control = std::make_unique<ControlConnection>(co_await asio::this_coro::executor, timings);
  control->trace = trace;
  // Without a resolver of the caller's, the lookup gets a thread of its own.
  std::optional<BlockingWork> own_lookups;
  resolve = resolve_or_own(std::move(resolve), own_lookups, timings.connect_limit);
  auto opened = co_await caught(open_control(*control, std::move(address), resolve, std::move(tls_name)));
  if (!opened) co_return unexpected(OpeningFailure{std::move(opened.error().error)});
  if (!*opened) co_return unexpected(std::move(opened->error()));
  co_return Connection(std::move(control));
}

awaitable<Result> Connection::secure(std::string server_name) {
  co_return co_await run(secure_control(*control_, std::move(server_name)));
}

awaitable<Result> Connection::login(std::string user, std::string password) {
  co_return co_await run(log_in(*control_, std::move(user), std::move(password)));
}

void Connection::send_one_command_at_a_time() { control_->one_at_a_time = true; }
bool Connection::is_secure() const { return control_ && control_->tls != nullptr; }

// ---- the session ------------------------------------------------------------

void Connection::enter_status_folder() {
  auto command = group_command("CWD", "/");
  if (command && !control_->is_lost()) control_->deferred.push_back(std::move(*command));
}

awaitable<Result> Connection::enter_folder(std::string folder) {
  co_return co_await run(control_->command("CWD", std::move(folder), code::file_action_ok));
}

awaitable<Result> Connection::store(std::string name, ByteSource& source) {
  co_return co_await run_store(store_file(*control_, std::move(name), source));
}

awaitable<Expected<std::vector<Presence>, Error>> Connection::probe(std::vector<std::string> names) {
  // The presences live in this frame, which outlives the operation.
  std::vector<Presence> presence;
  auto done = co_await run(ftp::probe(*control_, std::move(names), presence));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return presence;
}

awaitable<Expected<std::vector<Presence>, Error>> Connection::probe_and_store(std::vector<std::string> names,
                                                                             std::string name, ByteSource& source) {
  std::vector<Presence> presence;
  auto done =
      co_await run_store(probe_and_store_file(*control_, std::move(names), std::move(name), source, presence));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return presence;
}

awaitable<Expected<std::vector<ChangeOutcome>, Error>> Connection::change(std::vector<FolderChange> changes) {
  auto commands = change_commands(changes);
  if (!commands) co_return unexpected(refused_argument());
  GroupReplies replies;
  auto done = co_await run(group(*control_, std::move(*commands), replies));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return change_outcomes(changes, replies);
}

awaitable<Result> Connection::keep_alive() {
  co_return co_await run(control_->command("NOOP", {}, code::command_ok));
}

awaitable<Result> Connection::close() { co_return co_await run(quit(*control_)); }

awaitable<bool> Connection::recover(std::chrono::steady_clock::time_point deadline) {
  // Not run(): it is the one operation that may start with replies owed.
  const auto recovered = co_await guarded(*control_, read_owed_replies(*control_, deadline));
  co_return recovered.has_value() && !control_->is_lost();
}

bool Connection::is_lost() const { return !control_ || control_->is_lost(); }

ServerQuirks Connection::quirks() const { return {control_ && control_->one_at_a_time}; }

// ---- single commands --------------------------------------------------------

awaitable<Result> Connection::store(std::string name, std::span<const std::uint8_t> bytes) {
  MemorySource whole(bytes);
  co_return co_await store(std::move(name), whole);
}

awaitable<Result> Connection::remove(std::string name) {
  co_return co_await run(control_->command("DELE", std::move(name), code::file_action_ok));
}

awaitable<Result> Connection::rename(std::string from, std::string to) {
  co_return co_await run(ftp::rename(*control_, std::move(from), std::move(to)));
}

}  // namespace orbisk::ftp
