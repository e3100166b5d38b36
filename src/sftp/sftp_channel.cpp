/*
 * Carries SFTP requests over one libssh2 channel and matches the answers to them by id. A request
 * waits in queue_, joins owed_ when its first byte is handed to libssh2, and its response lands in
 * arrived_ until take() removes it. pump_until() drives this: it pushes, pulls, asks the caller's
 * condition, then waits on the link. start() must come first, because pull() reads a VERSION
 * packet only while awaiting_version_ is set. A failed channel or a packet that cannot be followed
 * loses the shared link, which ends later pumps too.
 */
#include "sftp/sftp_channel.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orbisk::sftp {
namespace {

using asio::awaitable;

// Encrypted bytes waiting for the socket, at most, before more requests are
// handed to libssh2: enough to keep a fast link busy between two writes.
constexpr std::size_t output_bound = 256 * 1024;
constexpr std::size_t channel_read_size = 64 * 1024;
// Spare request buffers kept, at most: more than the queue holds at once
// (its bound over a WRITE's size, see sftp_session.cpp), so a store's
// buffers all come back, and few enough that an idle session holds little.
constexpr std::size_t spare_buffer_limit = 16;

// A STATUS fits each kind of request, since servers report failure with it. ATTRS for a request
// that expects a handle does not fit, and pull() then gives up the link.
bool answers(Answer expected, PacketType type) {
  switch (expected) {
    case Answer::status:
      return type == PacketType::status;
    case Answer::handle_or_status:
      return type == PacketType::handle || type == PacketType::status;
    case Answer::attrs_or_status:
      return type == PacketType::attrs || type == PacketType::status;
  }
  return false;
}

std::string describe(const Response& response) {
  switch (response.type) {
    case PacketType::status:
      return fmt::format("STATUS {} {}{}{} (#{})", response.code, status_name(response.code),
                         response.message.empty() ? "" : ": ", response.message, response.id);
    case PacketType::handle:
      return fmt::format("HANDLE (#{})", response.id);
    case PacketType::attrs:
      return fmt::format("ATTRS (#{})", response.id);
    default:
      return fmt::format("packet type {} (#{})", static_cast<int>(response.type), response.id);
  }
}

}  // namespace

SftpChannel::SftpChannel(SshLink& link, LIBSSH2_CHANNEL* channel, ProtocolTrace* trace, std::size_t profile_number)
    : link_(link), channel_(channel), trace_(trace), profile_number_(profile_number) {
  read_buffer_.resize(channel_read_size);
}

// Sends nothing itself; the next push() does. The size is counted before the move empties
// `packet`, and queued_bytes_ then falls as bytes are handed over or requests dropped.
void SftpChannel::queue(std::uint32_t id, std::string packet, Answer answer, std::string summary) {
  queued_bytes_ += packet.size();
  queue_.push_back(Queued{id, std::move(packet), 0, answer, std::move(summary)});
}

void SftpChannel::drop_unsent() {
  std::erase_if(queue_, [this](const Queued& queued) {
    // libssh2 already has the start of this packet. Without its rest, the server would take the
    // next packet's bytes for the missing ones.
    if (queued.handed > 0) return false;
    queued_bytes_ -= queued.bytes.size();
    return true;
  });
}

bool SftpChannel::is_pending(std::uint32_t id) const {
  if (owed_.count(id) != 0) return true;
  return std::any_of(queue_.begin(), queue_.end(), [id](const Queued& queued) { return queued.id == id; });
}

// Framing cannot be regained once a packet is in doubt, so the link is given up. pump_until()
// recognises bad_message and returns it without asking ready() again.
std::error_code SftpChannel::broken() {
  link_.lose();
  if (trace_ != nullptr) {
    trace_->record(profile_number_, ProtocolTrace::Direction::event, "the server's SFTP packets cannot be followed");
  }
  return std::make_error_code(std::errc::bad_message);
}

std::error_code SftpChannel::push() {
  while (!queue_.empty() && link_.output_pending() < output_bound) {
    Queued& front = queue_.front();
    // libssh2 may take only part of a packet: if 20,000 of 32,000 bytes are accepted, the next
    // call starts at offset 20,000 with 12,000 left.
    const auto handed = libssh2_channel_write(channel_, front.bytes.data() + front.handed,
                                              front.bytes.size() - front.handed);
    if (handed == LIBSSH2_ERROR_EAGAIN || handed == 0) break;  // the window is full: its adjustment is awaited
    if (handed < 0) {
      link_.lose();
      return std::make_error_code(std::errc::connection_aborted);
    }
    // Only a packet's first piece makes it owed. Id 0 is INIT, which is left out because a VERSION
    // carries no id to settle it by.
    if (front.handed == 0 && front.id != 0) {
      const auto now = Clock::now();
      // Answers were not awaited until now: the store's limit counts from here.
      if (owed_.empty()) last_answer_ = now;
      owed_.emplace(front.id, Owed{front.answer, now});
      if (!front.summary.empty()) {
        traced_.insert(front.id);
        if (trace_ != nullptr) {
          trace_->record(profile_number_, ProtocolTrace::Direction::sent, fmt::format("{} (#{})", front.summary, front.id));
        }
      }
    }
    front.handed += static_cast<std::size_t>(handed);
    queued_bytes_ -= static_cast<std::size_t>(handed);
    if (front.handed == front.bytes.size()) {
      if (spare_buffers_.size() < spare_buffer_limit) spare_buffers_.push_back(std::move(front.bytes));
      queue_.pop_front();
    }
  }
  return {};
}

// The buffer still holds the old packet's bytes; write_packet() clears them and keeps the
// capacity.
std::string SftpChannel::spare_buffer() {
  if (spare_buffers_.empty()) return {};
  std::string buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

std::error_code SftpChannel::pull() {
  // The server's last answers often come in the same read as the channel's
  // end (a server that exits right after replying): they are framed and
  // settle their requests before the end is reported.
  std::error_code ended;
  for (;;) {
    const auto count = libssh2_channel_read(channel_, read_buffer_.data(), read_buffer_.size());
    if (count > 0) {
      reader_.append(std::string_view(read_buffer_.data(), static_cast<std::size_t>(count)));
      continue;
    }
    if (count == LIBSSH2_ERROR_EAGAIN) break;
    // A count of zero without the channel's end only means that nothing is there to read now.
    if (count == 0 && !libssh2_channel_eof(channel_)) break;
    // The server ended the channel, or libssh2 failed: nothing more will come.
    link_.lose();
    ended = count == 0 ? std::error_code(asio::error::eof) : std::make_error_code(std::errc::connection_aborted);
    break;
  }
  if (awaiting_version_) {
    if (auto version = reader_.next_version()) {
      version_ = std::move(*version);
      awaiting_version_ = false;
    }
    // Until the VERSION is complete, nothing is read as a response, whose layout differs. Bytes
    // already received stay in the reader for the next pull().
    if (awaiting_version_) return reader_.broken() ? broken() : ended;
  }
  const auto now = Clock::now();
  while (auto response = reader_.next_response()) {
    const auto owed = owed_.find(response->id);
    // A settled id has left owed_, so a second answer to the same request ends up here, as does an
    // id that was never sent.
    if (owed == owed_.end() || !answers(owed->second.answer, response->type)) return broken();
    owed_.erase(owed);
    last_answer_ = now;
    const bool traced = traced_.erase(response->id) > 0;
    const bool failed_quietly = response->type == PacketType::status && response->code != status::ok;
    if (trace_ != nullptr && (traced || failed_quietly)) {
      trace_->record(profile_number_, ProtocolTrace::Direction::received, describe(*response));
    }
    const auto id = response->id;
    arrived_.insert_or_assign(id, std::move(*response));
  }
  // next_response() returns nothing both for an incomplete packet and for a bad one; this tells
  // them apart. Answers framed before the bad packet are already in arrived_.
  if (reader_.broken()) return broken();
  return ended;
}

// With a limit of 30 s, requests handed over at 0 s and 5 s still owed, and the last answer at 20
// s, each_request gives 30 s and any_answer gives 50 s. max() leaves the pump's other two
// deadlines to decide.
SftpChannel::Clock::time_point SftpChannel::answer_deadline(Pace pace, std::chrono::milliseconds limit) const {
  if (owed_.empty() || pace == Pace::deadline_only) return Clock::time_point::max();
  if (pace == Pace::any_answer) return last_answer_ + limit;
  auto oldest = Clock::time_point::max();
  for (const auto& [id, owed] : owed_) oldest = std::min(oldest, owed.handed);
  return oldest + limit;
}

awaitable<std::error_code> SftpChannel::pump_until(const std::function<bool()>& ready, Clock::time_point deadline,
                                                   std::chrono::milliseconds limit, Pace pace) {
  auto moved = link_.bytes_moved();
  auto stall_deadline = Clock::now() + limit;
  for (;;) {
    if (link_.is_lost()) co_return asio::error::not_connected;
    if (auto error = push()) co_return error;
    const auto pulled = pull();
    // Only bad_message is returned ahead of ready(). An ended channel is reported below, and only
    // if the answers that came with it do not satisfy the caller.
    if (pulled == std::errc::bad_message) co_return pulled;
    // Answers that came with the channel's end still count.
    if (ready()) co_return std::error_code{};
    if (pulled) co_return pulled;
    // What ready() itself queued goes out with this wait.
    if (auto error = push()) co_return error;
    // Traffic on the link renews only the stall deadline; the caller's deadline and the one for
    // owed answers stay as they are.
    if (link_.bytes_moved() != moved) {
      moved = link_.bytes_moved();
      stall_deadline = Clock::now() + limit;
    }
    const auto until = std::min({deadline, stall_deadline, answer_deadline(pace, limit)});
    if (auto error = co_await link_.move_bytes(until, true)) co_return error;
  }
}

awaitable<Expected<Version, std::error_code>> SftpChannel::start(Clock::time_point deadline) {
  if (trace_ != nullptr) trace_->record(profile_number_, ProtocolTrace::Direction::sent, "INIT version 3");
  std::string init = init_packet();
  queued_bytes_ += init.size();
  // Queued with id 0, which next_id() does not start from, so push() never records it as owed and
  // its Answer value is not consulted. The wait for VERSION is thus bounded by the deadline and
  // the stall limit alone.
  queue_.push_back(Queued{0, std::move(init), 0, Answer::status, {}});
  awaiting_version_ = true;
  auto error = co_await pump_until([this] { return version_.has_value(); }, deadline, link_.timings().reply_limit);
  if (error) co_return unexpected(error);
  if (trace_ != nullptr) {
    std::vector<std::string> names;
    for (const auto& [name, data] : version_->extensions) names.push_back(name);
    trace_->record(profile_number_, ProtocolTrace::Direction::received,
                   fmt::format("VERSION {} ({})", version_->version, fmt::join(names, ", ")));
  }
  co_return *version_;
}

// Hands over the response once: a second call with the same id finds nothing.
std::optional<Response> SftpChannel::take(std::uint32_t id) {
  auto found = arrived_.find(id);
  if (found == arrived_.end()) return std::nullopt;
  Response response = std::move(found->second);
  arrived_.erase(found);
  return response;
}

}  // namespace orbisk::sftp
