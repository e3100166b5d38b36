/*
 * Carries a test server from an empty folder to the moment it answers, and collects its text for
 * error messages. Callers make the scratch folder first, then start the process with its output
 * going to a file, and supply the readiness test and the output reader as callbacks, so nothing
 * here depends on the server's protocol.
 */
#include "integration/support/server_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "integration/support/text_file.hpp"

namespace orbisk::test {
namespace fs = std::filesystem;

Expected<fs::path, std::string> make_server_scratch(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  // mkdtemp writes the final name into pattern in place and makes the folder with mode 0700; this
  // widens it to 0755.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return fs::path(pattern);
}

Expected<ProcessIdentity, std::string> start_server_process(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& environment,
                                                            const fs::path& output,
                                                            std::chrono::milliseconds ready_limit,
                                                            const std::function<bool()>& answers,
                                                            const std::string& what,
                                                            const std::function<std::string()>& output_so_far) {
  auto process = spawn_process(argv, environment, output);
  if (!process) return unexpected(process.error());
  const auto deadline = std::chrono::steady_clock::now() + ready_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The exit is checked before the answer, so a server that has died is reported at once, with
    // its output, instead of after the whole limit. waitpid also reaps it.
    if (waitpid(process->pid, &status, WNOHANG) == process->pid) {
      return unexpected("the " + what + " ended at start: " + output_so_far());
    }
    if (answers()) return *process;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end_process_tree(*process);
  return unexpected("the " + what + " did not answer within the start limit: " + output_so_far());
}

std::string server_output(const fs::path& output, const std::vector<fs::path>& logs) {
  std::string text = read_file_text(output);
  for (const auto& log : logs) {
    const std::string content = read_file_text(log);
    if (!content.empty()) text += "\n---- " + log.filename().string() + "\n" + content;
  }
  return text;
}

}  // namespace orbisk::test
