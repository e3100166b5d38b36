#pragma once
// SFTP requests in flight on one SSH channel: the requests queued for the
// channel, those the server owes an answer to, and the answers read.
//
// A request is queued whole and handed to libssh2 as the channel's window
// and the output bound allow; once its first byte is handed over it is
// owed, and the server's response (matched by its id, in whatever order it
// comes) settles it. Requests queued together go out together: many
// requests, one round trip.
//
// Memory: the queue holds what the caller puts in it (the session keeps it
// small), and no more than `output_bound` encrypted bytes wait for the
// socket; sent requests are not kept.

#include <libssh2.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "sftp/sftp_protocol.hpp"
#include "sftp/ssh_link.hpp"
#include "transfer/protocol_trace.hpp"

namespace orbisk::sftp {

// What a request may be answered with; anything else breaks the dialogue.
enum class Answer { status, handle_or_status, attrs_or_status };

class SftpChannel {
 public:
  using Clock = std::chrono::steady_clock;

  SftpChannel(SshLink& link, LIBSSH2_CHANNEL* channel, ProtocolTrace* trace, std::size_t profile_number);

  // INIT, then the server's VERSION, by `deadline`.
  asio::awaitable<Expected<Version, std::error_code>> start(Clock::time_point deadline);

  // The id for the next request.
  std::uint32_t next_id() { return next_id_++; }
  // Queues `packet` (built with `id`). `summary` describes it in the trace
  // once it goes out; empty: not traced (file data; a failure is traced all
  // the same).
  void queue(std::uint32_t id, std::string packet, Answer answer, std::string summary);

  // How the answers owed are held to a pump's limit. Bytes that move are
  // not enough: SSH's own traffic (a server's keep-alives) goes on while the
  // SFTP server behind it may be stuck.
  enum class Pace {
    each_request,  // every request answered within the limit of its sending
    any_answer,    // some answer within the limit of the last (a store's WRITEs)
    deadline_only, // the deadline alone (answers owed by an operation given up)
  };

  // Moves requests out and responses in until `ready()` holds (it is asked
  // after each step, also once the channel has ended: answers that came
  // with its end count). Each wait ends by `deadline` at the latest,
  // `limit` after the last bytes moved, and when the answers owed are late
  // by `pace` and `limit` (timed_out). Errors: the link's own (see
  // SshLink::move_bytes; operation_aborted for a cancelled caller),
  // bad_message when the server's packets cannot be followed (the link is
  // then lost).
  asio::awaitable<std::error_code> pump_until(const std::function<bool()>& ready, Clock::time_point deadline,
                                              std::chrono::milliseconds limit, Pace pace = Pace::each_request);

  // The response to `id` once it has arrived; taken out.
  std::optional<Response> take(std::uint32_t id);
  bool has_arrived(std::uint32_t id) const { return arrived_.count(id) != 0; }
  // Queued or owed: its answer is still to come.
  bool is_pending(std::uint32_t id) const;

  // Requests queued and owed: answers the server will still send.
  bool settled() const { return queue_.empty() && owed_.empty(); }
  std::size_t queued_bytes() const { return queued_bytes_; }
  // Requests not handed to libssh2 at all are dropped, as if never made
  // (a cancelled operation's); one begun stays, as its rest must follow.
  void drop_unsent();
  // Answers that arrived for nobody's use any more.
  void drop_arrived() { arrived_.clear(); }
  // The memory of a request already handed over, to build the next one in
  // (empty when there is none): a store's WRITEs reuse a few buffers, as
  // many as wait in the queue at once, instead of one allocation each.
  std::string spare_buffer();

 private:
  struct Queued {
    std::uint32_t id;
    std::string bytes;
    std::size_t handed = 0;
    Answer answer;
    std::string summary;
  };

  // Hands queued bytes to the channel; an error when libssh2 refuses.
  std::error_code push();
  // Reads what the channel holds and settles the owed requests it answers.
  std::error_code pull();
  std::error_code broken();
  // When the answers owed are late (see Pace); max() when none is owed.
  Clock::time_point answer_deadline(Pace pace, std::chrono::milliseconds limit) const;

  SshLink& link_;
  LIBSSH2_CHANNEL* channel_;
  ProtocolTrace* trace_;
  std::size_t profile_number_;
  std::uint32_t next_id_ = 1;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  struct Owed {
    Answer answer;
    Clock::time_point handed;  // when its first byte went to libssh2
  };
  std::map<std::uint32_t, Owed> owed_;
  // The last answer's arrival, or when answers began to be owed since.
  Clock::time_point last_answer_{};
  std::map<std::uint32_t, Response> arrived_;
  std::set<std::uint32_t> traced_;  // requests whose answers go to the trace
  PacketReader reader_;
  bool awaiting_version_ = false;
  std::optional<Version> version_;
  std::string read_buffer_;
  std::vector<std::string> spare_buffers_;
};

}  // namespace orbisk::sftp
