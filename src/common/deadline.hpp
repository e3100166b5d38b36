#pragma once
// The one way a wait is bounded: an operation raced against a deadline.
// Whichever ends first wins, and the other is cancelled and awaited, so
// nothing is left pending. An operation cut this way must leave its state
// consistent (a read that loses keeps what it gathered for the next one).
//
//   auto ec = co_await within(deadline, socket.async_connect(endpoint, as_values));
//   auto reply = co_await before(deadline, read_reply());   // or timed_out

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/expected.hpp"

namespace orbisk {

using Deadline = std::chrono::steady_clock::time_point;

// Completion token that reports errors as values: no exception leaves an
// Asio operation awaited with it.
inline constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

inline Deadline deadline_after(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// Waits `delay`. A cancelled wait (a worker stopping, the runtime shutting
// down) simply ends it early: what follows checks why it woke.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(as_values);
}

// What `operation` gives; timed_out when `deadline` came first, and
// operation_aborted when the race itself was cancelled from outside (a
// worker stopping): that is not the operation's fault, and the caller must
// not take it for a server too slow to answer.
template <typename T>
asio::awaitable<Expected<T, std::error_code>> before(Deadline deadline, asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(operation) || timer.async_wait(as_values));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  const auto [timer_error] = std::get<1>(first);
  co_return unexpected(timer_error ? std::error_code(asio::error::operation_aborted)
                                   : std::error_code(asio::error::timed_out));
}

// For an operation that gives nothing: the same, with nothing to give.
inline asio::awaitable<std::error_code> ended_before(Deadline deadline, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(operation) || timer.async_wait(as_values));
  if (first.index() == 0) co_return std::error_code{};
  const auto [timer_error] = std::get<1>(first);
  co_return timer_error ? std::error_code(asio::error::operation_aborted) : std::error_code(asio::error::timed_out);
}

// The error an operation ends with, or the race's (see before()).
inline asio::awaitable<std::error_code> within(Deadline deadline, asio::awaitable<std::error_code> operation) {
  auto ended = co_await before(deadline, std::move(operation));
  co_return ended ? *ended : ended.error();
}

// The same for an Asio operation awaited with as_values.
inline asio::awaitable<std::error_code> within(Deadline deadline,
                                               asio::awaitable<std::tuple<std::error_code>> operation) {
  auto ended = co_await before(deadline, std::move(operation));
  co_return ended ? std::get<0>(*ended) : ended.error();
}

}  // namespace orbisk
