#pragma once
// FTP (RFC 959) and explicit FTPS (RFC 4217) client: one control connection,
// operations awaited one at a time, and the TransferSession publishing uses.
// Every failure is a value holding the exact
// text the journal shows inside its parentheses:
//   "Connection error: {system text}"   socket / connect / timeout failures
//                                        ("Connection timed out" for an expired
//                                        limit, "Invalid argument" for a name
//                                        holding a byte below 0x20, refused
//                                        before anything is sent)
//   "Secure error: {OpenSSL text}"       TLS failures, with the certificate
//                                        check's reason when that failed
//   "Invalid response: [{code}] {text}"  a reply other than the accepted ones
//   "Response contains an invalid syntax" an unreadable reply, PASV tuple or
//                                        EPSV port
//   "Invalid address: {address}"         an address that cannot be resolved or parsed
// No operation ever throws across the coroutine boundary, and every wait has
// a time limit from Timings, so a silent server cannot hang a worker.
//
// Operations run in the caller's coroutine, on its executor, which must be
// the same strand (or a context run by one thread) for the connection's
// whole life: a store's data connection sends and drains beside the
// dialogue there. A profile worker runs on a strand of its own.
//
// Operations may be cancelled (raced with a stop signal through Asio's
// cancellation slots): the operation then ends at once with an error and
// nothing it started keeps running. A store abandoned that way resets its
// data connection. The control connection is not lost for it unless a
// command was being written: the replies the server still owes are counted,
// and recover() reads them, so that a stopping worker can still say goodbye
// on the same connection.
//
// Deliberate departures from a bare RFC 959 client:
//   - data connections go to the control connection's peer address with the
//     port of the PASV reply; the address in the reply is never followed;
//   - on an IPv6 control connection EPSV (RFC 2428) takes PASV's place
//     everywhere, as some servers give no usable port to PASV there; a
//     server that does not know EPSV (500, 501, 502) gets PASV from then on;
//   - "TYPE I" follows every successful login, so JPEG and GIF files are not
//     altered by servers whose default type is ASCII; its reply decides
//     nothing, so it goes out together with the next command;
//   - commands whose replies do not decide what is sent next go out together
//     as pipelined groups (ftp_command_group.hpp): PBSZ with PROT, RNFR with
//     RNTO, a probe's SIZE commands with the PASV (or EPSV) of the store
//     that follows;
//   - each connect attempt, each reply and each data-connection stall has a
//     time limit (Timings::connect_limit, reply_limit, data_idle_limit).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "ftp/ftp_error.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::ftp {

struct ControlConnection;

class Connection final : public TransferSession {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection() override;  // drops the connection without QUIT

  // Resolves "host:port" through `resolve` (none: the system's lookup on a
  // thread of its own, within connect_limit), tries each address in turn
  // (connect_limit each), then reads the welcome (120 may precede 220).
  // Sets TCP_NODELAY.
  //
  // `trace` (none: off) is told every command sent (a password as "****"),
  // every reply read, each data connection's opening and close, and each
  // change of state of the dialogue and of a store.
  static asio::awaitable<Expected<Connection, Error>> connect(std::string address, Timings timings,
                                                              Resolve resolve = {}, SessionTrace trace = {});

  // Implicit FTPS: the same with TLS from the first byte (checked against
  // `server_name` as secure() does) before the welcome, then PBSZ 0 and
  // PROT P. What failed says whether TLS did.
  static asio::awaitable<Expected<Connection, OpeningFailure>> connect_tls(std::string address,
                                                                          std::string server_name, Timings timings,
                                                                          Resolve resolve = {},
                                                                          SessionTrace trace = {});

  // AUTH TLS (234 or 334), handshake verifying `server_name` against the
  // system trust store (SNI sent; an IP literal is checked as an IP), then
  // PBSZ 0 and PROT P (200). Data connections are protected from then on.
  asio::awaitable<Result> secure(std::string server_name);

  // USER (230, or 331 then PASS 230, sent only once USER is answered), then
  // TYPE I (refusal accepted), held back to go out with the next command.
  asio::awaitable<Result> login(std::string user, std::string password);

  // A server that dropped commands sent together on an earlier connection
  // (ServerQuirks): never send a command ahead of the previous reply.
  void send_one_command_at_a_time();
  bool is_secure() const;

  // ---- TransferSession ----

  // CWD "/", whose outcome decides nothing: held back and sent in front of
  // the next command, so it costs no round trip of its own.
  void enter_status_folder() override;
  asio::awaitable<Result> enter_folder(std::string folder) override;  // CWD, 250
  // PASV or EPSV (data connection to the control peer's address, at the
  // reply's port; see above for which one is sent), STOR,
  // all bytes, close (close_notify under TLS), then 226 or 250 (125 or 150,
  // or neither, may come first). Under TLS the data connection's handshake
  // runs after STOR and resumes the control connection's session. The bytes
  // are taken from `source` as they go out; the source is not touched once
  // the operation has ended.
  asio::awaitable<Result> store(std::string name, ByteSource& source) override;
  // SIZE of every name, sent together and answered in order, so the whole
  // probe costs about one round trip. One presence per name, in order: 213
  // present, 550 absent, anything else unknown.
  asio::awaitable<Expected<std::vector<Presence>, Error>> probe(std::vector<std::string> names) override;
  // The probe and a store in one: the SIZE commands go out together with the
  // store's PASV (or EPSV), so the probe costs no round trip of its own. The
  // presences once the store has succeeded; the store's error otherwise.
  asio::awaitable<Expected<std::vector<Presence>, Error>> probe_and_store(std::vector<std::string> names,
                                                                         std::string name,
                                                                         ByteSource& source) override;
  // DELE, RNFR/RNTO, as one pipelined group (ftp_command_group.hpp).
  asio::awaitable<Expected<std::vector<ChangeOutcome>, Error>> change(std::vector<FolderChange> changes) override;
  asio::awaitable<Result> keep_alive() override;  // NOOP, 200
  asio::awaitable<Result> close() override;       // QUIT, 221; the connection is closed afterwards

  // After a cancelled operation: reads the replies it still owed, each by
  // `deadline`. True when the dialogue is back in step; otherwise (a reply
  // late, a 421, nothing to read) the connection is lost. Until then, any
  // other operation gives the connection up: it would take those replies
  // for its own.
  asio::awaitable<bool> recover(std::chrono::steady_clock::time_point deadline) override;
  // True once the control connection is known dead: end of stream, a reset,
  // a 421 reply, or an expired time limit. Refused commands do not count.
  bool is_lost() const override;
  // One command at a time, once a group's replies fell out of step on this
  // connection or an earlier one (see ftp_command_group.hpp).
  ServerQuirks quirks() const override;

  // ---- single commands, with the server's refusal as the error ----

  // The store of bytes already in memory, which must stay alive until the
  // operation has ended.
  asio::awaitable<Result> store(std::string name, std::span<const std::uint8_t> bytes);
  asio::awaitable<Result> remove(std::string name);                  // DELE, 250
  asio::awaitable<Result> rename(std::string from, std::string to);  // RNFR 350, RNTO 250

 private:
  explicit Connection(std::unique_ptr<ControlConnection> control);
  static asio::awaitable<Expected<Connection, OpeningFailure>> open(std::string address, Timings timings,
                                                                   Resolve resolve,
                                                                   std::optional<std::string> tls_name,
                                                                   SessionTrace trace);
  asio::awaitable<Result> run(asio::awaitable<Result> body);
  asio::awaitable<Result> run_store(asio::awaitable<Result> body);
  std::unique_ptr<ControlConnection> control_;
};

}  // namespace orbisk::ftp
