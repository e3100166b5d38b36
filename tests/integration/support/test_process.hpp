#pragma once
// Processes a test starts and ends itself: servers and short tools.
//
// A process is known by its PID and its start time (in clock ticks since
// boot, from /proc/<pid>/stat). Some servers rewrite their argv (pure-ftpd,
// ProFTPD), so the command line cannot tell whether a PID still names the
// process that was started; the start time can, and nothing is signalled
// unless it matches. Every wait here is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orbisk::test {

struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t start_ticks = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The start time of `pid`, or nothing when no such process exists.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// Starts `argv` (argv[0] an absolute path) in a process group of its own, so
// a stop reaches what it forks, with stdin from /dev/null and stdout and
// stderr appended to `output`. `environment` holds "NAME=value" entries that
// are added to (or replace those of) this process's own environment, for
// the child only.
Expected<ProcessIdentity, std::string> spawn_process(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment,
                                                     const std::filesystem::path& output);

// Waits for the child `pid` up to `limit`; true once it has ended (reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Ends a process started by spawn_process and everything it forked, as a
// crash would (open connections drop): TERM to its process group, KILL to
// each descendant (sessions often leave the group), KILL to the group if it
// has not ended within a few seconds; reaps it. Descendants are found in
// /proc and checked by start time right before they are signalled.
void end_process_tree(const ProcessIdentity& process);

// Sends `signal` to a process started by spawn_process and to everything it
// forked (sessions that left its group included), each checked by start
// time: SIGSTOP freezes a server with its open connections, SIGCONT wakes it.
void signal_process_tree(const ProcessIdentity& process, int signal);

// The processes `process` forked, at any depth, whose name (/proc's comm:
// the program's file name, cut to 15 characters) is `name`.
std::vector<ProcessIdentity> descendants_named(const ProcessIdentity& process, const std::string& name);
// Sends `signal` to `process` only if its PID still names that process.
void signal_process(const ProcessIdentity& process, int signal);

// Runs a short tool to its end within `limit`, its output appended to
// `output`; an error (with that output) unless it exits with status 0.
Expected<void, std::string> run_to_end(const std::vector<std::string>& argv, const std::filesystem::path& output,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace orbisk::test
