#include "coordination/runtime.hpp"

#include <algorithm>

namespace orbisk {

Runtime::Runtime(unsigned thread_count)
    : io_(int(std::max(1u, thread_count))), keep_running_(asio::make_work_guard(io_)) {
  try {
    for (unsigned i = 0; i < std::max(1u, thread_count); ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  keep_running_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace orbisk
