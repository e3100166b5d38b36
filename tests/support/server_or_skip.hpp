#pragma once
// How a test gets the server it runs against. A server this machine cannot
// run (its program is not installed, or it needs root) skips the test and
// says why; one that can run but does not start fails it. Open the test with
// ORBISK_SERVER_OR_SKIP to apply that rule.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orbisk::test {

// A started server, or why a test has none.
template <typename Server>
class ServerStart {
 public:
  static ServerStart started(Server server) {
    ServerStart start;
    start.server_.emplace(std::move(server));
    return start;
  }
  static ServerStart skipped(std::string reason) { return ServerStart(std::move(reason), true); }
  static ServerStart failed(std::string error) { return ServerStart(std::move(error), false); }

  bool ready() const { return server_.has_value(); }
  bool skipped() const { return skipped_; }
  // Why the test skips, or why the server did not start.
  const std::string& reason() const { return reason_; }
  Server& server() { return *server_; }

 private:
  ServerStart() = default;
  ServerStart(std::string reason, bool skipped) : reason_(std::move(reason)), skipped_(skipped) {}

  std::optional<Server> server_;
  std::string reason_;
  bool skipped_ = false;
};

// Skips when `unavailable_reason` is not empty, without calling `start`;
// otherwise `start()`, which gives an Expected of the server or the error
// text, decides between started and failed.
template <typename Start>
auto start_unless_unavailable(const std::string& unavailable_reason, Start&& start) {
  using Server = std::remove_cvref_t<decltype(*start())>;
  if (!unavailable_reason.empty()) return ServerStart<Server>::skipped(unavailable_reason);
  auto started = start();
  if (!started) return ServerStart<Server>::failed(std::move(started).error());
  return ServerStart<Server>::started(std::move(started).value());
}

// A server someone else runs and describes (in the environment, for
// instance): skips with `reason_when_missing` when there is none.
template <typename Server>
ServerStart<Server> given_or_skip(std::optional<Server> given, std::string reason_when_missing) {
  if (!given) return ServerStart<Server>::skipped(std::move(reason_when_missing));
  return ServerStart<Server>::started(std::move(*given));
}

}  // namespace orbisk::test

// Use at the top of a test: `variable` names the server that `starting` (a
// ServerStart) gives, or the test leaves here, skipped or failed.
#define ORBISK_SERVER_OR_SKIP(variable, starting)                                                  \
  auto variable##_start = (starting);                                                              \
  if (variable##_start.skipped()) GTEST_SKIP() << variable##_start.reason();                       \
  if (!variable##_start.ready()) FAIL() << "server did not start: " << variable##_start.reason(); \
  auto& variable = variable##_start.server()
