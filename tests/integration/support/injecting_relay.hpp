#pragma once
// A man in the middle for explicit TLS: it relays one control connection to
// a server on 127.0.0.1, byte for byte, and right behind the server's "234"
// answer to AUTH TLS it slips in a line of its own, in the same write. That
// line arrives in clear before any TLS byte, where a client that keeps what
// it has already read would take it for the server's next answer, as if it
// had come over TLS.
//
// One thread of its own, every wait bounded; the destructor stops it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orbisk::test {

class InjectingRelay {
 public:
  InjectingRelay(std::uint16_t upstream_port, std::string injected);
  ~InjectingRelay();
  InjectingRelay(const InjectingRelay&) = delete;
  InjectingRelay& operator=(const InjectingRelay&) = delete;

  bool listening() const { return port_ != 0; }
  std::string address() const;  // "127.0.0.1:{port}"
  // Whether the line went out behind the "234" answer.
  bool injected() const { return injected_; }

 private:
  void run();

  std::uint16_t upstream_port_;
  std::string injected_line_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> injected_{false};
  std::thread thread_;
};

}  // namespace orbisk::test
