/*
 * Pins down how the stop signal's sender and receivers behave towards each other. Each receiver
 * remembers the version it has last seen, and async_changed completes without error once a newer
 * one exists. With nothing unseen, it ends in broken_pipe when the sender is gone, or in
 * operation_aborted when cancelled. Most tests drive an io_context by hand on one thread: poll()
 * gives a wrong completion the chance to show itself, and run_until waits for an expected one. The
 * last test races the same wait against timers on two threads.
 */
#include "coordination/stop_signal.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/bounded_run.hpp"
#include "support/test_limits.hpp"

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// Runs the context until `done` or a generous bound, so a broken wake-up
// fails the test instead of hanging it.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  // Returns nothing about whether `done` was reached, so callers assert on the outcome afterwards.
  test::run_context_until(io, done, test::quick_effect_limit);
}

TEST(StopSignal, ReadSeesTheLatestValueAndSendNeedsAReceiver) {
  auto [tx, rx] = make_stop_signal(false);
  EXPECT_FALSE(rx.read());
  ASSERT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.read());

  { auto gone = std::move(rx); }
  // The only receiver was moved into the block and destroyed with it, so nobody is left to
  // receive.
  auto refused = tx.send(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error());
}

TEST(StopSignal, AWaiterIsWokenBySendAndMarksTheVersionSeen) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  std::vector<std::error_code> outcomes;
  // Bound to `io`, the handler runs only while this thread drives the context, so `outcomes` needs
  // no lock.
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { outcomes.push_back(ec); }));
  io.poll();
  EXPECT_TRUE(outcomes.empty()) << "nothing sent yet";

  ASSERT_TRUE(tx.send(true));
  run_until(io, [&] { return outcomes.size() == 1; });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0]);

  // The version is now seen: a second wait waits for the next send.
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { outcomes.push_back(ec); }));
  // A context that has run out of work stays stopped, and poll() would then return at once without
  // running anything; restart() makes the check below meaningful.
  io.restart();
  io.poll();
  EXPECT_EQ(outcomes.size(), 1u);
  // The value was already true: it is the new version, not a different value, that wakes the
  // waiter.
  ASSERT_TRUE(tx.send(true));
  run_until(io, [&] { return outcomes.size() == 2; });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[1]);
}

TEST(StopSignal, AValueSentBeforeTheWaitCompletesItAtOnce) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  // No waiter exists yet, so the wait below can learn of this send only by comparing versions. One
  // that listened only for future sends would never end.
  ASSERT_TRUE(tx.send(true));
  std::optional<std::error_code> outcome;
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { outcome = ec; }));
  run_until(io, [&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST(StopSignal, DroppingTheSenderFailsWaitersButNotAnUnseenValue) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  // Copied before the first send, so it keeps the initial version as its last seen one, whatever
  // `rx` does later.
  StopReceiver unseen = rx;
  std::optional<std::error_code> waiting;
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { waiting = ec; }));
  io.poll();

  {
    // The sender dies at the end of this block, so the send and the close have both happened
    // before the context runs again. The waiter must still report the send.
    auto sender = std::move(tx);
    ASSERT_TRUE(sender.send(true));
  }
  run_until(io, [&] { return waiting.has_value(); });
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting) << "the send came before the close";

  // rx has seen the value now: its next wait fails because the cell is closed.
  std::optional<std::error_code> after_close;
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { after_close = ec; }));
  // `unseen` never waited: the newer value is still waiting for it.
  std::optional<std::error_code> pending_value;
  unseen.async_changed(asio::bind_executor(io, [&](std::error_code ec) { pending_value = ec; }));
  run_until(io, [&] { return after_close && pending_value; });
  ASSERT_TRUE(after_close && pending_value);
  // The two receivers differ only in what they have seen: with nothing new left `rx` gets the
  // error, while `unseen` still gets its value after the close.
  EXPECT_EQ(*after_close, asio::error::broken_pipe);
  EXPECT_FALSE(*pending_value);
  EXPECT_TRUE(rx.is_closed());
}

TEST(StopSignal, AWaiterFailsWhenTheSenderIsDropped) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  std::optional<std::error_code> outcome;
  // Nothing is ever sent in this test, so only the close can end this wait.
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { outcome = ec; }));
  io.poll();
  { auto gone = std::move(tx); }
  run_until(io, [&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::broken_pipe);
}

TEST(StopSignal, ACloneHasSeenTheSameVersion) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  ASSERT_TRUE(tx.send(true));
  std::optional<std::error_code> first;
  rx.async_changed(asio::bind_executor(io, [&](std::error_code ec) { first = ec; }));
  run_until(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first && !*first);

  StopReceiver clone = rx;  // has seen version 1 like rx
  std::optional<std::error_code> clone_outcome;
  clone.async_changed(asio::bind_executor(io, [&](std::error_code ec) { clone_outcome = ec; }));
  io.restart();
  io.poll();
  EXPECT_FALSE(clone_outcome) << "the clone must not see the old value as new";

  // Copied while `clone` has a wait pending. The copy takes over the seen version but must start a
  // wait of its own, and the one send below has to wake both.
  StopReceiver fresh_clone = clone;
  ASSERT_TRUE(tx.send(true));
  std::optional<std::error_code> fresh_outcome;
  fresh_clone.async_changed(asio::bind_executor(io, [&](std::error_code ec) { fresh_outcome = ec; }));
  run_until(io, [&] { return clone_outcome && fresh_outcome; });
  EXPECT_TRUE(clone_outcome && !*clone_outcome);
  EXPECT_TRUE(fresh_outcome && !*fresh_outcome);
}

TEST(StopSignal, CancellingTheWaitEndsItWithOperationAborted) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  asio::cancellation_signal cancel;
  std::optional<std::error_code> outcome;
  // The slot is bound around the executor, so the wait finds both through its handler: where to
  // listen for cancellation and where to complete.
  rx.async_changed(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](std::error_code ec) { outcome = ec; })));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  // A later send finds no stale waiter to complete twice.
  ASSERT_TRUE(tx.send(true));
  io.restart();
  io.poll();
}

// The worker's wait between passes: the first of a timer and a change.
asio::awaitable<int> wait_pass(StopReceiver& rx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Errors come back as values instead of exceptions. This matters for the race below: `||` goes
  // on waiting when one side throws, so a closed signal would otherwise be noticed only once the
  // timer had run out.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  // The first side to finish cancels the other. When the timer wins, the abandoned wait must leave
  // the receiver fit for the next pass.
  auto result = co_await (rx.async_changed(token) || timer.async_wait(token));
  // The index tells which side won. In the line after, the inner get picks the first side's tuple
  // and the outer one its error code.
  if (result.index() == 1) co_return 0;                    // timer
  co_return std::get<0>(std::get<0>(result)) ? -1 : 1;     // closed : changed
}

TEST(StopSignal, RacesWithATimerOnAMultiThreadedRuntime) {
  asio::io_context io;
  auto [tx, rx] = make_stop_signal(false);
  constexpr int workers = 8;
  std::atomic<int> timed_out{0}, changed{0}, closed{0};
  // Eight copies, each with its own record of the version seen, so a single send has to reach
  // every one.
  std::vector<StopReceiver> receivers(workers, rx);
  for (auto& receiver : receivers) {
    // A strand for each coroutine: two threads run the context, and the timer and the change of
    // one race must not complete at the same time.
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
      // Two timed-out passes, then a pass the stop cuts short, then a close.
      for (int pass = 0; pass < 4; ++pass) {
        // Passes 0 and 1 last 5 ms and should time out. Passes 2 and 3 could last 5 s, so the send
        // and then the close should end them well before their timers.
        const int outcome = co_await wait_pass(receiver, pass < 2 ? 5ms : 5s);
        (outcome == 0 ? timed_out : outcome == 1 ? changed : closed)++;
        if (outcome < 0) co_return;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Keeps run() from returning when the context has no work left, so both threads stay until the
  // test lets them go.
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // One deadline covers all three waiting loops. If a wake-up is lost, the loops give up and the
  // counts below fail.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (timed_out < 2 * workers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // A worker counts its timeout before it starts the next wait; the pause gives the workers time
  // to be waiting when the send comes.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(true));
  while (changed < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  { auto gone = std::move(tx); }
  while (closed < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  guard.reset();
  // Ends run() even if some worker is still waiting, so that the joins return.
  io.stop();
  for (auto& t : threads) t.join();
  // With 8 workers that makes exactly 16 timeouts, 8 changes and 8 closes. A higher count would
  // mean a wait that ended for the wrong reason.
  EXPECT_EQ(timed_out, 2 * workers);
  EXPECT_EQ(changed, workers);
  EXPECT_EQ(closed, workers);
}

}  // namespace
}  // namespace orbisk
