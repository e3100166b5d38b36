#pragma once
// The asynchronous runtime: one io_context run by one thread per core. Tasks
// are spawned on it detached; shutting it down stops the threads and drops
// every task still suspended, without running it further.

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace orbisk {

class Runtime {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned thread_count);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace orbisk
