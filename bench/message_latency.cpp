// How long a worker's message waits before a frame shows it: the real window
// shell (GLFW under Xvfb, see bench/message_latency.sh) with a client that
// drains the message channel each frame and asks for the next frame within
// 500 ms, as Orbisk's does. A thread sends 200 messages at random moments
// (0 to 300 ms apart); for each, the time from its send to the start of the
// frame that takes it. Run twice in one process: with the channel waking the
// window, as the product does, and without, as it did before.
//
//   message_latency   (needs a display)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coordination/message_channel.hpp"
#include "shell/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int messages = 200;

class DrainingClient final : public orbisk::WindowClient {
 public:
  DrainingClient(orbisk::MessageReceiver receiver, const std::vector<Clock::time_point>& sent, std::mutex& sent_mutex,
                 std::vector<double>& latencies_ms, orbisk::CloseWindow close)
      : receiver_(std::move(receiver)), sent_(sent), sent_mutex_(sent_mutex), latencies_ms_(latencies_ms),
        close_(std::move(close)) {}

  std::chrono::milliseconds frame() override {
    const auto now = Clock::now();
    while (auto message = receiver_.try_receive()) {
      const auto& text = std::get<orbisk::Log>(*message).text;
      std::lock_guard lock(sent_mutex_);
      latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - sent_[std::stoul(text)]).count());
    }
    if (latencies_ms_.size() == messages) close_();
    return std::chrono::milliseconds(500);
  }

 private:
  orbisk::MessageReceiver receiver_;
  const std::vector<Clock::time_point>& sent_;
  std::mutex& sent_mutex_;
  std::vector<double>& latencies_ms_;
  orbisk::CloseWindow close_;
};

struct Figures {
  double median = 0, worst = 0;
};

// One window, one sender thread; the latencies of every message.
Figures measure(bool wake) {
  std::vector<Clock::time_point> sent(messages);
  std::mutex sent_mutex;
  std::vector<double> latencies_ms;
  std::atomic<bool> done{false};
  std::thread sender;
  const orbisk::WindowOptions options{.title = "message latency", .app_id = "orbisk-bench"};
  const auto outcome = orbisk::run_window(options, [&](orbisk::ShellContext& shell) {
    auto [tx, rx] = orbisk::make_message_channel(wake ? shell.wake_window : orbisk::Wake{});
    sender = std::thread([tx = std::move(tx), &sent, &sent_mutex, &done] {
      std::mt19937 random(42);
      std::uniform_int_distribution<int> pause_ms(0, 300);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first frames settle
      for (int i = 0; i < messages && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        {
          std::lock_guard lock(sent_mutex);
          sent[static_cast<std::size_t>(i)] = Clock::now();
        }
        (void)tx.send(orbisk::Log{std::to_string(i)});
      }
    });
    return std::make_unique<DrainingClient>(std::move(rx), sent, sent_mutex, latencies_ms, shell.close_window);
  });
  done = true;
  if (sender.joinable()) sender.join();
  if (!outcome) {
    std::fprintf(stderr, "window: %s\n", outcome.error().c_str());
    return {};
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (latencies_ms.empty()) return {};
  return {latencies_ms[latencies_ms.size() / 2], latencies_ms.back()};
}

}  // namespace

int main() {
  const Figures before = measure(false);
  const Figures after = measure(true);
  std::printf("send to frame, %d messages   median     worst\n", messages);
  std::printf("window woken by the channel  %6.1f ms  %6.1f ms\n", after.median, after.worst);
  std::printf("frame timeout only (before)  %6.1f ms  %6.1f ms\n", before.median, before.worst);
  return after.worst > 0 ? 0 : 1;
}
