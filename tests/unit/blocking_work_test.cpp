#include "upload/blocking_work.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <atomic>
#include <future>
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

}  // namespace
}  // namespace orbisk
