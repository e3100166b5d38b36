#pragma once
// How the tools that scripts start learn that they are no longer wanted:
// the script closes their standard input (or ends, which closes it), or
// sends them TERM, INT or HUP. Either way the caller goes on to stop what it
// started (a test server's whole process tree) instead of dying with it
// still running.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>

namespace orbisk::test {

// Returns at the end of standard input, at TERM, INT or HUP, or after
// `limit` at the most. Those signals stay blocked afterwards, so one that
// comes later cannot cut the caller's cleanup short.
inline void wait_for_end_of_input(std::chrono::seconds limit) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(watched, signals >= 0 ? 2 : 1, 200) <= 0) continue;
    if (watched[1].revents != 0) break;
    if (watched[0].revents != 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
  }
  if (signals >= 0) close(signals);
}

}  // namespace orbisk::test
