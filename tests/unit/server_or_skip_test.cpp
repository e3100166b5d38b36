#include "support/server_or_skip.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orbisk::test {
namespace {

using Start = ServerStart<std::string>;

// What the rule decides, and whether it asked for a start at all: a server
// that cannot run here must not be started, and one that fails to start
// must fail the test, never pass for a skip.
TEST(ServerOrSkip, AnUnavailableServerSkipsAndOnlyAnAvailableOneIsStarted) {
  struct Case {
    std::string unavailable_reason;
    Expected<std::string, std::string> start_gives;
    bool ready, skipped, started;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"vsftpd is not installed", std::string("server"), false, true, false, "vsftpd is not installed"},
      {"", unexpected(std::string("port taken")), false, false, true, "port taken"},
      {"", std::string("server"), true, false, true, ""},
  };
  for (const auto& c : cases) {
    bool started = false;
    auto start = start_unless_unavailable(c.unavailable_reason, [&] {
      started = true;
      return c.start_gives;
    });
    SCOPED_TRACE(c.unavailable_reason + "/" + c.reason);
    EXPECT_EQ(start.ready(), c.ready);
    EXPECT_EQ(start.skipped(), c.skipped);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(start.reason(), c.reason);
    if (start.ready()) {
      EXPECT_EQ(start.server(), "server");
    }
  }
  EXPECT_TRUE(given_or_skip(std::optional<std::string>(), "none given").skipped());
  EXPECT_EQ(given_or_skip(std::optional<std::string>(), "none given").reason(), "none given");
  EXPECT_EQ(given_or_skip(std::optional<std::string>("given"), "none given").server(), "given");
}

// The macro's three ways out of a test, seen through a reporter that keeps
// the results from the running test.
std::string opened_with(Start start, std::vector<::testing::TestPartResult::Type>& results) {
  ::testing::TestPartResultArray reported;
  std::string seen = "left";
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
    [&] {
      ORBISK_SERVER_OR_SKIP(server, std::move(start));
      seen = server;
    }();
  }
  for (int i = 0; i < reported.size(); ++i) {
    results.push_back(reported.GetTestPartResult(i).type());
    seen += std::string(" | ") + reported.GetTestPartResult(i).message();
  }
  return seen;
}

TEST(ServerOrSkip, TheMacroSkipsFailsOrNamesTheServer) {
  using Type = ::testing::TestPartResult::Type;
  std::vector<Type> results;
  EXPECT_EQ(opened_with(Start::skipped("no sshd here"), results), "left | no sshd here");
  EXPECT_EQ(results, std::vector<Type>{Type::kSkip});
  results.clear();
  EXPECT_EQ(opened_with(Start::failed("port taken"), results), "left | Failed\nserver did not start: port taken");
  EXPECT_EQ(results, std::vector<Type>{Type::kFatalFailure});
  results.clear();
  EXPECT_EQ(opened_with(Start::started("vsftpd"), results), "vsftpd");
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace orbisk::test
