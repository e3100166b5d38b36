#pragma once
// The one way tests and benches run asynchronous code: on an io_context and
// always within a bound, so a client that hangs ends the run instead of
// hanging the suite. No gtest here: benches use it too (tests use the
// asserting wrapper in run_coroutine.hpp).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbisk::test {

// Runs `scenario()` to its end on a fresh context, on `threads` threads (the
// product's runtime runs two), for at most `limit`. Gives whether it finished
// (for an awaitable<void>) or its result, empty when it did not finish.
// Work the scenario left behind is dropped with the context; an exception
// it ended with is thrown here.
template <typename Scenario>
auto run_within(Scenario& scenario, std::chrono::milliseconds limit, int threads = 1) {
  using Result = typename std::invoke_result_t<Scenario&>::value_type;
  constexpr bool gives_nothing = std::is_void_v<Result>;
  std::conditional_t<gives_nothing, bool, std::optional<Result>> outcome{};
  asio::io_context io(threads);
  std::exception_ptr failure;
  // A named closure: the coroutine frame refers to it until the end.
  auto body = [&]() -> asio::awaitable<void> {
    if constexpr (gives_nothing) {
      co_await scenario();
      outcome = true;
    } else {
      outcome.emplace(co_await scenario());
    }
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  io.stop();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

template <typename Scenario>
auto run_within(Scenario&& scenario, std::chrono::milliseconds limit, int threads = 1) {
  return run_within(scenario, limit, threads);
}

// Turns an existing context in small steps until `done()` or `limit`, for a
// test that waits for an effect of work already posted to it. Gives `done()`.
inline bool run_context_until(asio::io_context& io, const std::function<bool()>& done,
                              std::chrono::milliseconds limit,
                              std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(step);
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace orbisk::test
