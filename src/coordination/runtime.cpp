/*
 * Runs one io_context on a fixed set of threads, at least one. The work guard keeps idle threads
 * inside run(); shutdown drops it, stops the context, waits for returned_ to reach the thread
 * count and then joins.
 */
#include "coordination/runtime.hpp"

#include <algorithm>

namespace orbisk {

Runtime::Runtime(unsigned thread_count)
    : io_(int(std::max(1u, thread_count))), keep_running_(asio::make_work_guard(io_)) {
  try {
    for (unsigned i = 0; i < std::max(1u, thread_count); ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++returned_;
        thread_returned_.notify_all();
      });
    }
  } catch (...) {
    // A throwing constructor skips the destructor, and destroying a joinable std::thread ends the
    // process, so threads already started are joined here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown(std::chrono::milliseconds bound) {
  keep_running_.reset();
  io_.stop();
  {
    std::unique_lock lock(mutex_);
    const auto all_returned = [this] { return returned_ == threads_.size(); };
    if (bound == std::chrono::milliseconds::max()) {
      thread_returned_.wait(lock, all_returned);
    } else if (!thread_returned_.wait_for(lock, bound, all_returned)) {
      return false;
    }
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  returned_ = 0;
  return true;
}

}  // namespace orbisk
