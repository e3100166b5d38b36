#pragma once
// Finding a server's addresses from its name, away from the runtime's
// threads.
//
// getaddrinfo cannot be interrupted, and a name server that never answers
// can keep it waiting far beyond any limit of ours. Asio's own resolver runs
// every lookup of the process on one private thread, which the runtime joins
// when it ends: one such lookup would hold every other profile's lookups,
// and the program's exit. Here each lookup runs through a BlockingWork with
// the connection's time limit: a lookup past its limit is abandoned (its
// thread left to finish, within the process's limit on such threads), and
// only its own connection attempt fails.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "transfer/blocking_work.hpp"

namespace orbisk {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// A blocking lookup, as the system makes it; tests put another in its place.
using LookUp = std::function<Expected<Endpoints, std::error_code>(const std::string& host, std::uint16_t port)>;
LookUp system_look_up();

// What the FTP client awaits when it connects: the addresses, or the
// lookup's error (timed_out when it did not answer in time).
using Resolve = std::function<asio::awaitable<Expected<Endpoints, std::error_code>>(std::string host,
                                                                                    std::uint16_t port)>;

// `look_up` on `work`'s thread, within `limit`. `work` must outlive every
// resolution made through the result.
Resolve resolve_through(BlockingWork& work, LookUp look_up, std::chrono::milliseconds limit);

}  // namespace orbisk
