#pragma once
// Opening an FTP session's control connection: connect, TLS (from the first
// byte, or after AUTH TLS), the welcome, data protection, the login.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "ftp/control_connection.hpp"
#include "ftp/ftp_error.hpp"
#include "transfer/name_lookup.hpp"

namespace orbisk::ftp {

// Connects `control` to "host:port" (each address tried in turn), and reads
// the welcome; with `tls_name`, TLS from the first byte (checked against it)
// before the welcome, then PBSZ 0 and PROT P.
asio::awaitable<Expected<void, OpeningFailure>> open_control(ControlConnection& control, std::string address,
                                                            const Resolve& resolve,
                                                            std::optional<std::string> tls_name);

// AUTH TLS (234 or 334), the handshake against `server_name`, then PBSZ 0
// and PROT P. Nothing when the connection is secure already.
asio::awaitable<Result> secure_control(ControlConnection& control, std::string server_name);

// USER (230, or 331 then PASS 230), then TYPE I held back for the next command.
asio::awaitable<Result> log_in(ControlConnection& control, std::string user, std::string password);

}  // namespace orbisk::ftp
