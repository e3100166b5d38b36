/*
 * Carries messages from any number of senders to one receiver through a mutex-guarded queue that
 * they share by shared_ptr. Creating, copying and releasing senders keeps sender_count in step,
 * while releasing the receiver clears receiver_alive, so either side can tell when the other is
 * gone. A send queues under the lock and then calls wake; the receiver polls with try_receive.
 */
#include "coordination/message_channel.hpp"

namespace orbisk {

MessageSender::MessageSender(std::shared_ptr<detail::MessageChannelState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->sender_count;
}

MessageSender::MessageSender(const MessageSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->sender_count;
  }
}

// The new sender takes over the source's place in the count, so sender_count stays as it is;
// release() skips the emptied source.
MessageSender::MessageSender(MessageSender&& other) noexcept : state_(std::move(other.state_)) {}

// The by-value argument already holds its own count, so self-assignment cannot drop the count to
// zero in between.
MessageSender& MessageSender::operator=(MessageSender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

MessageSender::~MessageSender() { release(); }

void MessageSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->sender_count;
  }
  state_.reset();
}

Expected<void, UiMessage> MessageSender::send(UiMessage message) const {
  if (!state_) return unexpected(std::move(message));
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return unexpected(std::move(message));
    state_->queue.push_back(std::move(message));
  }
  if (state_->wake) state_->wake();
  return {};
}

MessageReceiver::MessageReceiver(std::shared_ptr<detail::MessageChannelState> state)
    : state_(std::move(state)) {}

MessageReceiver& MessageReceiver::operator=(MessageReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

MessageReceiver::~MessageReceiver() { release(); }

void MessageReceiver::release() {
  if (!state_) return;
  std::deque<UiMessage> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

Expected<UiMessage, ReceiveError> MessageReceiver::try_receive() {
  if (!state_) return unexpected(ReceiveError::disconnected);
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    UiMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
  }
  // Reached only with an empty queue, so messages left by departed senders are delivered before
  // disconnected is reported.
  return unexpected(state_->sender_count == 0 ? ReceiveError::disconnected : ReceiveError::empty);
}

std::pair<MessageSender, MessageReceiver> make_message_channel(Wake wake) {
  auto state = std::make_shared<detail::MessageChannelState>();
  state->wake = std::move(wake);
  return {MessageSender(state), MessageReceiver(state)};
}

}  // namespace orbisk
