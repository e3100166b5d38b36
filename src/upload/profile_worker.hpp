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
// Leaving with a connection runs the off-air picture and QUIT.
//
// The only way out are an inactive profile at start, true at step 1 and a
// closed signal at step 5. No failure ends the task and nothing escapes it:
// it is spawned detached and never awaited. A step still running a grace
// time after a stop is cut short (Timings::stop_grace).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "upload/timings.hpp"

namespace orbisk {

// A seam for tests: called before each step of a pass with the step's name
// ("connection", "status", "folder", "publication", "keep-alive"); what it
// throws is handled as a fault of that step. The product passes none.
using StepProbe = std::function<void(std::string_view step)>;

// `base_dir` holds "Status/" and "LastImage/" and anchors a relative
// DossierLocal; empty means the process's working directory.
//
// A step that throws (an allocation that fails, a fault nobody foresaw)
// fails its pass like a lost server: the mode's red "Serveur inaccessible"
// line with what went wrong, the connection dropped, the retry wait, and on.
asio::awaitable<void> run_profile_worker(MessageSender ui_tx, FtpProfile profile, StopReceiver stop_rx,
                                         std::size_t profile_number, Timings timings = {},
                                         std::filesystem::path base_dir = {}, StepProbe probe = {});

}  // namespace orbisk
