#pragma once
// A real browser for the tests of the station's web pages: Debian's
// Chromium, headless, driven over its DevTools protocol through a pipe
// (--remote-debugging-pipe: JSON messages ended by a NUL byte on file
// descriptors 3 and 4), so no WebSocket client and no port are needed.
//
// The browser runs in a process group the test started, with a profile
// folder of its own; the destructor closes it, and ends it by its PID (and
// what it forked) when it does not leave in time. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

class HeadlessBrowser {
 public:
  // Empty when Chromium can run here; otherwise why not, for GTEST_SKIP.
  static std::string unavailable_reason();
  // Starts it with `scratch` for its profile and its output.
  static Expected<std::unique_ptr<HeadlessBrowser>, std::string> start(const std::filesystem::path& scratch);

  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  struct PageOptions {
    int width = 1280;
    int height = 900;
    bool mobile = false;
    bool scripting = true;
  };
  // A new tab showing `url`, once its load event has fired: the session
  // that commands to it go through.
  Expected<std::string, std::string> open(const std::string& url, PageOptions options);

  // One command and its result (an error with the browser's own message).
  Expected<nlohmann::json, std::string> call(const std::string& method,
                                             nlohmann::json params = nlohmann::json::object(),
                                             const std::string& session = {},
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The value of a JavaScript expression in the page (DevTools' own
  // evaluation: it runs with the page's scripting off too).
  Expected<nlohmann::json, std::string> evaluate(const std::string& session, const std::string& expression);
  // The whole page as a PNG.
  Expected<void, std::string> screenshot(const std::string& session, const std::filesystem::path& png);
  // Everything the browser said on its standard output and error.
  std::string output() const;

 private:
  HeadlessBrowser() = default;
  Expected<nlohmann::json, std::string> next_message(std::chrono::steady_clock::time_point deadline);
  Expected<void, std::string> wait_for_event(const std::string& method, const std::string& session,
                                             std::chrono::milliseconds limit);

  ProcessIdentity process_;
  std::filesystem::path log_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::int64_t next_id_ = 1;
  std::string unread_;                 // bytes after the last whole message
  std::deque<nlohmann::json> events_;  // events read while waiting for a result
};

// A small GIF of one colour with a border, as a station's status picture:
// something a browser really draws.
std::string solid_gif(int width, int height, std::uint32_t rgb);

}  // namespace orbisk::test
