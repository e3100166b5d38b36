#pragma once
// A store as named states, each step of its dialogue one transition, so a
// trace (ORBISK_TRACE) shows how far a store got and where it ended:
//
//   idle -> passive requested     PASV (or EPSV) sent, alone or behind a probe
//        -> data connecting       the passive port known, the data connection opening
//        -> sending STOR          connected: only now does STOR go out
//        -> awaiting go-ahead     125/150, a refusal, or (from a few servers) nothing
//        -> sending               the bytes go out while the control connection is watched
//        -> closing data connection  the final reply came before the data connection ended
//        -> awaiting completion   every byte out, the final reply due within one reply limit
//        -> done | failed         (any state may end in failed)
//
// A cancelled store (a worker stopping) must still close its data
// connection and see its sending coroutine end before returning, since that
// coroutine reads the caller's bytes: cancellation ends the wait at hand,
// and each state checks for it instead of being thrown out. The caller
// therefore runs these with throw_if_cancelled(false).

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control_connection.hpp"
#include "ftp/ftp_error.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::ftp {

enum class StoreState {
  idle,
  passive_requested,
  data_connecting,
  sending_stor,
  awaiting_go_ahead,
  sending,
  closing_data,
  awaiting_completion,
  done,
  failed,
};

// The state as a trace names it ("awaiting go-ahead").
std::string_view state_name(StoreState state);

// PASV (or EPSV), then the store of `source` under `name`.
asio::awaitable<Result> store_file(ControlConnection& control, std::string name, ByteSource& source);

// The SIZE of each of `probed` sent together with the store's PASV (or
// EPSV), then the store; `presence` is told what the SIZE replies said.
asio::awaitable<Result> probe_and_store_file(ControlConnection& control, std::vector<std::string> probed,
                                             std::string name, ByteSource& source, std::vector<Presence>& presence);

}  // namespace orbisk::ftp
