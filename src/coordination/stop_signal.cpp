/*
 * Shares one boolean with its receivers through a versioned state behind a shared mutex. send and
 * close change that state and take the waiter list under the write lock, then complete the waiters
 * after unlocking: with the new version after a send, with broken_pipe after a close. Each
 * receiver keeps the last version it has seen, which decides whether a wait can end at once.
 */
#include "coordination/stop_signal.hpp"

#include <mutex>

namespace orbisk {

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { close(); }

void StopSender::close() {
  if (!state_) return;
  std::vector<detail::StopWaiter> waiters;
  {
    std::unique_lock lock(state_->lock);
    // Set in the same locked step that takes the waiters, so a wait starting meanwhile is either
    // in that list or sees closed.
    state_->closed = true;
    waiters = state_->take_waiters();
  }
  for (auto& waiter : waiters) waiter.complete(asio::error::broken_pipe, 0);
  state_.reset();
}

Expected<void, bool> StopSender::send(bool value) const {
  if (!state_) return unexpected(value);
  std::vector<detail::StopWaiter> waiters;
  std::uint64_t version = 0;
  {
    std::unique_lock lock(state_->lock);
    if (state_->receiver_count == 0) return unexpected(value);
    state_->value = value;
    // The version grows even when the value is unchanged, so a repeated true still ends a wait.
    version = ++state_->version;
    waiters = state_->take_waiters();
  }
  for (auto& waiter : waiters) waiter.complete(std::error_code{}, version);
  return {};
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {
  std::unique_lock lock(state_->lock);
  ++state_->receiver_count;
  // The current version counts as seen, so the initial value alone does not end a wait.
  seen_version_ = state_->version;
}

StopReceiver::StopReceiver(const StopReceiver& other) : state_(other.state_), seen_version_(other.seen_version_) {
  if (state_) {
    std::unique_lock lock(state_->lock);
    ++state_->receiver_count;
  }
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}

StopReceiver& StopReceiver::operator=(StopReceiver other) noexcept {
  release();
  state_ = std::move(other.state_);
  seen_version_ = other.seen_version_;
  return *this;
}

StopReceiver::~StopReceiver() { release(); }

void StopReceiver::release() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->lock);
    --state_->receiver_count;
  }
  state_.reset();
}

bool StopReceiver::read() const {
  std::shared_lock lock(state_->lock);
  return state_->value;
}

bool StopReceiver::is_closed() const {
  std::shared_lock lock(state_->lock);
  return state_->closed;
}

std::pair<StopSender, StopReceiver> make_stop_signal(bool initial) {
  auto state = std::make_shared<detail::StopSignalState>();
  state->value = initial;
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace orbisk
