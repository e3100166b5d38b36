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
// older picture back in place of a newer one). Such a check and the caller's
// giving up can still cross; a call whose step must never happen once given
// up (the archive move, see ArchiveMove) decides under a lock the caller
// gives it up under, and one that had begun is followed to its end.
//
// The waiting coroutine is woken by the thread that ran its call: the wait
// registers its completion with the call, and the thread posts it to the
// waiter's executor when the call returns. A waiter that leaves first (its
// time limit, a stop) or whose runtime is destroyed meanwhile takes its
// completion back under the call's lock, and the thread, checking under the
// same lock, then touches nothing of the caller's: a call that returns after
// the worker or the whole runtime is gone reaches only the call's own state.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/deadline.hpp"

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

namespace detail {

// A registered wait: completes its coroutine on the coroutine's own
// executor. Destroying one without completing it drops the coroutine.
class CallWaiter {
 public:
  virtual ~CallWaiter() = default;
  virtual void complete(std::error_code ec) && = 0;
};

// Where one call and the coroutine waiting for it meet. The thread that runs
// the call holds it, and so does the waiting side; nothing else of either.
class CallMeeting : public std::enable_shared_from_this<CallMeeting> {
 public:
  // Read by the call (see BlockingWork): set once nobody waits for it.
  std::atomic<bool> given_up{false};

  // The thread's side, once the call has returned (or was skipped): wakes
  // the waiter, if one is still registered.
  void finish();

  // The waiter's side. Registers `waiter` with the call, and with the
  // waiter's execution context, so that a context destroyed first takes it
  // back; hands it back when the call has already finished (the caller
  // completes it).
  std::unique_ptr<CallWaiter> wait(std::unique_ptr<CallWaiter> waiter, asio::execution_context& context);
  // Gives the call up (unless it has finished) and takes the waiter back;
  // none when there is none or the thread took it first (its completion is
  // then on its way).
  std::unique_ptr<CallWaiter> leave();

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::unique_ptr<CallWaiter> waiter_;
};

template <typename Handler>
class HandlerWaiter final : public CallWaiter {
 public:
  HandlerWaiter(Handler handler, asio::cancellation_slot slot)
      : handler_(std::move(handler)), slot_(slot), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(std::error_code ec) && override {
    auto executor = work_.get_executor();
    // The cancellation slot belongs to the waiter's executor: it is let go
    // there, just before the handler runs.
    asio::post(executor, [handler = std::move(handler_), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Completes with success once `meeting`'s call has finished, with
// operation_aborted when cancelled first. Signature: void(std::error_code).
template <typename CompletionToken>
auto async_call_finished(std::shared_ptr<CallMeeting> meeting, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [meeting = std::move(meeting)](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto& context = asio::query(executor, asio::execution::context);
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler), slot);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<CallMeeting>(meeting)](asio::cancellation_type_t) {
            auto still = weak.lock();
            if (!still) return;
            if (auto left = still->leave()) std::move(*left).complete(asio::error::operation_aborted);
          });
        }
        // Handed back when the call has finished already: nothing to wait for.
        if (auto unneeded = meeting->wait(std::move(waiter), context)) std::move(*unneeded).complete({});
      },
      token);
}

}  // namespace detail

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
    struct Slot : detail::CallMeeting {
      std::optional<Result> result;
    };
    auto slot = std::make_shared<Slot>();
    submit([slot, call = std::move(call)]() mutable {
      if (!slot->given_up.load()) {  // else its caller has left: too late to act
        if constexpr (std::is_invocable_v<Call&, const std::atomic<bool>&>) {
          slot->result.emplace(call(slot->given_up));
        } else {
          slot->result.emplace(call());
        }
      }
      slot->finish();
    });
    bool finished = false;
    try {
      finished = co_await wait_for(slot, limit);
    } catch (const std::exception&) {
      // Cancelled before the wait began (a stop already under way): given
      // up like a call whose caller left.
    }
    if (finished) co_return std::move(slot->result);
    (void)slot->leave();
    give_up_lane();
    co_return std::nullopt;
  }

  // How many threads of the whole process are left behind in a call right now.
  std::size_t abandoned() const;

 private:
  struct Lane;
  void submit(std::function<void()> job);
  void give_up_lane();
  // Waits until `meeting`'s call has finished (true), or `limit` has passed
  // or the caller is cancelled (false: the call is given up).
  static asio::awaitable<bool> wait_for(std::shared_ptr<detail::CallMeeting> meeting, std::chrono::milliseconds limit);

  std::shared_ptr<Lane> lane_;
  std::shared_ptr<AbandonBudget> budget_;
};

}  // namespace orbisk
