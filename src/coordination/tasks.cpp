#include "coordination/tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orbisk {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // A cancelled wait (runtime shutting down) simply ends the sleep early.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

Profiles profiles_of(const Config& config) { return {config.profile1, config.profile2, config.profile3, config.profile4}; }

void start_workers(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, const WorkerStarter& start) {
  for (std::size_t number = 1; number < profile_count; ++number) {
    start(ui_tx, std::move(profiles[number - 1]), stop_rx, number);
  }
  start(std::move(ui_tx), std::move(profiles[profile_count - 1]), std::move(stop_rx), profile_count);
}

asio::awaitable<void> apply_task(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, WorkerStarter start,
                                 std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  start_workers(ui_tx, std::move(profiles), stop_rx, start);
  (void)ui_tx.send(UpdateFinished{});  // the window may already be gone
}

asio::awaitable<void> quit_task(CloseWindow close_window, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  close_window();
}

}  // namespace orbisk
