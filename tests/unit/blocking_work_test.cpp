#include "transfer/blocking_work.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fresh io_context to its end.
void run_on_context(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

TEST(BlockingWork, ACallThatDoesNotReturnIsGivenUpAndLaterCallsGetANewThread) {
  BlockingWork work;
  std::promise<void> release;
  auto released = release.get_future().share();
  run_on_context([&]() -> asio::awaitable<void> {
    // (Callables are named before the co_await: GCC 12 destroys some
    // temporaries of a co_await expression twice.)
    auto seven = [] { return 7; };
    auto quick = co_await work.run(seven, 1s);
    EXPECT_EQ(quick, std::optional<int>(7));

    const auto started = std::chrono::steady_clock::now();
    auto wait_for_release = [released] { released.wait(); return 1; };
    auto stuck = co_await work.run(wait_for_release, 100ms);
    EXPECT_EQ(stuck, std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(work.abandoned(), 1u);

    auto eight = [] { return 8; };
    auto after = co_await work.run(eight, 1s);
    EXPECT_EQ(after, std::optional<int>(8)) << "not queued behind the stuck call";
  });
  release.set_value();
  // The abandoned thread comes back once its call returns (bounded wait).
  for (int i = 0; i < 200 && work.abandoned() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(work.abandoned(), 0u);
}

// One limit for the process: workers come and go with every apply, each
// with works of its own, and stuck calls must not pile up across them.
TEST(BlockingWork, NoMoreThreadsAreLeftBehindThanTheProcessAllows) {
  auto budget = std::make_shared<AbandonBudget>(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  run_on_context([&]() -> asio::awaitable<void> {
    for (int generation = 0; generation < 4; ++generation) {
      BlockingWork work(budget);
      for (int call = 0; call < 2; ++call) {
        auto wait_for_release = [released] { released.wait(); return 0; };
        auto stuck = co_await work.run(wait_for_release, 20ms);
        EXPECT_EQ(stuck, std::nullopt);
      }
    }
    EXPECT_EQ(budget->used(), 3u);
  });
  release.set_value();
  for (int i = 0; i < 200 && budget->used() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(budget->used(), 0u);
}

// A call its caller gave up on never acts late: one still queued behind a
// stuck call is skipped, and one that asks is told before its last step.
TEST(BlockingWork, ACallGivenUpNeverActsLate) {
  auto no_spare = std::make_shared<AbandonBudget>(0);  // the stuck lane is kept, later calls queue behind it
  BlockingWork work(no_spare);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> queued_ran{0};
  std::atomic<bool> told{false};
  std::promise<void> asked;
  run_on_context([&]() -> asio::awaitable<void> {
    auto stuck = [released, &told, &asked](const std::atomic<bool>& given_up) {
      released.wait();
      told = given_up.load();  // the last step would look here
      asked.set_value();
      return 0;
    };
    EXPECT_EQ(co_await work.run(stuck, 20ms), std::nullopt);
    auto queued = [&queued_ran] { return ++queued_ran; };
    EXPECT_EQ(co_await work.run(queued, 20ms), std::nullopt);
  });
  release.set_value();
  EXPECT_EQ(asked.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(told);
  // The queued call's turn has come and gone by now (bounded wait).
  auto after = std::make_shared<std::promise<void>>();
  run_on_context([&]() -> asio::awaitable<void> {
    auto last = [after] { after->set_value(); return 1; };
    EXPECT_EQ(co_await work.run(last, 2s), std::optional<int>(1));
  });
  EXPECT_EQ(queued_ran, 0);
}

TEST(BlockingWork, AResultThatComesAfterItsCallerIsGoneTouchesNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    BlockingWork work;
    run_on_context([&]() -> asio::awaitable<void> {
      auto wait_for_release = [released] { released.wait(); return std::string(1000, 'x'); };
      auto late = co_await work.run(wait_for_release, 10ms);
      EXPECT_EQ(late, std::nullopt);
    });
  }
  release.set_value();  // the context and the work are gone; the thread finishes alone
  std::this_thread::sleep_for(20ms);
}


// The thread that ran the call wakes its waiter: while the call runs, the
// waiting side costs the executor a few handlers, however long it takes
// (waiting by polling would run one per turn or timer).
TEST(BlockingWork, AResultWakesItsWaiterWithoutPolling) {
  BlockingWork work;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::io_context io;
  std::optional<int> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto slow = [&started, released] { started.set_value(); released.wait(); return 5; };
    result = co_await work.run(slow, 60s);
  }, asio::detached);
  std::thread releaser([&] {
    started.get_future().wait();
    std::this_thread::sleep_for(100ms);  // time a poller would spend turning the executor
    release.set_value();
  });
  const std::size_t handlers_run = io.run();
  releaser.join();
  EXPECT_EQ(result, std::optional<int>(5));
  EXPECT_LE(handlers_run, 8u);
}

// A stop ends the wait at once, however far off its time limit is, and the
// call is told it was given up.
TEST(BlockingWork, AStopEndsTheWaitAtOnce) {
  BlockingWork work;
  std::promise<void> started;
  auto started_future = started.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> told;
  asio::io_context io;
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto stuck = [&started, &told, released](const std::atomic<bool>& given_up) {
      started.set_value();
      released.wait();
      told.set_value(given_up.load());
      return 1;
    };
    auto result = co_await work.run(stuck, std::chrono::hours(1));
    EXPECT_EQ(result, std::nullopt);
    ended = true;
  }, asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread stopper([&] {
    started_future.wait();
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  });
  io.run_for(10s);  // a bound for a broken build; a working one ends at the stop
  stopper.join();
  EXPECT_TRUE(ended);
  release.set_value();
  auto told_future = told.get_future();
  ASSERT_EQ(told_future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(told_future.get());
}

// The runtime may be destroyed while a call is still running (the process
// ending with a file system that hangs): the waiting coroutine goes with it,
// the call is told it was given up, and the thread, once the call returns,
// touches nothing of the destroyed context (the sanitizer builds watch).
TEST(BlockingWork, AContextDestroyedWhileTheCallRunsIsNeverTouched) {
  BlockingWork work;
  std::promise<void> started;
  auto started_future = started.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> told;
  struct DroppedFlag {
    bool& dropped;
    ~DroppedFlag() { dropped = true; }
  };
  bool coroutine_dropped = false;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      DroppedFlag flag{coroutine_dropped};
      auto stuck = [&started, &told, released](const std::atomic<bool>& given_up) {
        started.set_value();
        released.wait();
        told.set_value(given_up.load());
        return 1;
      };
      (void)co_await work.run(stuck, std::chrono::hours(1));
      ADD_FAILURE() << "resumed after its context was stopped";
    }, asio::detached);
    std::thread runner([&io] { io.run(); });
    const bool call_started = started_future.wait_for(5s) == std::future_status::ready;
    io.stop();
    runner.join();
    ASSERT_TRUE(call_started);
  }
  EXPECT_TRUE(coroutine_dropped);
  release.set_value();
  auto told_future = told.get_future();
  ASSERT_EQ(told_future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(told_future.get());
  // The same work serves a new context: its thread carried on.
  run_on_context([&]() -> asio::awaitable<void> {
    auto nine = [] { return 9; };
    EXPECT_EQ(co_await work.run(nine, 5s), std::optional<int>(9));
  });
}

}  // namespace
}  // namespace orbisk
