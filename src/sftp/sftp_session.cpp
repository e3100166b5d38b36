#include "sftp/sftp_session.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sftp/known_hosts.hpp"
#include "sftp/sftp_channel.hpp"
#include "sftp/sftp_protocol.hpp"
#include "sftp/ssh_link.hpp"
#include "sftp/ssh_login.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/tcp_connect.hpp"
#include "transfer/transfer_errors.hpp"

namespace orbisk::sftp {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

// File data per WRITE, and WRITEs in flight at most: 4 MiB on the way,
// twice the window OpenSSH's server grants a session channel, so that the
// SSH window (which opens again as soon as the server has the bytes) is
// what paces a large store, never the WRITEs' own answers (which come once
// the bytes are on its disk). Bytes in flight are not kept here.
constexpr std::size_t write_length = 32 * 1024;
constexpr std::size_t writes_in_flight = 128;
// Requests queued and not yet handed to the channel, at most, before the
// next piece is taken from the source.
constexpr std::size_t queued_limit = 256 * 1024;

constexpr auto no_deadline = Clock::time_point::max();

TransferError status_error(const Response& response) {
  if (response.type != PacketType::status) return TransferError{"Response contains an invalid syntax"};
  return TransferError{fmt::format("SFTP error: [{}] {}", response.code,
                                   response.message.empty() ? std::string(status_name(response.code))
                                                            : response.message)};
}

Presence presence_of(const std::optional<Response>& response) {
  if (!response) return Presence::unknown;
  if (response->type == PacketType::attrs) return Presence::present;
  if (response->code == status::no_such_file) return Presence::absent;
  return Presence::unknown;
}

ChangeOutcome outcome_of(const FolderChange& change, const std::optional<Response>& response) {
  if (!response) return ChangeOutcome::unknown;
  if (response->code == status::ok) return ChangeOutcome::done;
  if (change.kind == FolderChange::Kind::remove || response->code == status::no_such_file) {
    return ChangeOutcome::refused;
  }
  return ChangeOutcome::new_name_refused;
}

// A folder as the session keeps it: no trailing '/', except the root.
std::string tidy_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

class SftpSession final : public TransferSession {
 public:
  SftpSession(std::unique_ptr<SshLink> link, LIBSSH2_CHANNEL* channel, std::unique_ptr<SftpChannel> sftp,
              bool posix_rename, ProtocolTrace* trace, std::size_t profile_number)
      : link_(std::move(link)),
        channel_(channel),
        sftp_(std::move(sftp)),
        posix_rename_(posix_rename),
        trace_(trace),
        profile_number_(profile_number) {}

  ~SftpSession() override {
    // Freed with the session by libssh2; the channel's own goodbye is not
    // awaited (the link ends input first, see SshLink's destructor).
    sftp_.reset();
    channel_ = nullptr;
  }

  void enter_status_folder() override { folder_.clear(); }

  awaitable<TransferResult> enter_folder(std::string folder) override {
    co_return co_await run<void>(enter_folder_body(std::move(folder)));
  }

  awaitable<TransferResult> store(std::string name, ByteSource& bytes) override {
    auto stored = co_await run<std::vector<Presence>>(store_body({}, std::move(name), bytes));
    if (!stored) co_return unexpected(std::move(stored.error()));
    co_return TransferResult{};
  }

  awaitable<Expected<std::vector<Presence>, TransferError>> probe(std::vector<std::string> names) override {
    co_return co_await run<std::vector<Presence>>(probe_body(std::move(names)));
  }

  awaitable<Expected<std::vector<Presence>, TransferError>> probe_and_store(std::vector<std::string> names,
                                                                           std::string name,
                                                                           ByteSource& bytes) override {
    co_return co_await run<std::vector<Presence>>(store_body(std::move(names), std::move(name), bytes));
  }

  awaitable<Expected<std::vector<ChangeOutcome>, TransferError>> change(std::vector<FolderChange> changes) override {
    co_return co_await run<std::vector<ChangeOutcome>>(change_body(std::move(changes)));
  }

  awaitable<TransferResult> keep_alive() override { co_return co_await run<void>(keep_alive_body()); }

  awaitable<TransferResult> close() override {
    co_return co_await on_strand<void>(close_body());
  }

  awaitable<bool> recover(Clock::time_point deadline) override {
    auto recovered = co_await on_strand<void>(recover_body(deadline));
    co_return recovered.has_value();
  }

  bool is_lost() const override { return link_->is_lost(); }
  ServerQuirks quirks() const override { return {}; }

 private:
  template <typename T>
  using Outcome = Expected<T, TransferError>;

  // Runs an operation on the session's strand. Answers still owed by an
  // interrupted operation would be taken for this one's: without recover()
  // first, the session is given up instead.
  template <typename T>
  awaitable<Outcome<T>> run(awaitable<Outcome<T>> body) {
    if (interrupted_ && !link_->is_lost()) link_->lose();
    if (link_->is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
    co_return co_await on_strand<T>(std::move(body));
  }

  // No exception leaves an operation: one that escapes (memory) loses the
  // session, as nothing can then tell where the dialogue stands.
  template <typename T>
  awaitable<Outcome<T>> on_strand(awaitable<Outcome<T>> body) {
    std::optional<TransferError> escaped;
    try {
      auto outcome = co_await asio::co_spawn(link_->strand(), boxed<T>(std::move(body)), asio::use_awaitable);
      co_return std::move(*outcome);
    } catch (const std::system_error& e) {
      escaped = TransferError{fmt::format("Connection error: {}", e.code().message())};
      // Cancelled before it began on the strand: nothing was sent.
      if (e.code() == asio::error::operation_aborted) co_return unexpected(std::move(*escaped));
    } catch (const std::exception& e) {
      escaped = TransferError{fmt::format("Connection error: {}", e.what())};
    }
    co_await asio::co_spawn(link_->strand(), lose_on_strand(), asio::use_awaitable);
    co_return unexpected(std::move(*escaped));
  }

  // co_spawn hands back a default-constructed result when its coroutine
  // ends by an exception: the outcome goes in a box that has one.
  template <typename T>
  static awaitable<std::optional<Outcome<T>>> boxed(awaitable<Outcome<T>> body) {
    co_return co_await std::move(body);
  }

  awaitable<void> lose_on_strand() {
    link_->lose();
    co_return;
  }

  static awaitable<bool> cancelled() {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  }

  std::string path_of(const std::string& name) const {
    if (folder_.empty()) return name;
    if (folder_ == "/") return "/" + name;
    return folder_ + "/" + name;
  }

  std::uint32_t request(std::string (*make)(std::uint32_t, std::string_view), std::string_view path, Answer answer,
                        std::string_view verb) {
    const auto id = sftp_->next_id();
    sftp_->queue(id, make(id, path), answer, fmt::format("{} {}", verb, path));
    return id;
  }

  // What ends an operation whose wait failed: a cancellation leaves the
  // session to recover(); anything else has lost it already.
  awaitable<TransferError> interrupted(std::error_code error) {
    // (Awaited on its own: GCC 12 miscompiles a co_await inside && .)
    const bool stopped = co_await cancelled();
    if (error == asio::error::operation_aborted && !link_->is_lost() && stopped) {
      sftp_->drop_unsent();
      interrupted_ = true;
      co_return connection_error(asio::error::operation_aborted);
    }
    if (!link_->is_lost()) link_->lose();
    co_return connection_error(error);
  }

  // Waits for the answers to `ids`, each within reply_limit of its sending.
  awaitable<std::error_code> await_answers(const std::vector<std::uint32_t>& ids) {
    co_return co_await sftp_->pump_until(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return sftp_->has_arrived(id); }); },
        no_deadline, link_->timings().reply_limit);
  }

  // ---- operations, on the strand -------------------------------------------

  awaitable<Outcome<void>> enter_folder_body(std::string folder) {
    co_await asio::this_coro::throw_if_cancelled(false);
    folder = tidy_folder(std::move(folder));
    const std::vector<std::uint32_t> ids{request(stat_packet, folder.empty() ? "." : folder, Answer::attrs_or_status, "STAT")};
    if (auto error = co_await await_answers(ids)) co_return unexpected(co_await interrupted(error));
    const auto id = ids.front();
    const auto answer = sftp_->take(id);
    if (answer->type != PacketType::attrs) co_return unexpected(status_error(*answer));
    // A server that leaves the type out is taken at its word.
    if (answer->permissions && !is_directory(*answer)) co_return unexpected(TransferError{"SFTP error: not a folder"});
    folder_ = std::move(folder);
    co_return Outcome<void>{};
  }

  awaitable<Outcome<std::vector<Presence>>> probe_body(std::vector<std::string> names) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::uint32_t> ids;
    for (const auto& name : names) ids.push_back(request(lstat_packet, path_of(name), Answer::attrs_or_status, "LSTAT"));
    if (auto error = co_await await_answers(ids)) co_return unexpected(co_await interrupted(error));
    std::vector<Presence> presence;
    for (auto id : ids) presence.push_back(presence_of(sftp_->take(id)));
    co_return presence;
  }

  awaitable<Outcome<std::vector<Presence>>> store_body(std::vector<std::string> names, std::string name,
                                                       ByteSource& bytes) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string path = path_of(name);
    std::vector<std::uint32_t> probes;
    for (const auto& probed : names) {
      probes.push_back(request(lstat_packet, path_of(probed), Answer::attrs_or_status, "LSTAT"));
    }
    // The OPEN goes out with the probe: one round trip for both.
    const auto open_id = sftp_->next_id();
    sftp_->queue(open_id, open_packet(open_id, path, open_flag::write | open_flag::create | open_flag::truncate),
                 Answer::handle_or_status, fmt::format("OPEN {} for writing", path));
    const std::vector<std::uint32_t> open_ids{open_id};
    if (auto error = co_await await_answers(open_ids)) {
      auto failure = co_await interrupted(error);
      if (interrupted_ && sftp_->is_pending(open_id)) open_to_close_ = open_id;
      co_return unexpected(std::move(failure));
    }
    const auto opened = sftp_->take(open_id);
    std::optional<TransferError> failure;
    if (opened->type != PacketType::handle) {
      failure = status_error(*opened);
    } else {
      failure = co_await write_all(opened->handle, path, bytes);
      if (interrupted_ || link_->is_lost()) co_return unexpected(std::move(*failure));
    }
    if (auto error = co_await await_answers(probes)) co_return unexpected(co_await interrupted(error));
    std::vector<Presence> presence;
    for (auto id : probes) presence.push_back(presence_of(sftp_->take(id)));
    if (failure) co_return unexpected(std::move(*failure));
    co_return presence;
  }

  // The file's bytes through `handle`, then its CLOSE: nothing when all is
  // well, else why not. The session may be interrupted (cancelled) or lost
  // on the way; the error then says so.
  awaitable<std::optional<TransferError>> write_all(const std::string& handle, const std::string& path,
                                                    ByteSource& bytes) {
    std::set<std::uint32_t> writes;
    std::optional<TransferError> failure;
    bool source_failed = false;
    std::span<const std::uint8_t> piece;
    std::size_t used = 0;
    bool end = false;
    std::uint64_t offset = 0;
    std::size_t write_count = 0;

    auto settle_writes = [&] {
      for (auto it = writes.begin(); it != writes.end();) {
        auto answer = sftp_->take(*it);
        if (!answer) {
          ++it;
          continue;
        }
        if (answer->code != status::ok && !failure) failure = status_error(*answer);
        it = writes.erase(it);
      }
    };
    auto room = [&] { return writes.size() < writes_in_flight && sftp_->queued_bytes() < queued_limit; };

    for (;;) {
      while (!end && !failure && room()) {
        if (used == piece.size()) {
          auto next = co_await bytes.next_piece();
          if (co_await cancelled()) {
            // The file stays open on the server until recover() closes it.
            co_return co_await abandon_store(handle);
          }
          if (!next) {
            failure = std::move(next.error());
            source_failed = true;
            break;
          }
          piece = *next;
          used = 0;
          if (piece.empty()) {
            end = true;
            break;
          }
        }
        const auto chunk = piece.subspan(used, std::min(write_length, piece.size() - used));
        const auto id = sftp_->next_id();
        sftp_->queue(id, write_packet(id, handle, offset, chunk, sftp_->spare_buffer()), Answer::status, {});
        writes.insert(id);
        offset += chunk.size();
        used += chunk.size();
        ++write_count;
      }
      if (end || failure) break;
      auto error = co_await sftp_->pump_until(
          [&] {
            settle_writes();
            return failure.has_value() || room();
          },
          no_deadline, link_->timings().data_idle_limit, SftpChannel::Pace::any_answer);
      if (error) {
        const bool stopped = co_await cancelled();
        if (error == asio::error::operation_aborted && stopped) co_return co_await abandon_store(handle);
        co_return co_await interrupted(error);
      }
    }

    if (failure) {
      // Nothing more of the file goes out.
      sftp_->drop_unsent();
      std::erase_if(writes, [&](auto id) { return !sftp_->is_pending(id) && !sftp_->has_arrived(id); });
    }
    if (trace_ != nullptr) {
      trace_->record(profile_number_, ProtocolTrace::Direction::event,
                     fmt::format("WRITE {} bytes to {} in {} requests", offset, path, write_count));
    }
    std::vector<std::uint32_t> last(writes.begin(), writes.end());
    last.push_back(sftp_->next_id());
    sftp_->queue(last.back(), close_packet(last.back(), handle), Answer::status, fmt::format("CLOSE {}", path));
    const auto close_id = last.back();
    // A source that failed leaves no part of it behind as if it were whole.
    if (source_failed) last.push_back(request(remove_packet, path, Answer::status, "REMOVE"));
    if (auto error = co_await sftp_->pump_until(
            [&] { return std::all_of(last.begin(), last.end(), [&](auto id) { return sftp_->has_arrived(id); }); },
            no_deadline, link_->timings().data_idle_limit, SftpChannel::Pace::any_answer)) {
      auto failure_text = co_await interrupted(error);
      // Cancelled before the CLOSE went out: it waits for recover() again.
      if (interrupted_ && !sftp_->is_pending(close_id) && !sftp_->has_arrived(close_id)) {
        const auto id = sftp_->next_id();
        sftp_->queue(id, close_packet(id, handle), Answer::status, "CLOSE (store abandoned)");
      }
      co_return failure_text;
    }
    settle_writes();
    for (auto id : last) {
      auto answer = sftp_->take(id);
      if (id == close_id && answer && answer->code != status::ok && !failure) failure = status_error(*answer);
    }
    co_return failure;
  }

  // A store cancelled in the middle: the requests not begun are dropped, and
  // the open file's CLOSE waits in the queue for recover().
  awaitable<std::optional<TransferError>> abandon_store(const std::string& handle) {
    auto failure = co_await interrupted(asio::error::operation_aborted);
    if (interrupted_) {
      const auto id = sftp_->next_id();
      sftp_->queue(id, close_packet(id, handle), Answer::status, "CLOSE (store abandoned)");
    }
    co_return failure;
  }

  awaitable<Outcome<std::vector<ChangeOutcome>>> change_body(std::vector<FolderChange> changes) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::uint32_t> ids;
    for (const auto& change : changes) {
      const auto id = sftp_->next_id();
      const std::string from = path_of(change.name);
      if (change.kind == FolderChange::Kind::remove) {
        sftp_->queue(id, remove_packet(id, from), Answer::status, fmt::format("REMOVE {}", from));
      } else {
        const std::string to = path_of(change.new_name);
        if (posix_rename_) {
          sftp_->queue(id, posix_rename_packet(id, from, to), Answer::status,
                       fmt::format("EXTENDED posix-rename {} {}", from, to));
        } else {
          sftp_->queue(id, rename_packet(id, from, to), Answer::status, fmt::format("RENAME {} {}", from, to));
        }
      }
      ids.push_back(id);
    }
    if (auto error = co_await await_answers(ids)) co_return unexpected(co_await interrupted(error));
    std::vector<ChangeOutcome> outcomes;
    for (std::size_t i = 0; i < changes.size(); ++i) outcomes.push_back(outcome_of(changes[i], sftp_->take(ids[i])));
    co_return outcomes;
  }

  awaitable<Outcome<void>> keep_alive_body() {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Any answer shows the session alive, a refusal included.
    const std::vector<std::uint32_t> ids{request(stat_packet, ".", Answer::attrs_or_status, "STAT")};
    if (auto error = co_await await_answers(ids)) co_return unexpected(co_await interrupted(error));
    (void)sftp_->take(ids.front());
    co_return Outcome<void>{};
  }

  awaitable<Outcome<void>> close_body() {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (link_->is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
    if (trace_ != nullptr) trace_->record(profile_number_, ProtocolTrace::Direction::sent, "SSH disconnect");
    const auto deadline = Clock::now() + link_->timings().reply_limit;
    auto* session = link_->session();
    auto said = co_await link_->drive(
        [session] { return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "Goodbye", ""); },
        deadline);
    std::error_code error = said ? std::error_code{} : said.error();
    if (said) error = co_await link_->flush(deadline);
    link_->lose();
    if (error) co_return unexpected(connection_error(error));
    co_return Outcome<void>{};
  }

  awaitable<Outcome<void>> recover_body(Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (link_->is_lost()) co_return unexpected(connection_error(asio::error::not_connected));
    if (!interrupted_) co_return Outcome<void>{};
    if (trace_ != nullptr) {
      trace_->record(profile_number_, ProtocolTrace::Direction::event, "reading the answers still owed");
    }
    const auto wait_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto error = co_await sftp_->pump_until(
        [&] {
          // An OPEN answered after its store was abandoned: its file is closed.
          if (open_to_close_ && sftp_->has_arrived(*open_to_close_)) {
            const auto opened = sftp_->take(*open_to_close_);
            open_to_close_.reset();
            if (opened->type == PacketType::handle) {
              const auto id = sftp_->next_id();
              sftp_->queue(id, close_packet(id, opened->handle), Answer::status, "CLOSE (store abandoned)");
            }
          }
          return sftp_->settled() && !open_to_close_;
        },
        deadline, std::max(wait_limit, std::chrono::milliseconds(1)), SftpChannel::Pace::deadline_only);
    if (error) {
      link_->lose();
      co_return unexpected(connection_error(error));
    }
    sftp_->drop_arrived();
    interrupted_ = false;
    co_return Outcome<void>{};
  }

  std::unique_ptr<SshLink> link_;
  LIBSSH2_CHANNEL* channel_;
  std::unique_ptr<SftpChannel> sftp_;
  bool posix_rename_;
  ProtocolTrace* trace_;
  std::size_t profile_number_;
  std::string folder_;  // relative to the login folder; empty: the login folder
  // An operation was cancelled: answers are owed, or a file is to be closed.
  bool interrupted_ = false;
  std::optional<std::uint32_t> open_to_close_;  // an OPEN whose store was abandoned before its answer
};

// ---- opening ---------------------------------------------------------------

std::string sftp_command(const std::string& host, std::uint16_t port, const std::string& user) {
  const std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  const std::string who = user.empty() ? where : fmt::format("{}@{}", user, where);
  return port == 22 ? fmt::format("sftp {}", who) : fmt::format("sftp -P {} {}", port, who);
}

std::string host_key_text(HostKeyVerdict verdict, const std::string& name, const HostKey& key,
                          const std::filesystem::path& known_hosts, const std::string& command) {
  const std::string shown = fmt::format("{} key {}", key_type_label(key.type), key_fingerprint(key.blob));
  switch (verdict) {
    case HostKeyVerdict::unknown:
      return fmt::format(
          "Host key unknown: {} shows {}, which {} does not list. To accept it, connect once with the "
          "system's sftp command ({}), which asks and records it",
          name, shown, known_hosts.string(), command);
    case HostKeyVerdict::changed:
      return fmt::format(
          "Host key changed: {} shows {}, not the key {} records for it. If the change is expected, "
          "remove the old key (ssh-keygen -R '{}') and connect once with the system's sftp command ({})",
          name, shown, known_hosts.string(), name, command);
    case HostKeyVerdict::revoked:
      return fmt::format("Host key revoked: {} shows {}, which {} marks @revoked", name, shown, known_hosts.string());
    case HostKeyVerdict::known:
      break;
  }
  return {};
}

struct Opened {
  std::unique_ptr<TransferSession> session;
  std::optional<OpenFailure> failure;
};

Opened fail(OpenFailure::Stage stage, std::string text) { return Opened{nullptr, OpenFailure{stage, std::move(text)}}; }

awaitable<Opened> open_on_strand(asio::strand<asio::any_io_executor> strand, std::string host, std::uint16_t port,
                                 Login login, Timings timings, Resolve resolve, ProtocolTrace* trace,
                                 std::size_t profile_number, BlockingWork* given_files) {
  auto record = [&](ProtocolTrace::Direction direction, std::string text) {
    if (trace != nullptr) trace->record(profile_number, direction, text);
  };
  host = without_brackets(std::move(host));
  // known_hosts and key files, off the runtime's threads
  std::optional<BlockingWork> own_files;
  if (given_files == nullptr) own_files.emplace();
  BlockingWork& files = given_files != nullptr ? *given_files : *own_files;
  std::optional<BlockingWork> own_lookups;
  resolve = resolve_or_own(std::move(resolve), own_lookups, timings.connect_limit);

  const auto known_hosts_file = login.ssh_folder / "known_hosts";
  auto known_text = co_await read_small_file(files, known_hosts_file, timings.file_limit);
  if (!known_text) {
    co_return fail(OpenFailure::Stage::host_key,
                   fmt::format("Cannot read {}: {}", known_hosts_file.string(), known_text.error().message()));
  }

  auto link = std::make_unique<SshLink>(strand, timings);
  if (auto connected = co_await link->connect(host, port, resolve); !connected) {
    co_return fail(OpenFailure::Stage::reach, std::move(connected.error()));
  }
  record(ProtocolTrace::Direction::event, fmt::format("connected to {}", known_hosts_name(host, port)));

  const std::string name = known_hosts_name(host, port);
  const KnownHosts known(link->session(), *known_text);
  libssh2_session_method_pref(link->session(), LIBSSH2_METHOD_HOSTKEY, known.preferred_algorithms(name).c_str());

  auto* session = link->session();
  const auto sock = link->socket_handle();
  auto shaken = co_await link->drive([session, sock] { return libssh2_session_handshake(session, sock); },
                                     Clock::now() + timings.reply_limit);
  const char* banner = libssh2_session_banner_get(session);
  if (!shaken || *shaken != 0) {
    const std::string why = shaken ? link->last_error() : shaken.error().message();
    if (banner == nullptr) co_return fail(OpenFailure::Stage::reach, fmt::format("Connection error: {}", why));
    co_return fail(OpenFailure::Stage::secure, fmt::format("Secure error: {}", why));
  }
  record(ProtocolTrace::Direction::received, fmt::format("server {}", banner != nullptr ? banner : "?"));

  std::size_t key_length = 0;
  int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key_bytes = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key_bytes == nullptr) co_return fail(OpenFailure::Stage::secure, "Secure error: the server showed no host key");
  const HostKey key{std::string(key_bytes, key_length), key_type};
  const auto verdict = known.check(name, key);
  record(ProtocolTrace::Direction::event,
         fmt::format("host key {} {}: {}", key_type_label(key.type), key_fingerprint(key.blob),
                     verdict == HostKeyVerdict::known ? "as known_hosts records it" : "refused"));
  if (verdict != HostKeyVerdict::known) {
    co_return fail(OpenFailure::Stage::host_key,
                   host_key_text(verdict, name, key, known_hosts_file, sftp_command(host, port, login.user)));
  }

  auto logged_in = co_await log_in(*link, login, files, timings.file_limit);
  if (!logged_in) co_return fail(OpenFailure::Stage::login, std::move(logged_in.error()));
  record(ProtocolTrace::Direction::event, fmt::format("logged in as {} with {}", login.user, *logged_in));

  const auto deadline = Clock::now() + timings.reply_limit;
  LIBSSH2_CHANNEL* channel = nullptr;
  auto opened = co_await link->drive(
      [&]() -> long {
        channel = libssh2_channel_open_session(session);
        return channel != nullptr ? 0 : libssh2_session_last_errno(session);
      },
      deadline);
  if (!opened || *opened != 0) {
    co_return fail(OpenFailure::Stage::reach,
                   fmt::format("Connection error: no session channel: {}",
                               opened ? link->last_error() : opened.error().message()));
  }
  // The server's error output, if it ever writes some, is thrown away
  // rather than left to fill the channel's window.
  libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  auto subsystem = co_await link->drive([channel] { return libssh2_channel_subsystem(channel, "sftp"); }, deadline);
  if (!subsystem || *subsystem != 0) {
    co_return fail(OpenFailure::Stage::reach,
                   fmt::format("Connection error: the server refused SFTP: {}",
                               subsystem ? link->last_error() : subsystem.error().message()));
  }

  auto sftp = std::make_unique<SftpChannel>(*link, channel, trace, profile_number);
  auto version = co_await sftp->start(deadline);
  if (!version) {
    co_return fail(OpenFailure::Stage::reach, version.error() == std::errc::bad_message
                                                  ? std::string("Response contains an invalid syntax")
                                                  : fmt::format("Connection error: {}", version.error().message()));
  }
  if (version->version != protocol_version) {
    co_return fail(OpenFailure::Stage::reach,
                   fmt::format("Connection error: the server speaks SFTP version {}, not 3", version->version));
  }
  const bool posix_rename = version->extensions.count(posix_rename_extension) != 0;
  co_return Opened{std::make_unique<SftpSession>(std::move(link), channel, std::move(sftp), posix_rename, trace,
                                                 profile_number),
                   std::nullopt};
}

awaitable<Opened> guarded_open(asio::strand<asio::any_io_executor> strand, std::string host, std::uint16_t port,
                               Login login, Timings timings, Resolve resolve, ProtocolTrace* trace,
                               std::size_t profile_number, BlockingWork* files) {
  try {
    co_return co_await open_on_strand(std::move(strand), std::move(host), port, std::move(login), timings,
                                      std::move(resolve), trace, profile_number, files);
  } catch (const std::exception& e) {
    co_return fail(OpenFailure::Stage::reach, fmt::format("Connection error: {}", e.what()));
  }
}

}  // namespace

awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    std::string host, std::uint16_t port, Login login, Timings timings, Resolve resolve, ProtocolTrace* trace,
    std::size_t profile_number, BlockingWork* files) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Opened opened;
  try {
    opened = co_await asio::co_spawn(strand,
                                     guarded_open(strand, std::move(host), port, std::move(login), timings,
                                                  std::move(resolve), trace, profile_number, files),
                                     asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return unexpected(OpenFailure{OpenFailure::Stage::reach, fmt::format("Connection error: {}", e.what())});
  }
  if (opened.failure) co_return unexpected(std::move(*opened.failure));
  co_return std::move(opened.session);
}

}  // namespace orbisk::sftp
