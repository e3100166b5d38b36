#include "sftp/session_operations.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sftp/sftp_protocol.hpp"
#include "transfer/exception_guard.hpp"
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
  SftpSession(std::unique_ptr<SshLink> link, std::unique_ptr<SftpChannel> sftp, bool posix_rename,
              ProtocolTrace* trace, std::size_t profile_number)
      : link_(std::move(link)),
        sftp_(std::move(sftp)),
        posix_rename_(posix_rename),
        trace_(trace),
        profile_number_(profile_number) {}

  // The SFTP channel goes before the link: libssh2 frees the SSH channel
  // with the session, and the channel's own goodbye is not awaited (the
  // link ends input first, see SshLink's destructor).
  ~SftpSession() override { sftp_.reset(); }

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

  // Runs an operation on the session's strand, unless answers are still owed
  // (see refusal_to_start).
  template <typename T>
  awaitable<Outcome<T>> run(awaitable<Outcome<T>> body) {
    if (auto refused = refusal_to_start(interrupted_, link_->is_lost(), [this] { link_->lose(); })) {
      co_return unexpected(std::move(*refused));
    }
    co_return co_await on_strand<T>(std::move(body));
  }

  // Each operation runs as a coroutine of its own on the session's strand,
  // although a worker already calls from a strand of its own:
  //   - the link's socket reads, writes and timers race one another as
  //     branches of one wait (SshLink::move_bytes) that run on the
  //     operation's executor and share the link's buffers; on the session's
  //     strand they never overlap, whatever executor the caller has (a test
  //     or a tool may run one io_context on several threads);
  //   - an operation turns its own throw_if_cancelled off, a setting of the
  //     whole coroutine it runs in: awaited in the caller's, it would stay
  //     off for the rest of the caller's step. Spawned, the operation has its
  //     own, and its own cancellation state, which the caller's cancels.
  // No exception leaves an operation: one that escapes (memory) loses the
  // session, as nothing can then tell where the dialogue stands.
  template <typename T>
  awaitable<Outcome<T>> on_strand(awaitable<Outcome<T>> body) {
    auto outcome = co_await caught(asio::co_spawn(link_->strand(), boxed<T>(std::move(body)), asio::use_awaitable));
    if (outcome) co_return std::move(**outcome);
    // Cancelled before it began on the strand: nothing was sent. Said as a
    // cancelled wait says it (Asio's exception names its own "co_await").
    if (outcome.error().aborted) co_return unexpected(connection_error(asio::error::operation_aborted));
    co_await asio::co_spawn(link_->strand(), lose_on_strand(), asio::use_awaitable);
    co_return unexpected(std::move(outcome.error().error));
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

  // A store's file on its way: the WRITEs owed, where the source stands,
  // the first failure.
  struct FileUpload {
    std::set<std::uint32_t> writes;  // sent or queued, not yet answered
    std::optional<TransferError> failure;
    bool source_failed = false;
    std::span<const std::uint8_t> piece;  // the source's current piece
    std::size_t used = 0;                 // of `piece`, already in WRITEs
    bool end = false;                     // the source has given its last piece
    std::uint64_t offset = 0;
    std::size_t write_count = 0;
  };

  // The WRITEs answered are taken out; the first refusal is the store's.
  void settle_writes(FileUpload& upload) {
    for (auto it = upload.writes.begin(); it != upload.writes.end();) {
      auto answer = sftp_->take(*it);
      if (!answer) {
        ++it;
        continue;
      }
      if (answer->code != status::ok && !upload.failure) upload.failure = status_error(*answer);
      it = upload.writes.erase(it);
    }
  }

  bool has_room(const FileUpload& upload) const {
    return upload.writes.size() < writes_in_flight && sftp_->queued_bytes() < queued_limit;
  }

  // Takes the source's next piece: false when there is nothing more to
  // write (the end, or the source failed).
  static bool take_piece(FileUpload& upload, Expected<std::span<const std::uint8_t>, TransferError> next) {
    if (!next) {
      upload.failure = std::move(next.error());
      upload.source_failed = true;
      return false;
    }
    upload.piece = *next;
    upload.used = 0;
    upload.end = upload.piece.empty();
    return !upload.end;
  }

  void queue_write(FileUpload& upload, const std::string& handle) {
    const auto chunk = upload.piece.subspan(upload.used, std::min(write_length, upload.piece.size() - upload.used));
    const auto id = sftp_->next_id();
    sftp_->queue(id, write_packet(id, handle, upload.offset, chunk, sftp_->spare_buffer()), Answer::status, {});
    upload.writes.insert(id);
    upload.offset += chunk.size();
    upload.used += chunk.size();
    ++upload.write_count;
  }

  // The file's bytes through `handle`, then its CLOSE: nothing when all is
  // well, else why not. The session may be interrupted (cancelled) or lost
  // on the way; the error then says so.
  awaitable<std::optional<TransferError>> write_all(const std::string& handle, const std::string& path,
                                                    ByteSource& bytes) {
    FileUpload upload;
    for (;;) {
      while (!upload.end && !upload.failure && has_room(upload)) {
        if (upload.used == upload.piece.size()) {
          auto next = co_await bytes.next_piece();
          // The file stays open on the server until recover() closes it.
          if (co_await cancelled()) co_return co_await abandon_store(handle);
          if (!take_piece(upload, std::move(next))) break;
        }
        queue_write(upload, handle);
      }
      if (upload.end || upload.failure) break;
      auto error = co_await sftp_->pump_until(
          [&] {
            settle_writes(upload);
            return upload.failure.has_value() || has_room(upload);
          },
          no_deadline, link_->timings().data_idle_limit, SftpChannel::Pace::any_answer);
      if (error) {
        const bool stopped = co_await cancelled();
        if (error == asio::error::operation_aborted && stopped) co_return co_await abandon_store(handle);
        co_return co_await interrupted(error);
      }
    }
    co_return co_await close_file(upload, handle, path);
  }

  // The last WRITEs' answers and the CLOSE's (and, when the source failed,
  // the REMOVE of what was written).
  awaitable<std::optional<TransferError>> close_file(FileUpload& upload, const std::string& handle,
                                                     const std::string& path) {
    if (upload.failure) {
      // Nothing more of the file goes out.
      sftp_->drop_unsent();
      std::erase_if(upload.writes, [&](auto id) { return !sftp_->is_pending(id) && !sftp_->has_arrived(id); });
    }
    if (trace_ != nullptr) {
      trace_->record(profile_number_, ProtocolTrace::Direction::event,
                     fmt::format("WRITE {} bytes to {} in {} requests", upload.offset, path, upload.write_count));
    }
    std::vector<std::uint32_t> last(upload.writes.begin(), upload.writes.end());
    last.push_back(sftp_->next_id());
    sftp_->queue(last.back(), close_packet(last.back(), handle), Answer::status, fmt::format("CLOSE {}", path));
    const auto close_id = last.back();
    // A source that failed leaves no part of it behind as if it were whole.
    if (upload.source_failed) last.push_back(request(remove_packet, path, Answer::status, "REMOVE"));
    if (auto error = co_await sftp_->pump_until(
            [&] { return std::all_of(last.begin(), last.end(), [&](auto id) { return sftp_->has_arrived(id); }); },
            no_deadline, link_->timings().data_idle_limit, SftpChannel::Pace::any_answer)) {
      auto failure_text = co_await interrupted(error);
      // Cancelled before the CLOSE went out: it waits for recover() again.
      if (interrupted_ && !sftp_->is_pending(close_id) && !sftp_->has_arrived(close_id)) queue_close(handle);
      co_return failure_text;
    }
    settle_writes(upload);
    for (auto id : last) {
      auto answer = sftp_->take(id);
      if (id == close_id && answer && answer->code != status::ok && !upload.failure) {
        upload.failure = status_error(*answer);
      }
    }
    co_return upload.failure;
  }

  // The CLOSE of a file whose store was abandoned, for recover() to send.
  void queue_close(const std::string& handle) {
    const auto id = sftp_->next_id();
    sftp_->queue(id, close_packet(id, handle), Answer::status, "CLOSE (store abandoned)");
  }

  // A store cancelled in the middle: the requests not begun are dropped, and
  // the open file's CLOSE waits in the queue for recover().
  awaitable<std::optional<TransferError>> abandon_store(const std::string& handle) {
    auto failure = co_await interrupted(asio::error::operation_aborted);
    if (interrupted_) queue_close(handle);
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
            if (opened->type == PacketType::handle) queue_close(opened->handle);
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
  std::unique_ptr<SftpChannel> sftp_;
  bool posix_rename_;
  ProtocolTrace* trace_;
  std::size_t profile_number_;
  std::string folder_;  // relative to the login folder; empty: the login folder
  // An operation was cancelled: answers are owed, or a file is to be closed.
  bool interrupted_ = false;
  std::optional<std::uint32_t> open_to_close_;  // an OPEN whose store was abandoned before its answer
};

}  // namespace

std::unique_ptr<TransferSession> make_sftp_session(std::unique_ptr<SshLink> link, std::unique_ptr<SftpChannel> sftp,
                                                   bool posix_rename, ProtocolTrace* trace,
                                                   std::size_t profile_number) {
  return std::make_unique<SftpSession>(std::move(link), std::move(sftp), posix_rename, trace, profile_number);
}

}  // namespace orbisk::sftp
