#pragma once
// Every time limit the tests and benches choose, in one place. Where two
// differ, the name says why.

#include <chrono>

#include "transfer/timings.hpp"

namespace orbisk::test {

using namespace std::chrono_literals;

// A client against a real server on loopback. The network limits stay
// generous: loopback is fast, but CI machines can be slow, and an expired
// limit would read as a server fault.
inline Timings loopback_timings() {
  Timings t;
  t.connect_limit = 5s;
  t.reply_limit = 10s;
  t.data_idle_limit = 10s;
  return t;
}

// A worker against a real server: passes of 100 ms and a short retry, the
// keep-alive far away unless a test brings it closer.
inline Timings worker_timings() {
  Timings t = loopback_timings();
  t.pass_wait = 100ms;
  t.retry_wait = 300ms;
  t.keep_alive_idle = 60s;
  t.capture_settle = 150ms;
  return t;
}

// A worker whose server restarts: an attempt made while it starts up may be
// accepted and never answered, and only the time limits end it. Shorter
// limits keep such a test's waits short; `restart_bound` allows for one.
inline Timings restart_timings() {
  Timings t = worker_timings();
  t.connect_limit = 2s;
  t.reply_limit = 2s;
  t.data_idle_limit = 2s;
  return t;
}
inline constexpr std::chrono::milliseconds restart_bound = 20s;

// A scripted server answers at once or, on purpose, never: a silence test
// waits out the reply limit, so it is short.
inline Timings scripted_server_timings() {
  Timings t;
  t.connect_limit = 2s;
  t.reply_limit = 400ms;
  t.data_idle_limit = 400ms;
  return t;
}

// The Windows program under Wine on a busy machine is several times slower
// than a native one: the worker's off-air picture after a stop must not be
// cut by the farewell grace, since these tests check what is published.
inline Timings wine_worker_timings() {
  Timings t = worker_timings();
  t.keep_alive_idle = Timings{}.keep_alive_idle;
  t.farewell_limit = 10s;
  return t;
}

// SFTP under Wine: the key exchange alone takes seconds there.
inline Timings wine_sftp_timings() {
  Timings t;
  t.connect_limit = 10s;
  t.reply_limit = 20s;
  t.data_idle_limit = 20s;
  return t;
}

// Bounds of a whole scenario (a coroutine run to its end, a wait for an
// effect): a hang fails the test instead of hanging the suite.
inline constexpr std::chrono::milliseconds scenario_limit = 60s;
// A series of transfers of picture-sized files, or a store paced by a slow link.
inline constexpr std::chrono::milliseconds long_scenario_limit = 120s;
// A 512 MiB capture stored through a busy machine.
inline constexpr std::chrono::milliseconds huge_transfer_limit = 300s;
// One client scenario under Wine.
inline constexpr std::chrono::milliseconds wine_scenario_limit = 30s;
// A wait for something the context does within a few of its turns (a
// signal's wake-up, a frame's task).
inline constexpr std::chrono::milliseconds quick_effect_limit = 5s;
// A benchmark's client run with the product's own time limits: its bound
// only keeps a wedged run from hanging the bench.
inline constexpr std::chrono::milliseconds bench_scenario_limit = 600s;

}  // namespace orbisk::test
