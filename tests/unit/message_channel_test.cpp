/*
 * Checks a queue that carries UI messages from any number of senders to one receiver. Copies of a
 * sender feed the same queue, and the receiver reports a disconnect only when the last copy is
 * gone and the queue is drained. A test drops an end by moving it into a local of a nested block,
 * since the bound name itself lives until the test returns. The wake test passes a callback and
 * counts its calls.
 */
#include "coordination/message_channel.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <thread>
#include <vector>

namespace orbisk {
namespace {

TEST(MessageChannel, DeliversInOrderAndTellsEmptyFromDisconnected) {
  auto [tx, rx] = make_message_channel();
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);

  ASSERT_TRUE(tx.send(Log{"a"}));
  ASSERT_TRUE(tx.send(ImageUpdated{2}));
  ASSERT_TRUE(tx.send(UpdateFinished{}));
  EXPECT_EQ(rx.try_receive().value(), UiMessage(Log{"a"}));
  EXPECT_EQ(rx.try_receive().value(), UiMessage(ImageUpdated{2}));
  EXPECT_EQ(rx.try_receive().value(), UiMessage(UpdateFinished{}));
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);

  {
    // The copy must be taken before the move, and both senders are gone at the closing brace.
    MessageSender clone = tx;
    auto dropped = std::move(tx);
  }
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::disconnected);
}

TEST(MessageChannel, MessagesQueuedBeforeTheLastSenderLeavesAreStillReceived) {
  auto [tx, rx] = make_message_channel();
  { auto sender = std::move(tx); ASSERT_TRUE(sender.send(Log{"last words"})); }
  EXPECT_EQ(rx.try_receive().value(), UiMessage(Log{"last words"}));
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::disconnected);
}

TEST(MessageChannel, SendFailsAndHandsTheMessageBackWithoutReceiver) {
  auto [tx, rx] = make_message_channel();
  { auto gone = std::move(rx); }
  auto result = tx.send(Log{"lost"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UiMessage(Log{"lost"}));
}

TEST(MessageChannel, ManySendersOnManyThreadsKeepEachSendersOrder) {
  auto [tx, rx] = make_message_channel();
  constexpr int senders = 4;
  constexpr int per_sender = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([sender = tx, s] {
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(sender.send(ImageUpdated{std::size_t(s * per_sender + i)}));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(senders, 0);
  int received = 0;
  // Bounded: every message is sent exactly once, and the loop ends once all
  // senders are gone and the queue is drained.
  for (;;) {
    auto message = rx.try_receive();
    if (!message) {
      if (message.error() == ReceiveError::disconnected) break;
      std::this_thread::yield();
      continue;
    }
    const auto value = std::get<ImageUpdated>(*message).profile_number;
    // The value holds sender and sequence number: 4005 is 2 * 2000 + 5, so sender 2 and its sixth
    // message. Messages of different senders may mix freely, but each sender's count must rise by
    // one.
    const int s = int(value) / per_sender;
    EXPECT_EQ(int(value) % per_sender, next[s]++);
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, senders * per_sender);
}

// The window sleeps between frames: every message that reaches the queue
// wakes it, after it is there to be taken; one refused (the receiver gone
// after an apply) wakes nobody.
TEST(MessageChannelWake, EveryQueuedMessageWakesTheReceiverOnceItCanBeTaken) {
  // Empty at first because the callback has to exist before the channel gives out its receiver.
  std::optional<MessageReceiver> receiver;
  int wakes = 0;
  bool waiting_when_woken = true;
  auto [tx, rx] = make_message_channel([&] {
    ++wakes;
    // Takes the message from inside the callback, which proves it was queued before the wake. One
    // failure keeps the flag false for good.
    waiting_when_woken = waiting_when_woken && receiver && receiver->try_receive().has_value();
  });
  receiver.emplace(std::move(rx));
  ASSERT_TRUE(tx.send(Log{"one"}));
  ASSERT_TRUE(tx.send(UpdateFinished{}));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(waiting_when_woken);
  receiver.reset();
  EXPECT_FALSE(tx.send(Log{"lost"}));
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace orbisk
