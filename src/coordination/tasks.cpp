/*
 * Pairs each profile with its settings by position and launches one generation of workers; two
 * delayed tasks wrap a restart and the closing of the window. The tasks take their arguments by
 * value, so these live on in the coroutine across the wait.
 */
#include "coordination/tasks.hpp"

#include "common/deadline.hpp"

namespace orbisk {

Profiles profiles_of(const Config& config, const OrbiskSettings& settings) {
  return {WorkerPlan{config.profile1, settings.profiles[0]}, WorkerPlan{config.profile2, settings.profiles[1]},
          WorkerPlan{config.profile3, settings.profiles[2]}, WorkerPlan{config.profile4, settings.profiles[3]}};
}

void start_workers(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, const WorkerStarter& start) {
  for (std::size_t number = 1; number < profile_count; ++number) {
    start(ui_tx, std::move(profiles[number - 1]), stop_rx, number);
  }
  // Moved, not copied: a sender left behind here would keep the channel from ever reporting
  // disconnected.
  start(std::move(ui_tx), std::move(profiles[profile_count - 1]), std::move(stop_rx), profile_count);
}

asio::awaitable<void> apply_task(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, WorkerStarter start,
                                 std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  // `ui_tx` is copied because the send below still needs it.
  start_workers(ui_tx, std::move(profiles), stop_rx, start);
  (void)ui_tx.send(UpdateFinished{});  // the window may already be gone
}

asio::awaitable<void> quit_task(CloseWindow close_window, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  close_window();
}

}  // namespace orbisk
