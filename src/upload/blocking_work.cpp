#include "upload/blocking_work.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orbisk {

// One thread and its queue. The thread holds the lane: it lives as long as
// either side needs it.
struct BlockingWork::Lane {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closing = false;

  static void start(const std::shared_ptr<Lane>& lane, std::shared_ptr<AbandonBudget> budget) {
    std::thread([lane, budget] {
      lane->serve();
      // Counted as abandoned by the side that gave it up; it is back now.
      if (lane->given_up) budget->give_back();
    }).detach();
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    wake.notify_all();
  }

  std::atomic<bool> given_up{false};
};

BlockingWork::BlockingWork(std::shared_ptr<AbandonBudget> budget)
    : lane_(std::make_shared<Lane>()), budget_(std::move(budget)) {
  Lane::start(lane_, budget_);
}

BlockingWork::~BlockingWork() { lane_->close(); }

std::size_t BlockingWork::abandoned() const { return budget_->used(); }

void BlockingWork::submit(std::function<void()> job) {
  std::lock_guard lock(lane_->mutex);
  lane_->jobs.push_back(std::move(job));
  lane_->wake.notify_one();
}

void BlockingWork::give_up_lane() {
  if (!budget_->take()) return;  // wait behind the stuck call instead
  lane_->given_up = true;
  lane_->close();  // it ends once its stuck call returns, after the jobs queued behind it
  lane_ = std::make_shared<Lane>();
  Lane::start(lane_, budget_);
}

asio::awaitable<bool> BlockingWork::wait_for(std::function<bool()> done, std::chrono::milliseconds limit) {
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Most calls take microseconds: a few turns of the executor find them done.
  for (int turn = 0; turn < 8; ++turn) {
    if (done()) co_return true;
    co_await asio::post(executor, asio::use_awaitable);
  }
  asio::steady_timer timer(executor);
  std::chrono::microseconds pause{200};
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // A stop abandons the step this call serves: nobody waits for it any more.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
    timer.expires_at(std::min<std::chrono::steady_clock::time_point>(now + pause, deadline));
    (void)co_await timer.async_wait(no_throw);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  co_return true;
}

}  // namespace orbisk
