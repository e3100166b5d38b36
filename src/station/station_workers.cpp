#include "station/station_workers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "platform/environment.hpp"
#include "platform/error_report.hpp"
#include "transfer/file_trace.hpp"
#include "upload/profile_check.hpp"
#include "upload/profile_worker.hpp"
#include "upload/site_probe.hpp"

namespace orbisk {
namespace {

// Threads the process may leave in system calls that did not return in time:
// two per worker, for the four workers of the generation running and of the
// one an apply is stopping.
constexpr std::size_t abandoned_threads_limit = 16;

// The protocol trace support asks for (ORBISK_TRACE=<file>); none when the
// variable is not set. A file that cannot be written leaves the trace off,
// said once to whoever started Orbisk: a trace never keeps it from running.
std::shared_ptr<ProtocolTrace> trace_asked_for() {
  const auto path = platform::path_from_environment("ORBISK_TRACE");
  if (!path) return nullptr;
  auto trace = FileTrace::open(*path);
  if (!trace) {
    platform::report_error_line(fmt::format("Warning: ORBISK_TRACE: {}; no trace is written", trace.error()));
    return nullptr;
  }
  return std::move(*trace);
}

WorkerServices services_sharing(std::shared_ptr<AbandonBudget> budget, std::shared_ptr<ProtocolTrace> trace) {
  WorkerServices services;
  services.abandon_budget = std::move(budget);
  services.trace = std::move(trace);
  return services;
}

}  // namespace

StationWorkers product_workers(asio::any_io_executor runtime) {
  // Each worker runs on a strand of its own: its steps never overlap, and
  // the four workers spread over the runtime's threads.
  // One limit for the whole process on threads left in stuck system calls,
  // however many generations of workers the applies start.
  // Every worker of every generation records into the one trace.
  const auto budget = std::make_shared<AbandonBudget>(abandoned_threads_limit);
  const auto trace = trace_asked_for();
  StationWorkers workers;
  workers.start_worker = [runtime, budget, trace](MessageSender ui_tx, WorkerPlan plan, StopReceiver stop_rx,
                                                  std::size_t number) {
    asio::co_spawn(asio::make_strand(runtime),
                   run_profile_worker(std::move(ui_tx), std::move(plan.profile), std::move(stop_rx), number, Timings{},
                                      {}, services_sharing(budget, trace), std::move(plan.site)),
                   asio::detached);
  };
  // The "Tester" button's probes share that limit and that trace.
  workers.probe_site = [runtime, budget, trace](MessageSender ui_tx, WorkerPlan plan, std::size_t number) {
    asio::co_spawn(asio::make_strand(runtime),
                   probe_site(std::move(ui_tx), std::move(plan.profile), std::move(plan.site), number, Timings{},
                              services_sharing(budget, trace)),
                   asio::detached);
  };
  // So do the checks, side by side on strands of their own.
  workers.check_profile = [runtime, budget, trace](MessageSender detail_tx, WorkerPlan plan, std::size_t number,
                                                   std::function<void(ProfileCheck)> done) {
    asio::co_spawn(asio::make_strand(runtime),
                   check_profile(std::move(plan.profile), std::move(plan.site), number, std::move(detail_tx),
                                 Timings{}, services_sharing(budget, trace)),
                   [done = std::move(done)](std::exception_ptr fault, ProfileCheck check) {
                     if (fault) check.failure = CheckFailure{CheckStage::connection, OpenFailure::Stage::reach,
                                                             "erreur inattendue"};
                     done(std::move(check));
                   });
  };
  return workers;
}

}  // namespace orbisk
