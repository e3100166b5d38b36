#pragma once
// Runs a test's coroutine to its end within a bound and fails the test when
// it does not finish. gtest's ASSERT_* cannot be used inside a coroutine
// (they `return`): use EXPECT_* and `co_return` on the paths that cannot go on.

#include <gtest/gtest.h>

#include <chrono>

#include "support/bounded_run.hpp"
#include "support/test_limits.hpp"

namespace orbisk::test {

// `threads` > 1 runs the context on that many threads, as the product does.
template <typename Scenario>
void run_coroutine(Scenario&& scenario, std::chrono::milliseconds limit = scenario_limit, int threads = 1) {
  EXPECT_TRUE(run_within(scenario, limit, threads))
      << "the scenario did not finish within " << limit.count() << " ms";
}

}  // namespace orbisk::test
