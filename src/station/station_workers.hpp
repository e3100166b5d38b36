#pragma once
// The workers as the product runs them, for every host: each on a strand of
// its own of the runtime, all sharing one limit on abandoned threads and the
// one protocol trace support may ask for (ORBISK_TRACE). Tests hand workers
// their own services instead.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>

#include "coordination/message_channel.hpp"
#include "coordination/tasks.hpp"
#include "upload/profile_check.hpp"

namespace orbisk {

// The "Tester" button's probe of a profile's web address, its lines into `ui_tx`.
using SiteProber = std::function<void(MessageSender ui_tx, WorkerPlan plan, std::size_t profile_number)>;

// `orbisk --check`'s look at a profile, its connection lines into
// `detail_tx`; `done` is called on a runtime thread with what it found.
using ProfileChecker = std::function<void(MessageSender detail_tx, WorkerPlan plan, std::size_t profile_number,
                                          std::function<void(ProfileCheck)> done)>;

struct StationWorkers {
  WorkerStarter start_worker;
  SiteProber probe_site;
  ProfileChecker check_profile;
};

// Reads ORBISK_TRACE once (a file that cannot be written is said on
// standard error and leaves the trace off).
StationWorkers product_workers(asio::any_io_executor runtime);

}  // namespace orbisk
