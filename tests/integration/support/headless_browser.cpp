#include "integration/support/headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "support/file_contents.hpp"

extern char** environ;

namespace orbisk::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr const char* chromium_path = "/usr/bin/chromium";

// A descriptor above the three standard ones and the two the browser reads
// and writes, so that moving it onto 3 or 4 in the child never finds it
// there already.
int moved_high(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string HeadlessBrowser::unavailable_reason() {
  if (::access(chromium_path, X_OK) != 0) return std::string(chromium_path) + " is not installed";
  return {};
}

Expected<std::unique_ptr<HeadlessBrowser>, std::string> HeadlessBrowser::start(const fs::path& scratch) {
  std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser);
  fs::create_directories(scratch / "profile");
  browser->log_ = scratch / "chromium.log";
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return unexpected(std::string("pipe: ") + std::strerror(errno));
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) *fd = moved_high(*fd);
  ::signal(SIGPIPE, SIG_IGN);  // a browser that died answers a write with EPIPE, not a signal

  const std::vector<std::string> argv = {chromium_path, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
                                         "--disable-extensions", "--user-data-dir=" + (scratch / "profile").string(),
                                         "about:blank"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, browser->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(to_child[0]);
  ::close(from_child[1]);
  browser->to_browser_ = to_child[1];
  browser->from_browser_ = from_child[0];
  if (error != 0) return unexpected(std::string("chromium: ") + std::strerror(error));
  browser->process_ = ProcessIdentity{pid, process_start_ticks(pid).value_or(0)};
  // The first answer shows the protocol is up.
  if (auto version = browser->call("Browser.getVersion"); !version) return unexpected(version.error());
  return browser;
}

HeadlessBrowser::~HeadlessBrowser() {
  if (process_.pid > 0) {
    (void)call("Browser.close", json::object(), {}, std::chrono::seconds(3));
    if (!reap_within(process_.pid, std::chrono::seconds(5))) end_process_tree(process_);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

std::string HeadlessBrowser::output() const { return read_file_text(log_); }

Expected<json, std::string> HeadlessBrowser::next_message(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = unread_.find('\0'); end != std::string::npos) {
      json message = json::parse(unread_.substr(0, end), nullptr, /*allow_exceptions=*/false);
      unread_.erase(0, end + 1);
      if (message.is_discarded()) return unexpected(std::string("the browser sent something that is not JSON"));
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return unexpected(std::string("the browser did not answer in time"));
    pollfd ready{from_browser_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(std::string("the browser closed its pipe"));
    unread_.append(chunk, static_cast<std::size_t>(n));
  }
}

Expected<json, std::string> HeadlessBrowser::call(const std::string& method, json params, const std::string& session,
                                                  std::chrono::milliseconds limit) {
  const std::int64_t id = next_id_++;
  json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) command["sessionId"] = session;
  if (!write_all(to_browser_, command.dump() + '\0')) return unexpected(method + ": the browser's pipe is closed");
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto message = next_message(deadline);
    if (!message) return unexpected(method + ": " + message.error());
    if (!message->contains("id")) {
      events_.push_back(std::move(*message));
      continue;
    }
    if ((*message)["id"] != id) continue;
    if (message->contains("error")) return unexpected(method + ": " + (*message)["error"].dump());
    return (*message)["result"];
  }
}

Expected<void, std::string> HeadlessBrowser::wait_for_event(const std::string& method, const std::string& session,
                                                            std::chrono::milliseconds limit) {
  const auto matches = [&](const json& event) {
    return event.value("method", "") == method && event.value("sessionId", "") == session;
  };
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (matches(*it)) {
        events_.erase(events_.begin(), it + 1);
        return {};
      }
    }
    events_.clear();
    auto message = next_message(deadline);
    if (!message) return unexpected(method + ": " + message.error());
    if (!message->contains("id")) events_.push_back(std::move(*message));
  }
}

Expected<std::string, std::string> HeadlessBrowser::open(const std::string& url, PageOptions options) {
  auto target = call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return unexpected(target.error());
  auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return unexpected(attached.error());
  const std::string session = (*attached)["sessionId"];
  const json metrics{{"width", options.width}, {"height", options.height}, {"deviceScaleFactor", 1},
                     {"mobile", options.mobile}};
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Page.enable", json::object()},
           {"Emulation.setDeviceMetricsOverride", metrics},
           {"Emulation.setScriptExecutionDisabled", {{"value", !options.scripting}}}}) {
    if (auto done = call(method, params, session); !done) return unexpected(done.error());
  }
  events_.clear();
  if (auto navigated = call("Page.navigate", {{"url", url}}, session); !navigated) return unexpected(navigated.error());
  if (auto loaded = wait_for_event("Page.loadEventFired", session, std::chrono::seconds(15)); !loaded) {
    return unexpected(loaded.error());
  }
  return session;
}

Expected<json, std::string> HeadlessBrowser::evaluate(const std::string& session, const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
  if (!result) return unexpected(result.error());
  if (result->contains("exceptionDetails")) return unexpected(expression + ": " + (*result)["exceptionDetails"].dump());
  return (*result)["result"].value("value", json());
}

Expected<void, std::string> HeadlessBrowser::screenshot(const std::string& session, const fs::path& png) {
  auto shot = call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session);
  if (!shot) return unexpected(shot.error());
  const auto bytes = base64_decode((*shot)["data"].get<std::string>());
  if (!bytes) return unexpected(std::string("the screenshot is not Base64"));
  fs::create_directories(png.parent_path());
  if (!write_file(png, *bytes)) return unexpected("cannot write " + png.string());
  return {};
}

// A GIF whose LZW data starts over after every two pixels: the codes then
// keep their first width (3 bits), so no real compressor is needed.
std::string solid_gif(int width, int height, std::uint32_t rgb) {
  std::string gif = "GIF89a";
  const auto le16 = [&gif](int value) {
    gif += static_cast<char>(value & 0xFF);
    gif += static_cast<char>((value >> 8) & 0xFF);
  };
  le16(width);
  le16(height);
  gif += "\x81";  // a global table of 4 colours
  gif += std::string("\0\0", 2);
  for (std::uint32_t colour : {rgb, 0x202020u, 0xFFFFFFu, 0x000000u}) {
    for (int shift : {16, 8, 0}) gif += static_cast<char>((colour >> shift) & 0xFF);
  }
  gif += ',';
  le16(0);
  le16(0);
  le16(width);
  le16(height);
  gif += std::string("\0\x02", 2);  // no local table; LZW codes start at 2 bits + 1
  std::string data;
  std::uint32_t bits = 0;
  int count = 0;
  const auto put = [&](std::uint32_t code) {
    bits |= code << count;
    for (count += 3; count >= 8; count -= 8, bits >>= 8) data += static_cast<char>(bits & 0xFF);
  };
  int pixels_since_clear = 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (pixels_since_clear == 2) put(4), pixels_since_clear = 0;
      const bool border = x < 3 || y < 3 || x >= width - 3 || y >= height - 3;
      put(border ? 1 : 0);
      ++pixels_since_clear;
    }
  }
  put(5);  // end of information
  if (count > 0) data += static_cast<char>(bits & 0xFF);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  gif += std::string("\0;", 2);
  return gif;
}

}  // namespace orbisk::test
