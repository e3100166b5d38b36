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
// the next calls get a new thread. At most `max_abandoned` threads are left
// behind at once; past that, calls wait behind the stuck one and time out.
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

class BlockingWork {
 public:
  static constexpr std::size_t max_abandoned = 4;

  BlockingWork();
  ~BlockingWork();  // an idle thread ends at once, a stuck one when its call returns
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  // Runs `call` on this object's thread; its result, or nothing when it has
  // not returned within `limit`.
  template <typename Call>
  asio::awaitable<std::optional<std::invoke_result_t<Call&>>> run(Call call, std::chrono::milliseconds limit) {
    using Result = std::invoke_result_t<Call&>;
    struct Slot {
      std::atomic<bool> done{false};
      std::optional<Result> result;
    };
    auto slot = std::make_shared<Slot>();
    submit([slot, call = std::move(call)]() mutable {
      slot->result.emplace(call());
      slot->done.store(true, std::memory_order_release);
    });
    // (Named first: GCC 12 destroys some temporaries of a co_await
    // expression twice.)
    std::function<bool()> done = [slot] { return slot->done.load(std::memory_order_acquire); };
    if (co_await wait_for(std::move(done), limit)) {
      co_return std::move(slot->result);
    }
    give_up_lane();
    co_return std::nullopt;
  }

  // How many threads are left behind in a call right now.
  std::size_t abandoned() const;

 private:
  struct Lane;
  void submit(std::function<void()> job);
  void give_up_lane();
  // Polls `done` until it is true (true) or `limit` has passed (false).
  static asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::milliseconds limit);

  std::shared_ptr<Lane> lane_;
  std::shared_ptr<std::atomic<std::size_t>> abandoned_;
};

}  // namespace orbisk
