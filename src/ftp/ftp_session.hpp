#pragma once
// Opening FTP and FTPS (explicit, or implicit from the first byte) sessions:
// the FTP client's Connection (ftp_client.hpp) is the TransferSession, and
// does what publishing asks of a server in the client's terms.
//
//   enter_status_folder   CWD "/", sent in front of the next command
//   enter_folder          CWD
//   store                 PASV (EPSV over IPv6), STOR
//   probe                 SIZE of each name, sent together (213 present,
//                         550 absent, anything else unknown)
//   probe_and_store       the SIZEs with the store's PASV
//   change                DELE, RNFR/RNTO, as one pipelined group
//   keep_alive            NOOP
//   close                 QUIT

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::ftp {

enum class Security {
  plain,
  explicit_tls,  // AUTH TLS after the welcome
  implicit_tls,  // TLS from the first byte
};

struct Destination {
  std::string address;      // "host:port" or "[v6]:port", as Connection::connect takes it
  std::string server_name;  // what the server's certificate must name
  Security security = Security::plain;
};

struct Login {
  std::string user;
  std::string password;
};

// Connects, secures (as `destination` says) and logs in. What fails says at
// which stage (OpenFailure), with the client's text. `trace` (none: off)
// records the session's whole dialogue, the password masked.
asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    Destination destination, Login login, Timings timings, Resolve resolve, ServerQuirks quirks,
    SessionTrace trace = {});

class Connection;
// A session over a connection already open (and logged in): the connection
// itself, for callers that hold a TransferSession.
std::unique_ptr<TransferSession> session_over(Connection connection);

}  // namespace orbisk::ftp
