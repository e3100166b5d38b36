#pragma once
// A relay for one connection to a server on 127.0.0.1 that can hold back
// what the server sends: bytes from the client pass at once; while held,
// the server's bytes (and its end) are kept, then released in one write, so
// that the client reads in one go what the server sent in many (a reply, then
// the end of its channel and of the connection).
//
// One thread of its own, every wait bounded; the destructor stops it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace orbisk::test {

class HoldingRelay {
 public:
  explicit HoldingRelay(std::uint16_t upstream_port);
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // From now on the server's bytes are kept.
  void hold();
  // Sends what was kept in one write, then (if the server had ended) ends
  // the client's side; bytes pass at once again.
  void release();
  // Bytes kept so far, and whether the server has ended the connection.
  std::size_t held_bytes() const;
  bool server_ended() const { return server_ended_; }

 private:
  void run();

  std::uint16_t upstream_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> server_ended_{false};
  mutable std::mutex mutex_;
  bool holding_ = false;
  bool release_ = false;
  std::string held_;
  std::thread thread_;
};

}  // namespace orbisk::test
