/*
 * Spawns a program with its output redirected, blocks until it ends and turns its exit status into
 * a wall time or -1.
 */
#include "support/timed_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orbisk::bench {

double time_process(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    const std::filesystem::path& errors) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the cast only satisfies posix_spawn's
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Taken before the spawn, so process creation counts in the figure.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = milliseconds_since(start);
  // A program killed by a signal has not exited in this sense and also gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace orbisk::bench
