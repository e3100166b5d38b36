#include "upload/profile_worker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "upload/capture_publication.hpp"
#include "upload/server_connection.hpp"
#include "upload/status_picture.hpp"

namespace orbisk {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(no_throw);
}

enum class PassWaitEnd { elapsed, signal_changed, signal_closed };

// The wait between passes: the first of the pass timer and a change of the
// stop signal. The loser is cancelled, so nothing is left pending.
asio::awaitable<PassWaitEnd> wait_between_passes(StopReceiver& stop_rx, std::chrono::milliseconds pass_wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, pass_wait);
  auto first = co_await (stop_rx.async_changed(no_throw) || timer.async_wait(no_throw));
  if (first.index() == 1) co_return PassWaitEnd::elapsed;
  const auto [error] = std::get<0>(first);
  co_return error ? PassWaitEnd::signal_closed : PassWaitEnd::signal_changed;
}

// Ends `grace` after the stop signal reads true (or is closed): a step still
// running by then is cut short, so a server that answers slowly or not at
// all cannot hold a stopping worker for its whole time limits. Steps on a
// healthy server end well within the grace and are never cut.
asio::awaitable<void> watch_for_stop(StopReceiver stop_rx, std::chrono::milliseconds grace) {
  while (!stop_rx.read()) {
    const auto [error] = co_await stop_rx.async_changed(no_throw);
    if (error == asio::error::operation_aborted) co_return;  // the step ended first
    if (error) break;                                          // closed: nobody is left to wait for us
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  (void)co_await timer.async_wait(no_throw);
}

// Runs one step of the worker, cut short by a stop as watch_for_stop says.
// A cut server operation loses its connection, which the worker then drops.
asio::awaitable<void> unless_stopped(asio::awaitable<void> step, const StopReceiver& stop_rx,
                                     std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (std::move(step) || watch_for_stop(stop_rx, grace));
}

asio::awaitable<void> serve_profile(const MessageSender& ui_tx, const FtpProfile& profile, StopReceiver& stop_rx,
                                    std::size_t n, Timings timings, const std::filesystem::path& base_dir) {
  if (!parse_flag(profile.FtpActif)) co_return;
  const bool secure = parse_flag(profile.FtpSecure);
  const PublicationPlaces places = publication_places(profile, n, base_dir);
  ConnectionSlot slot;
  PublicationState publication;

  const auto grace = timings.stop_grace;
  for (;;) {
    if (stop_rx.read()) break;
    if (!slot.connection) {
      co_await unless_stopped(open_connection(slot, profile, secure, ui_tx, n, timings), stop_rx, grace);
      if (!slot.connection) {
        co_await sleep_for(timings.retry_wait);
        continue;
      }
      co_await unless_stopped(update_status(*slot.connection, on_air_picture, ui_tx, n, base_dir), stop_rx, grace);
      co_await unless_stopped(enter_remote_folder(*slot.connection, profile.FtpDossier), stop_rx, grace);
    }
    co_await unless_stopped(publish_capture(*slot.connection, publication, places, ui_tx, n, timings.capture_settle),
                            stop_rx, grace);
    co_await unless_stopped(keep_alive(slot, timings), stop_rx, grace);
    if (co_await wait_between_passes(stop_rx, timings.pass_wait) == PassWaitEnd::signal_closed) break;
  }
  // The off-air picture and QUIT get the same grace: a server that does not
  // answer does not hold the leaving worker.
  if (slot.connection && !slot.connection->is_lost()) {
    asio::steady_timer limit(co_await asio::this_coro::executor, grace);
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (close_connection(slot, ui_tx, n, base_dir) || limit.async_wait(no_throw));
  }
}

}  // namespace

asio::awaitable<void> run_profile_worker(MessageSender ui_tx, FtpProfile profile, StopReceiver stop_rx,
                                         std::size_t profile_number, Timings timings,
                                         std::filesystem::path base_dir) {
  // Nothing here throws in normal operation (errors are values, waits use
  // as_tuple); an allocation failure would. A detached task that throws
  // takes the runtime thread down with it, so the worker ends instead.
  try {
    co_await serve_profile(ui_tx, profile, stop_rx, profile_number, timings, base_dir);
  } catch (...) {
  }
}

}  // namespace orbisk
