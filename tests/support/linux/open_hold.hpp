#pragma once
// A file system call that does not return, on demand: every open of one
// file is held until the test lets it through, as a file on a dead network
// mount holds its caller. Made with fanotify's permission events, which need
// CAP_SYS_ADMIN (the tests run as root); `error()` says why when it cannot.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbisk::testing {

class OpenHold {
 public:
  // Opens of `file` from the `let_through`-th on are held (the first ones
  // pass, counted from 0).
  explicit OpenHold(const std::filesystem::path& file, std::size_t let_through = 0) : let_through_(let_through) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~OpenHold() {
    release();
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;

  bool active() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Opens seen so far, held or not.
  std::size_t seen() const { return seen_.load(); }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Lets the held opens through, and every later one.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (int event : held_) answer(event);
    held_.clear();
  }

 private:
  void answer(int event) const {
    fanotify_response response{event, FAN_ALLOW};
    (void)!::write(fd_, &response, sizeof response);
    ::close(event);
  }

  void watch() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (released_ || seen_++ < let_through_) {
          answer(event->fd);
        } else {
          held_.push_back(event->fd);
        }
      }
    }
  }

  const std::size_t let_through_;
  int fd_ = -1;
  std::string error_;
  std::thread watcher_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> seen_{0};
  mutable std::mutex mutex_;
  std::vector<int> held_;
  bool released_ = false;
};

}  // namespace orbisk::testing
