#include "coordination/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>

namespace orbisk {
namespace {

using namespace std::chrono_literals;

// A runtime thread held by a call that does not return must not hold the
// exit: the bounded shutdown gives up and says so; once the call returns,
// the threads are joined as usual.
TEST(Runtime, ABoundedShutdownGivesUpOnAThreadThatDoesNotReturn) {
  Runtime runtime(2);
  std::promise<void> release;
  std::promise<void> entered;
  asio::post(runtime.executor(), [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.shutdown(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  release.set_value();
  EXPECT_TRUE(runtime.shutdown(5s));
}

TEST(Runtime, AnIdleRuntimeShutsDownAtOnce) {
  Runtime runtime(2);
  EXPECT_TRUE(runtime.shutdown(5s));
  EXPECT_TRUE(runtime.shutdown(5s)) << "a second shutdown has nothing left to do";
}

}  // namespace
}  // namespace orbisk
