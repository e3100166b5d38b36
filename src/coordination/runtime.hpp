#pragma once
// The asynchronous runtime: one io_context run by one thread per core. Tasks
// are spawned on it detached; shutting it down stops the threads and drops
// every task still suspended, without running it further.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orbisk {

class Runtime {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned thread_count);
  ~Runtime();  // shutdown(), waiting as long as it takes
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Stops the threads and waits up to `bound` for them to return. False
  // when one is still busy then (a call that blocks without end, such as an
  // open on a file system that stopped answering): the threads are left as
  // they are, and the caller should end the process rather than destroy
  // the runtime, which would wait for them.
  bool shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds::max());

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable thread_returned_;
  std::size_t returned_ = 0;  // threads whose run() has returned
};

}  // namespace orbisk
