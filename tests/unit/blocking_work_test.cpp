#include "upload/blocking_work.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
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

TEST(BlockingWork, NoMoreThanAFewThreadsAreLeftBehind) {
  BlockingWork work;
  std::promise<void> release;
  auto released = release.get_future().share();
  run_on_context([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < BlockingWork::max_abandoned + 3; ++i) {
      auto wait_for_release = [released] { released.wait(); return 0; };
      auto stuck = co_await work.run(wait_for_release, 20ms);
      EXPECT_EQ(stuck, std::nullopt);
    }
    EXPECT_EQ(work.abandoned(), BlockingWork::max_abandoned);
  });
  release.set_value();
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
