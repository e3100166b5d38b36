#include "transfer/blocking_work.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace orbisk {
namespace detail {
namespace {

// The calls waited for on one execution context (an io_context). Asio shuts
// its services down when the context is destroyed: waits still registered
// then are taken back from their calls, so that a call returning later
// touches nothing of the context, and the coroutines they hold are dropped
// with the context, as its own pending operations are.
class MeetingRegistry final : public asio::execution_context::service {
 public:
  using key_type = MeetingRegistry;
  static inline asio::execution_context::id id;

  explicit MeetingRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<CallMeeting> meeting) {
    std::lock_guard lock(mutex_);
    // Finished calls are forgotten on the way, so the list stays as long as
    // the waits under way.
    std::erase_if(meetings_, [](const std::weak_ptr<CallMeeting>& m) { return m.expired(); });
    meetings_.push_back(std::move(meeting));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<CallMeeting>> meetings;
    {
      std::lock_guard lock(mutex_);
      meetings.swap(meetings_);
    }
    for (const auto& weak : meetings) {
      if (auto meeting = weak.lock()) {
        auto dropped = meeting->leave();  // destroyed here, outside every lock
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CallMeeting>> meetings_;
};

}  // namespace

void CallMeeting::finish() {
  std::unique_ptr<CallWaiter> waiter;
  std::lock_guard lock(mutex_);
  finished_ = true;
  waiter = std::move(waiter_);
  // Completed under the lock: a waiter whose context is being destroyed
  // waits here in leave() until the completion is posted, and the context
  // outlives that.
  if (waiter) std::move(*waiter).complete({});
}

std::unique_ptr<CallWaiter> CallMeeting::wait(std::unique_ptr<CallWaiter> waiter, asio::execution_context& context) {
  asio::use_service<MeetingRegistry>(context).add(weak_from_this());
  std::lock_guard lock(mutex_);
  if (finished_) return waiter;
  waiter_ = std::move(waiter);
  return nullptr;
}

std::unique_ptr<CallWaiter> CallMeeting::leave() {
  std::lock_guard lock(mutex_);
  if (!finished_) given_up = true;
  return std::move(waiter_);
}

}  // namespace detail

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

asio::awaitable<bool> BlockingWork::wait_for(std::shared_ptr<detail::CallMeeting> meeting,
                                             std::chrono::milliseconds limit) {
  // A stop abandons the step this call serves: nobody waits for it any more.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  // Named first: GCC 12 destroys some temporaries of a co_await expression twice.
  auto finished = detail::async_call_finished(meeting, as_values);
  const std::error_code ec = co_await within(deadline_after(limit), std::move(finished));
  co_return !ec;
}

}  // namespace orbisk
