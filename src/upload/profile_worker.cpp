#include "upload/profile_worker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/deadline.hpp"
#include "web/web_address.hpp"
#include "upload/capture_publication.hpp"
#include "upload/health_report.hpp"
#include "upload/remote_set.hpp"
#include "upload/server_connection.hpp"
#include "upload/site_check.hpp"
#include "upload/status_picture.hpp"

namespace orbisk {
namespace {

enum class PassWaitEnd { elapsed, signal_changed, signal_closed };

// The wait between passes: the first of the pass timer and a change of the
// stop signal. The loser is cancelled, so nothing is left pending.
asio::awaitable<PassWaitEnd> wait_between_passes(StopReceiver& stop_rx, std::chrono::milliseconds pass_wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, pass_wait);
  auto first = co_await (stop_rx.async_changed(as_values) || timer.async_wait(as_values));
  if (first.index() == 1) co_return PassWaitEnd::elapsed;
  const auto [error] = std::get<0>(first);
  co_return error ? PassWaitEnd::signal_closed : PassWaitEnd::signal_changed;
}

// Ends once the stop signal reads true or is closed (nobody is left to wait
// for the worker). Raced with a step, it abandons the step the moment the
// stop comes; a step that ends first cancels it.
asio::awaitable<void> watch_for_stop(StopReceiver stop_rx) {
  // A step that ends before this coroutine first runs (one that fails at
  // once) cancels it before any wait has begun, and a wait begun after the
  // cancellation would never see it: look before every wait.
  const auto step_ended = [](asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  while (!stop_rx.read()) {
    if (step_ended(co_await asio::this_coro::cancellation_state)) co_return;
    const auto [error] = co_await stop_rx.async_changed(as_values);
    if (error == asio::error::operation_aborted) co_return;  // the step ended first
    if (error) co_return;                                      // closed
  }
}

// The step, after the probe has had its say (tests throw from it).
asio::awaitable<void> probed(const StepProbe& probe, std::string_view name, asio::awaitable<void> body) {
  if (probe) probe(name);
  co_await std::move(body);
}

// What a step threw, if anything. Errors are values everywhere in the
// engine; what still throws (an allocation that fails, a fault nobody
// foresaw) must not end the worker, as a detached task that throws would.
asio::awaitable<std::optional<std::string>> failure_of(asio::awaitable<void> step) {
  std::optional<std::string> failure;
  try {
    co_await std::move(step);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return failure;
}

enum class StepEnd { done, failed, stopped };

struct NamedStep {
  std::string_view name;
  asio::awaitable<void> body;
};

class Worker {
 public:
  Worker(const MessageSender& ui_tx, const FtpProfile& profile, const ProfileSettings& site, StopReceiver& stop_rx,
         std::size_t n, Timings timings, const std::filesystem::path& base_dir, const WorkerServices& services)
      : ui_tx_(ui_tx), profile_(profile), site_(site), stop_rx_(stop_rx), n_(n), timings_(timings), base_dir_(base_dir),
        probe_(services.probe), secure_(uses_secure_lines(profile)),
        places_(publication_places(profile, n, base_dir, site)), file_work_(services.abandon_budget),
        lookups_(services.abandon_budget), resolve_(resolve_through(lookups_, services.look_up, timings.connect_limit)),
        ssh_(services.ssh), trace_(services.trace), health_(ui_tx, n), site_check_(make_site_check()) {}

  asio::awaitable<void> serve() {
    for (;;) {
      if (stop_rx_.read()) break;
      if (!slot_.session) {
        SessionContext context;
        context.resolve = resolve_;
        context.ssh = ssh_;
        context.files = &file_work_;
        context.trace = trace_.get();
        health_.attempting();
        auto opening = open_connection(slot_, profile_, ui_tx_, n_, timings_, std::move(context));
        const StepEnd opened = co_await step("connection", std::move(opening));
        if (opened == StepEnd::stopped) break;
        if (opened == StepEnd::failed || !slot_.session) {
          if (opened == StepEnd::done && !slot_.failure_said.empty()) {
            health_.failed(slot_.failure_said, std::time(nullptr));
          }
          co_await sleep_for(timings_.retry_wait);
          continue;
        }
        health_.connected();
        forget_remote_folder(publication_);  // the set may have changed while we were away
        // (Named first: GCC 12 destroys some temporaries of a co_await
        // expression twice.)
        NamedStep status{"status", update_status(*slot_.session, on_air_picture, ui_tx_, n_, base_dir_, files(),
                                                     status_picture_)};
        NamedStep folder{"folder", enter_remote_folder(*slot_.session, profile_.remote_folder)};
        if (!co_await pass_steps(std::move(status), std::move(folder))) continue;
      }
      NamedStep publication{"publication", publish_capture(*slot_.session, publication_, places_, ui_tx_, n_,
                                                           timings_.capture_settle, files())};
      NamedStep keeping_alive{"keep-alive", keep_alive(slot_, timings_)};
      const bool passed = co_await pass_steps(std::move(publication), std::move(keeping_alive));
      hand_published_to_site_check();
      report_publication_step(passed);
      if (!passed) continue;
      if (co_await wait_between_passes(stop_rx_, timings_.pass_wait) == PassWaitEnd::signal_closed) break;
    }
    co_await say_goodbye();
    health_.left();
  }

 private:
  FileAccess files() { return FileAccess{file_work_, timings_.file_limit}; }

  // The site is checked only where the profile has a public address that
  // can be read; the address was checked when Orbisk.xml was.
  std::unique_ptr<SiteCheck> make_site_check() {
    if (site_.web_address.empty()) return nullptr;
    auto address = web::joined_address(site_.web_address, remote_picture_name(1));
    if (!address) return nullptr;
    publication_.take_digest = true;
    return std::make_unique<SiteCheck>(ui_tx_, n_, std::move(*address), timings_.web_check_limit);
  }

  // A publication that became "image1.jpg" is looked for on the site, beside
  // the worker (a pass that failed after it still published it).
  void hand_published_to_site_check() {
    auto published = std::exchange(publication_.published, std::nullopt);
    if (published && site_check_) site_check_->look_for(*published);
  }

  // What the pass's publication step found, into the profile's health. Only
  // a pass that went well to its end, on a session still held, says whether
  // the publication failed or the profile is well.
  void report_publication_step(bool passed) {
    if (publication_.last_published) health_.published(*publication_.last_published);
    if (publication_.waiting) health_.waiting(*publication_.waiting);
    if (!passed || !slot_.session) return;
    if (publication_.pass_failure) {
      health_.failed(*publication_.pass_failure, std::time(nullptr));
    } else {
      health_.pass_went_well();
    }
  }

  // The steps in order, each only if the one before it went well and no
  // stop has come. False when the pass ends early: after a failure (the
  // retry wait has been waited) or a stop (serve's next look at the signal
  // ends the loop).
  asio::awaitable<bool> pass_steps(NamedStep first, NamedStep second) {
    for (NamedStep* next : {&first, &second}) {
      switch (co_await step(next->name, std::move(next->body))) {
        case StepEnd::done:
          continue;
        case StepEnd::failed:
          co_await sleep_for(timings_.retry_wait);
          co_return false;
        case StepEnd::stopped:
          co_return false;
      }
    }
    co_return true;
  }

  // Runs one step of a pass, abandoned the moment a stop comes (see
  // watch_for_stop): a server that answers slowly or a large store never
  // holds a leaving worker, and the time left goes to the off-air picture.
  // A step that throws fails the pass like a lost server: the journal gets
  // the mode's unreachable-server line with what went wrong, and the
  // connection is dropped.
  asio::awaitable<StepEnd> step(std::string_view name, asio::awaitable<void> body) {
    using namespace asio::experimental::awaitable_operators;
    if (stop_rx_.read()) co_return StepEnd::stopped;
    auto first = co_await (failure_of(probed(probe_, name, std::move(body))) || watch_for_stop(stop_rx_));
    if (first.index() == 1) co_return StepEnd::stopped;
    const auto& failure = std::get<0>(first);
    if (!failure) co_return StepEnd::done;
    auto line = unreachable_line(n_, secure_, *failure);
    (void)ui_tx_.send(Log{line});
    health_.failed(std::move(line), std::time(nullptr));
    slot_.drop();
    co_return StepEnd::failed;
  }

  // Leaving with a session: what the abandoned step still owed (a reset
  // store's answer, a shift's) is read first, then the off-air picture and
  // the goodbye, all within farewell_limit of the stop. A session that
  // cannot be brought back in step in time is dropped as it is.
  asio::awaitable<void> say_goodbye() {
    using namespace asio::experimental::awaitable_operators;
    if (!slot_.session || slot_.session->is_lost()) co_return;
    const auto farewell_ends = std::chrono::steady_clock::now() + timings_.farewell_limit;
    if (!co_await slot_.session->recover(farewell_ends)) co_return;
    asio::steady_timer limit(co_await asio::this_coro::executor, farewell_ends);
    (void)co_await failure_of(
        [](Worker& self, asio::steady_timer& limit) -> asio::awaitable<void> {
          (void)co_await (self.leave() || limit.async_wait(as_values));
        }(*this, limit));
  }

  // The gallery says the station is leaving while the session is still in
  // the set's folder, then the off-air picture and the goodbye.
  asio::awaitable<void> leave() {
    if (places_.gallery) {
      co_await update_gallery_air(*slot_.session, publication_.gallery, *places_.gallery, false, ui_tx_, n_, files());
    }
    co_await close_connection(slot_, ui_tx_, n_, base_dir_, files(), status_picture_);
  }

  const MessageSender& ui_tx_;
  const FtpProfile& profile_;
  const ProfileSettings& site_;
  StopReceiver& stop_rx_;
  const std::size_t n_;
  const Timings timings_;
  const std::filesystem::path& base_dir_;
  const StepProbe& probe_;
  const bool secure_;
  const PublicationPlaces places_;
  ConnectionSlot slot_;
  PublicationState publication_;
  StatusPictureState status_picture_;
  // The worker's file system calls and name lookups, off the runtime's
  // threads.
  BlockingWork file_work_;
  BlockingWork lookups_;
  const Resolve resolve_;
  const SshUser ssh_;
  const std::shared_ptr<ProtocolTrace> trace_;
  HealthReport health_;
  // Last: made from the members above, and dropped first when the worker
  // leaves, which tells a fetch under way to stop.
  std::unique_ptr<SiteCheck> site_check_;
};

}  // namespace

asio::awaitable<void> run_profile_worker(MessageSender ui_tx, FtpProfile profile, StopReceiver stop_rx,
                                         std::size_t profile_number, Timings timings,
                                         std::filesystem::path base_dir, WorkerServices services,
                                         ProfileSettings site) {
  if (!parse_flag(profile.active)) co_return;
  // Every step's faults are handled inside; what could still throw here is
  // the set-up's allocations, and a detached task that throws takes the
  // runtime thread down with it, so the worker ends instead.
  try {
    Worker worker(ui_tx, profile, site, stop_rx, profile_number, timings, base_dir, services);
    co_await worker.serve();
  } catch (...) {
  }
}

}  // namespace orbisk
