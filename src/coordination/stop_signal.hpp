#pragma once
// The stop signal: a latest-value cell holding one boolean and a version.
//
// One sender, any number of receivers. A send takes effect only while a
// receiver exists; it stores the value under the write lock, advances the
// version and wakes every waiting receiver. A receiver can read the value at
// any time and wait, asynchronously, for a version newer than the last it has
// seen. That wait fails (asio::error::broken_pipe) once the sender is gone and
// nothing newer is waiting, and ends with asio::error::operation_aborted when
// the wait is cancelled (for example by losing an `||` race with a timer).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace orbisk {

namespace detail {

struct StopWaiter {
  std::uint64_t id;
  // Posts the waiter's completion to its own executor. The version argument
  // is the version the receiver has now seen (meaningful on success only).
  std::function<void(std::error_code, std::uint64_t)> complete;
};

struct StopSignalState {
  mutable std::shared_mutex lock;
  bool value = false;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receiver_count = 0;
  std::uint64_t next_waiter_id = 0;
  std::vector<StopWaiter> waiters;

  // Removes and returns every waiter; the caller completes them outside the lock.
  std::vector<StopWaiter> take_waiters() { return std::exchange(waiters, {}); }
};

}  // namespace detail

class StopSender {
 public:
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender();

  // Fails, handing the value back, when no receiver exists.
  Expected<void, bool> send(bool value) const;

 private:
  friend std::pair<StopSender, class StopReceiver> make_stop_signal(bool initial);
  explicit StopSender(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::StopSignalState> state_;
};

// Copying a receiver clones it: the copy has seen the same version.
class StopReceiver {
 public:
  StopReceiver(const StopReceiver& other);
  StopReceiver(StopReceiver&& other) noexcept;
  StopReceiver& operator=(StopReceiver other) noexcept;
  ~StopReceiver();

  // The current value, under the read lock. Does not mark anything as seen.
  bool read() const;

  // True when the sender has been dropped.
  bool is_closed() const;

  // Completes with success once a version newer than the last seen one is
  // stored (and marks it seen), with asio::error::broken_pipe once the cell is
  // closed with nothing newer waiting. Signature: void(std::error_code).
  // The completion runs on the handler's associated executor (bind one:
  // without it Asio picks its system thread pool). The receiver must
  // outlive the operation.
  template <typename CompletionToken>
  auto async_changed(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this](auto handler) { initiate_changed(std::move(handler)); }, token);
  }

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal(bool initial);
  explicit StopReceiver(std::shared_ptr<detail::StopSignalState> state);
  void release();

  template <typename Handler>
  void initiate_changed(Handler handler);

  std::shared_ptr<detail::StopSignalState> state_;
  std::uint64_t seen_version_ = 0;
};

std::pair<StopSender, StopReceiver> make_stop_signal(bool initial);

template <typename Handler>
void StopReceiver::initiate_changed(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto work = std::make_shared<decltype(asio::make_work_guard(executor))>(asio::make_work_guard(executor));
  StopReceiver* receiver = this;
  auto complete = [shared_handler, work, executor, receiver](std::error_code ec, std::uint64_t version) {
    asio::post(executor, [shared_handler, work, receiver, ec, version]() mutable {
      if (!ec) receiver->seen_version_ = version;
      Handler h = std::move(*shared_handler);
      work->reset();
      std::move(h)(ec);
    });
  };

  std::uint64_t waiter_id = 0;
  {
    std::unique_lock lock(state_->lock);
    if (state_->version > seen_version_) {
      const std::uint64_t version = state_->version;
      lock.unlock();
      complete(std::error_code{}, version);
      return;
    }
    if (state_->closed) {
      lock.unlock();
      complete(asio::error::broken_pipe, 0);
      return;
    }
    waiter_id = state_->next_waiter_id++;
    state_->waiters.push_back({waiter_id, complete});
  }

  if (slot.is_connected()) {
    std::weak_ptr<detail::StopSignalState> weak_state = state_;
    slot.assign([weak_state, waiter_id](asio::cancellation_type_t) {
      auto state = weak_state.lock();
      if (!state) return;
      std::function<void(std::error_code, std::uint64_t)> cancelled;
      {
        std::unique_lock lock(state->lock);
        auto& waiters = state->waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == waiter_id) {
            cancelled = std::move(it->complete);
            waiters.erase(it);
            break;
          }
        }
      }
      if (cancelled) cancelled(asio::error::operation_aborted, 0);
    });
  }
}

}  // namespace orbisk
