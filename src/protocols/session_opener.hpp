#pragma once
// The one place that knows which protocols there are: opens the session the
// profile's address asks for (see server_address.hpp). Everything else in
// the engine works through TransferSession.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/server_address.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"

namespace orbisk {

// Where SFTP logins find the user's known_hosts and key files, and the
// user's SSH agent (empty: none).
struct SshUser {
  std::filesystem::path folder;
  std::string agent;
};

// The user's own: the system's ssh and sftp commands read the same.
SshUser system_ssh_user();

// What a session is opened with besides the profile.
struct SessionContext {
  Resolve resolve;       // how names are looked up (none: the system's, on a thread of its own)
  ServerQuirks quirks;   // what earlier sessions with this server showed
  SshUser ssh;           // SFTP only
  // Where SFTP reads the ssh folder's files: the worker's own file work,
  // under the process's abandon budget (none: one of the opening's own).
  BlockingWork* files = nullptr;
  ProtocolTrace* trace = nullptr;  // none: nothing recorded
  std::size_t profile_number = 0;  // for the trace
};

asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_transfer_session(
    const ServerAddress& address, const FtpProfile& profile, Timings timings, SessionContext context);

}  // namespace orbisk
