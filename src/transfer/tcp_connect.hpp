#pragma once
// Reaching a server: its name looked up away from the runtime's threads
// (name_lookup.hpp), then each of its addresses tried in turn, each attempt
// within the connection's time limit. FTP's control connection and SFTP's
// SSH connection open alike.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/blocking_work.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/transfer.hpp"

namespace orbisk {

// "host:port", an IPv6 address in brackets ("[::1]:22"): how a failure or a
// trace names a server.
std::string address_text(std::string_view host, std::uint16_t port);

// An IPv6 address as an address line writes it ("[::1]"), without its
// brackets; any other host as it is.
std::string without_brackets(std::string host);

// `resolve`, or when the caller gave none, the system's lookup on a thread
// of `own` (made here), which must outlive every lookup made through it.
Resolve resolve_or_own(Resolve resolve, std::optional<BlockingWork>& own, std::chrono::milliseconds limit);

// Connects `socket` to the first address of `host` that answers, each
// attempt within `limit`, with Nagle's delay off (a publication is a
// handful of small exchanges, each of which would wait for the
// acknowledgement of the one before). Failures: "Invalid address: {shown}"
// when the name has no address, "Connection error: ..." when the lookup
// timed out or the last address refused.
asio::awaitable<TransferResult> connect_tcp(asio::ip::tcp::socket& socket, const std::string& host,
                                            std::uint16_t port, std::string_view shown, const Resolve& resolve,
                                            std::chrono::milliseconds limit);

}  // namespace orbisk
