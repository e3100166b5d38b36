#pragma once
// Starting and stopping generations of workers: start, apply and quit.
//
// Tasks are spawned detached on the runtime and never awaited. The window
// talks to them only through the message channel and the stop signal; the
// quit task alone also reaches the window, through a thread-safe close
// callback.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"

namespace orbisk {

// What one worker is started with: its profile of Config.xml and its
// settings of Orbisk.xml.
struct WorkerPlan {
  FtpProfile profile;
  ProfileSettings site;
};

using Profiles = std::array<WorkerPlan, profile_count>;

// Starts one detached worker task for a profile. The product's starter spawns
// the upload worker on the runtime; tests record the calls.
using WorkerStarter =
    std::function<void(MessageSender ui_tx, WorkerPlan plan, StopReceiver stop_rx, std::size_t profile_number)>;

// Asks the window to close; callable from any thread.
using CloseWindow = std::function<void()>;

inline constexpr std::chrono::milliseconds lifecycle_delay{2'000};

Profiles profiles_of(const Config& config, const OrbiskSettings& settings);

// Starts workers 1 to 4 in order. Workers 1-3 get clones of the sender and
// the receiver; worker 4 gets the ones passed in.
void start_workers(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, const WorkerStarter& start);

// Waits `delay`, starts the new generation's workers, then sends UpdateFinished.
asio::awaitable<void> apply_task(MessageSender ui_tx, Profiles profiles, StopReceiver stop_rx, WorkerStarter start,
                                 std::chrono::milliseconds delay);

// Waits `delay`, then asks the window to close.
asio::awaitable<void> quit_task(CloseWindow close_window, std::chrono::milliseconds delay);

}  // namespace orbisk
