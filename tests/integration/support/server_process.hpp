#pragma once
// What the test servers (FTP and SFTP) share around their process: a scratch
// folder their session account can walk into, the start with a bounded wait
// until they answer, and their output with their own log files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

// A new folder `prefix` + a random suffix under the system's temporary
// folder, readable and searchable by all: servers drop privileges, and their
// account must be able to walk in (its root, its key files).
Expected<std::filesystem::path, std::string> make_server_scratch(const std::string& prefix);

// Starts `argv` (see spawn_process, output to `output`) and waits until
// `answers()` is true or `ready_limit` has passed. A server that ends at
// start or does not answer in time is an error naming `what` with
// `output_so_far()`; the latter is also stopped.
Expected<ProcessIdentity, std::string> start_server_process(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& environment,
                                                            const std::filesystem::path& output,
                                                            std::chrono::milliseconds ready_limit,
                                                            const std::function<bool()>& answers,
                                                            const std::string& what,
                                                            const std::function<std::string()>& output_so_far);

// The server's output file, then each non-empty log after a line naming it.
std::string server_output(const std::filesystem::path& output, const std::vector<std::filesystem::path>& logs);

}  // namespace orbisk::test
