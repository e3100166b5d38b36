#pragma once
// File system calls made away from the runtime's threads.
//
// A worker's file work (listing the watched folder, reading a capture,
// copying and moving it) is ordinary blocking calls. On a file system that
// stops answering (a network share whose server is gone) such a call may
// never return; made on a runtime thread it would hold that thread, and with
// it the exit, for ever. So each call runs on a thread of this object's and
// the worker waits for it with a time limit: a call past its limit is given
// up (the step fails like any other), its thread is left to finish it, and
// the next calls get a new thread. How many threads may be left behind at
// once is one limit for the whole process (AbandonBudget, shared by every
// worker of every generation): past it, calls wait behind the stuck one and
// time out, so stuck calls never pile up without end however often the
// settings are applied.
//
// A call given up never acts late: one still queued when its caller gives up
// is skipped, and one that takes a `const std::atomic<bool>&` is told, so it
// can check before its last step (a copy that lands late must not put an
// older picture back in place of a newer one).
//
// The waiting side polls (a few yields, then short timers): the thread
// never touches the caller's executor, so a call that returns after the
// worker or the whole runtime is gone touches nothing of theirs.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orbisk {

// How many threads, in the whole process, may be left in calls that did not
// return in time.
class AbandonBudget {
 public:
  explicit AbandonBudget(std::size_t limit) : limit_(limit) {}
  // Takes one; false when none is left.
  bool take() {
    for (std::size_t now = used_.load(); now < limit_;) {
      if (used_.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  void give_back() { used_.fetch_sub(1); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class BlockingWork {
 public:
  static constexpr std::size_t default_abandon_limit = 4;

  explicit BlockingWork(std::shared_ptr<AbandonBudget> budget = std::make_shared<AbandonBudget>(default_abandon_limit));
  ~BlockingWork();  // an idle thread ends at once, a stuck one when its call returns
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  template <typename Call>
  using CallResult = typename std::conditional_t<std::is_invocable_v<Call&, const std::atomic<bool>&>,
                                                 std::invoke_result<Call&, const std::atomic<bool>&>,
                                                 std::invoke_result<Call&>>::type;

  // Runs `call` on this object's thread; its result, or nothing when it has
  // not returned within `limit` (or the caller was cancelled meanwhile).
  template <typename Call>
  asio::awaitable<std::optional<CallResult<Call>>> run(Call call, std::chrono::milliseconds limit) {
    using Result = CallResult<Call>;
    struct Slot {
      std::atomic<bool> done{false};
      std::atomic<bool> given_up{false};
      std::optional<Result> result;
    };
    auto slot = std::make_shared<Slot>();
    submit([slot, call = std::move(call)]() mutable {
      if (slot->given_up.load()) return;  // its caller has left: too late to act
      if constexpr (std::is_invocable_v<Call&, const std::atomic<bool>&>) {
        slot->result.emplace(call(slot->given_up));
      } else {
        slot->result.emplace(call());
      }
      slot->done.store(true, std::memory_order_release);
    });
    // (Named first: GCC 12 destroys some temporaries of a co_await
    // expression twice.)
    std::function<bool()> done = [slot] { return slot->done.load(std::memory_order_acquire); };
    if (co_await wait_for(std::move(done), limit)) {
      co_return std::move(slot->result);
    }
    slot->given_up = true;
    give_up_lane();
    co_return std::nullopt;
  }

  // How many threads of the whole process are left behind in a call right now.
  std::size_t abandoned() const;

 private:
  struct Lane;
  void submit(std::function<void()> job);
  void give_up_lane();
  // Polls `done` until it is true (true) or `limit` has passed (false).
  static asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::milliseconds limit);

  std::shared_ptr<Lane> lane_;
  std::shared_ptr<AbandonBudget> budget_;
};

}  // namespace orbisk
