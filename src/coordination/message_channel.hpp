#pragma once
// Unbounded many-to-one channel from the background tasks to the window.
//
// A send never blocks and fails only when the receiver is gone; the message
// is then handed back. The receiver never waits: a receive tells a message,
// an empty channel and a disconnected one (every sender gone) apart. A
// channel can be given a wake call, made after each message is queued (from
// the sender's thread, outside the channel's lock), so that a receiver that
// sleeps between looks (the window between frames) looks at once.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/expected.hpp"
#include "coordination/ui_message.hpp"

namespace orbisk {

namespace detail {
struct MessageChannelState {
  std::function<void()> wake;  // set once, before any sender exists
  std::mutex mutex;
  std::deque<UiMessage> queue;
  std::size_t sender_count = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class ReceiveError { empty, disconnected };

// Copying a sender clones it; the channel disconnects when the last copy goes.
class MessageSender {
 public:
  MessageSender(const MessageSender& other);
  MessageSender(MessageSender&& other) noexcept;
  MessageSender& operator=(MessageSender other) noexcept;
  ~MessageSender();

  // Fails, returning the message, when the receiver has been dropped.
  Expected<void, UiMessage> send(UiMessage message) const;

 private:
  friend std::pair<MessageSender, class MessageReceiver> make_message_channel(std::function<void()> wake);
  explicit MessageSender(std::shared_ptr<detail::MessageChannelState> state);
  void release();
  std::shared_ptr<detail::MessageChannelState> state_;
};

class MessageReceiver {
 public:
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;
  MessageReceiver(MessageReceiver&& other) noexcept = default;
  MessageReceiver& operator=(MessageReceiver&& other) noexcept;
  ~MessageReceiver();

  Expected<UiMessage, ReceiveError> try_receive();

 private:
  friend std::pair<MessageSender, MessageReceiver> make_message_channel(std::function<void()> wake);
  explicit MessageReceiver(std::shared_ptr<detail::MessageChannelState> state);
  void release();
  std::shared_ptr<detail::MessageChannelState> state_;
};

// Callable from any thread, at any time, also once the receiver is gone.
using Wake = std::function<void()>;

std::pair<MessageSender, MessageReceiver> make_message_channel(Wake wake = {});

}  // namespace orbisk
