#pragma once
// The small text file the settings tab's "Tester" and `orbisk --check` put
// into a profile's remote folder to see what the account and the web site
// do with it: stored under a name no capture, no picture of the rolling set
// and no worker's temporary ever takes ("orbisk-essai-{n}.txt"), looked for
// at its web address when there is one, and removed again whatever the look
// found, so that the server is left as it was.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "protocols/session_opener.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"
#include "upload/profile_worker.hpp"
#include "web/picture_check.hpp"

namespace orbisk {

struct ProbeFile {
  std::uint64_t nonce = 0;  // also the fetch's query, which no cache has seen
  std::string name;         // "orbisk-essai-{nonce}.txt"
  std::string text;
};

// A file whose name no other run of the probe takes.
ProbeFile new_probe_file();

// How a probe's session is opened: the services' name lookup (on `lookups`,
// bounded by the connect limit), SSH user and trace, SFTP's file reads on
// `files`. Both BlockingWork objects must outlive the session's opening.
SessionContext probe_session_context(const WorkerServices& services, BlockingWork& lookups, BlockingWork& files,
                                     const Timings& timings);

struct ProbeOutcome {
  TransferResult stored;
  // Only when stored and a web address was given; "délai dépassé" when the
  // fetch's thread did not even end in time.
  std::optional<web::PictureSighting> sighting;
  // The removal's outcome, tried also after a failed store (a server may
  // keep the part it got); only telling when the file was stored.
  TransferResult removed;
};

// Stores `file` in the session's current folder; once stored, fetches it
// at `address` (when given, the file's own web address) on `files`,
// bounded by Timings::web_check_limit; then removes it in any case.
asio::awaitable<ProbeOutcome> store_look_and_remove(TransferSession& session, const ProbeFile& file,
                                                    std::optional<std::string> address, BlockingWork& files,
                                                    Timings timings);

}  // namespace orbisk
