#pragma once
// Runs a test's coroutine to its end on a fresh io_context, within a bound,
// so a client that hangs fails the test instead of hanging the suite.
// gtest's ASSERT_* cannot be used inside a coroutine (they `return`): use
// EXPECT_* and `co_return` on the paths that cannot go on.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace orbisk::test {

// `threads` > 1 runs the context on that many threads, as the product does.
inline void run_coroutine(const std::function<asio::awaitable<void>()>& scenario,
                          std::chrono::milliseconds limit = std::chrono::seconds(60), int threads = 1) {
  asio::io_context io(threads);
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  asio::co_spawn(io, scenario(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();  // work the scenario left behind is dropped with the context
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : extra) t.join();
  EXPECT_TRUE(finished) << "the scenario did not finish within " << limit.count() << " ms";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orbisk::test
