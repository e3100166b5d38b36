#pragma once
// The background task that serves one upload profile.
//
// While its profile is active it keeps a control connection to the server,
// publishes at most one capture per pass, keeps the connection alive and
// reports to the journal; on a stop it puts the off-air picture up and says
// QUIT. Its loop:
//   1. read the stop signal; true: leave;
//   2. no connection: one attempt; on failure wait retry_wait (a stop is not
//      seen during it) and go back to 1; on success the on-air picture, the
//      remote folder, and on to 3 at once;
//   3. publish at most one capture;
//   4. keep-alive check (may drop the connection);
//   5. wait pass_wait or a change of the stop signal, whichever comes first;
//      a closed signal (its sender gone) means leave; otherwise back to 1.
//
// A stop abandons the step under way at once, at a point where nothing is
// lost: a connection attempt is dropped; a store's data connection is reset
// (its temporary never becomes a picture, and the capture stays queued);
// the replies owed to commands already sent are read back. Leaving with a
// connection runs the off-air picture and QUIT, all within
// Timings::farewell_limit of the stop, so that they fit in the 2 s between
// the quit button and the window's close even on a slow link.
//
// The only way out are an inactive profile at start, a stop and a closed
// signal. No failure ends the task and nothing escapes it: it is spawned
// detached and never awaited.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/protocol_trace.hpp"
#include "protocols/session_opener.hpp"
#include "transfer/timings.hpp"

namespace orbisk {

// A seam for tests: called before each step of a pass with the step's name
// ("connection", "status", "folder", "publication", "keep-alive"); what it
// throws is handled as a fault of that step. The product passes none.
using StepProbe = std::function<void(std::string_view step)>;

// What a worker borrows from the process.
struct WorkerServices {
  // The limit on threads left in system calls that did not return in time
  // (a dead network share, a name server that never answers), shared by
  // every worker of every generation.
  std::shared_ptr<AbandonBudget> abandon_budget = std::make_shared<AbandonBudget>(8);
  // How server names are looked up; tests put another in its place.
  LookUp look_up = system_look_up();
  StepProbe probe;
  // Where SFTP logins find known_hosts, keys and the agent; tests give a
  // scratch folder of their own.
  SshUser ssh = system_ssh_user();
  // Where sessions record what they say and hear (ORBISK_TRACE); none: off.
  std::shared_ptr<ProtocolTrace> trace;
};

// `site`: the profile's settings of Orbisk.xml (its web address, its
// gallery).
// `base_dir` holds "Status/" and "LastImage/" and anchors a relative
// watched_folder; empty means the process's working directory.
//
// A step that throws (an allocation that fails, a fault nobody foresaw)
// fails its pass like a lost server: the mode's red "Serveur inaccessible"
// line with what went wrong, the connection dropped, the retry wait, and on.
asio::awaitable<void> run_profile_worker(MessageSender ui_tx, FtpProfile profile, StopReceiver stop_rx,
                                         std::size_t profile_number, Timings timings = {},
                                         std::filesystem::path base_dir = {}, WorkerServices services = {},
                                         ProfileSettings site = {});

}  // namespace orbisk
