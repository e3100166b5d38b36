/*
 * Starts child processes in groups of their own, finds what they forked by reading /proc, and
 * signals or reaps them. spawn_process pairs the PID with its start time, and the signalling
 * functions compare that pair with /proc so that a reused PID is not hit. Functions that act on a
 * tree take their snapshot of descendants before sending anything: once a parent has ended, its
 * children get another parent and can no longer be traced to it. Reaping works only from the
 * process that did the spawning. run_to_end joins these steps for tools that should finish by
 * themselves.
 */
#include "integration/support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/file_contents.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace orbisk::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  std::uint64_t start_ticks;
};

// Parses /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22) ...";
// comm may hold spaces and parentheses, so the fields are read after the
// last ')'.
std::optional<ProcessEntry> read_entry(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // For "42 (a) b) S 7 ..." the last ')' is the one after b, which leaves " S 7 ..." to read:
  // state S, parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  ProcessEntry entry{pid, 0, 0};
  rest >> state >> entry.parent;
  // Fields 5 to 21, then the start time.
  std::string skipped;
  for (int field = 5; field <= 21; ++field) rest >> skipped;
  rest >> entry.start_ticks;
  // A line with too few fields, or one that is not a number where one is due, counts as no
  // process.
  if (!rest) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename().string();
    // Only all-digit names are processes; this also keeps std::stol from meeting text it would
    // throw on.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; it is then left out.
    if (auto entry = read_entry(static_cast<pid_t>(std::stol(name)))) found.push_back(*entry);
  }
  return found;
}

// Walks the tree breadth first, with `found` as both queue and result. If 100 forked 101 and 101
// forked 102, it grows from {100} to {100, 101} to {100, 101, 102}, and the root is dropped at the
// end. The loop goes by index because push_back may move the elements. Equal start times are
// accepted, since a child can be forked within the same clock tick as its parent.
std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root) {
  const auto table = all_processes();
  std::vector<ProcessIdentity> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : table) {
      // A child starts after its parent: a later start time rules out a
      // parent PID that was reused.
      if (entry.parent == found[i].pid && entry.start_ticks >= found[i].start_ticks) {
        found.push_back({entry.pid, entry.start_ticks});
      }
    }
  }
  found.erase(found.begin());
  return found;
}

// Signals `process` only if its PID still names the process that was seen.
void signal_if_same(const ProcessIdentity& process, int signal) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so a default
  // ProcessIdentity (pid -1) must stop here.
  if (process.pid <= 0) return;
  const auto ticks = process_start_ticks(process.pid);
  if (ticks && *ticks == process.start_ticks) kill(process.pid, signal);
}

// Inherited entries whose name is also in `additions` are dropped before the additions are
// appended, so with PATH=/a inherited and PATH=/b added the child sees only PATH=/b.
std::vector<std::string> merged_environment(const std::vector<std::string>& additions) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string current(*entry);
    bool replaced = false;
    for (const auto& added : additions) replaced = replaced || name_of(added) == name_of(current);
    if (!replaced) merged.push_back(current);
  }
  merged.insert(merged.end(), additions.begin(), additions.end());
  return merged;
}

}  // namespace

std::vector<ProcessIdentity> descendants_named(const ProcessIdentity& process, const std::string& name) {
  std::vector<ProcessIdentity> found;
  for (const auto& child : descendants_of(process)) {
    std::string comm = read_file_text("/proc/" + std::to_string(child.pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The kernel keeps 15 characters of the name, so the wanted one is cut alike:
    // "keyboard-interactive" is compared as "keyboard-intera".
    if (comm == name.substr(0, 15)) found.push_back(child);
  }
  return found;
}

void signal_process(const ProcessIdentity& process, int signal) { signal_if_same(process, signal); }

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const auto entry = read_entry(pid);
  if (!entry) return std::nullopt;
  return entry->start_ticks;
}

Expected<ProcessIdentity, std::string> spawn_process(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment,
                                                     const fs::path& output) {
  // These arrays only point into `argv` and `merged`, which must stay alive and unchanged until
  // posix_spawn returns. Each ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto merged = merged_environment(environment);
  std::vector<char*> envp;
  for (const auto& e : merged) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added: stdout must be open on the file before stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a group numbered like its own PID, which is why end_process_tree can
  // signal the group as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return unexpected(argv[0] + ": " + std::strerror(error));
  // The child is not reaped yet, so its /proc entry exists (maybe as a zombie).
  return ProcessIdentity{pid, process_start_ticks(pid).value_or(0)};
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto deadline = Clock::now() + limit;
  int local = 0;
  for (;;) {
    const pid_t r = waitpid(pid, status ? status : &local, WNOHANG);
    // waitpid gives 0 while the child still runs. ECHILD means there is no such child left to wait
    // for, which counts as ended; the status is not written then.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void end_process_tree(const ProcessIdentity& process) {
  if (process.pid <= 0) return;
  const auto descendants = descendants_of(process);
  // Our own unreaped child: its PID, and so its group, cannot be reused
  // until it is reaped below.
  if (process_start_ticks(process.pid) == process.start_ticks) kill(-process.pid, SIGTERM);
  // Sessions that moved to another group did not get the TERM above; they are reached one by one
  // through the snapshot.
  for (const auto& child : descendants) signal_if_same(child, SIGKILL);
  if (!reap_within(process.pid, 3s)) {
    // The wait ran out, so the child is still unreaped and its PID still names this group.
    kill(-process.pid, SIGKILL);
    reap_within(process.pid, 3s);
  }
}

// Goes process by process instead of by group and reaps nothing, so the same identity can be used
// again for a later signal.
void signal_process_tree(const ProcessIdentity& process, int signal) {
  if (process.pid <= 0) return;
  const auto descendants = descendants_of(process);
  signal_if_same(process, signal);
  for (const auto& child : descendants) signal_if_same(child, signal);
}

Expected<void, std::string> run_to_end(const std::vector<std::string>& argv, const fs::path& output,
                                       std::chrono::milliseconds limit) {
  auto process = spawn_process(argv, {}, output);
  if (!process) return unexpected(process.error());
  int status = 0;
  if (!reap_within(process->pid, limit, &status)) {
    end_process_tree(*process);
    return unexpected(argv[0] + " did not finish in " + std::to_string(limit.count()) + " ms");
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
  // signal is a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return unexpected(argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string()) + " failed: " + read_file_text(output));
  }
  return {};
}

}  // namespace orbisk::test
