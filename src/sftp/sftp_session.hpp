#pragma once
// Publishing over SFTP (SSH File Transfer Protocol, version 3): the
// TransferSession of src/transfer/transfer.hpp on one SSH connection.
//
// libssh2 (OpenSSL back end) carries the SSH side: key exchange, the host
// key, the login (agent included), the channel. The SFTP requests are
// framed here (sftp_protocol.hpp) and written on the channel, because
// libssh2 1.10's own SFTP calls wait for each answer before the next
// request (only its file writes overlap): thirty presence checks would be
// thirty round trips. Here every request that does not depend on another's
// answer goes out together, and SFTP's request ids tell the answers apart:
//   - a probe: one LSTAT per name, in one round;
//   - a store: OPEN (with the probe's LSTATs, for probe_and_store), then
//     WRITEs of 32 KiB with up to 128 in flight (twice the window OpenSSH's
//     server grants a channel, which paces the transfer), the CLOSE right
//     behind the last one;
//     memory stays bounded whatever the size (pieces are taken from the
//     ByteSource only as the window opens);
//   - a change group: every REMOVE and rename in one round, in the order
//     given (servers carry out requests in the order they arrive, and
//     OpenSSH's and ProFTPD's answer them in that order too).
//
// Renames: with the server's posix-rename@openssh.com extension, a rename
// replaces an existing file (rename(2)); without it, SFTP's RENAME refuses
// an existing new name, and the change says so (new_name_refused), as an
// FTP server that will not rename over a file: the caller removes the old
// file first, in the same group.
//
// Outcomes of a change: STATUS OK is done; "no such file" is refused (the
// name is not there); any other refusal is new_name_refused, since SFTP
// cannot tell whether the old name or the new one was refused, and
// "refused" must only be said of a name that did not move.
//
// Folders: the session keeps its current folder as a path relative to the
// login folder (or absolute, when remote_folder starts with '/'), and joins
// names to it; enter_folder checks that the folder is there (STAT).
//
// Time limits: connecting, connect_limit per address; the SSH handshake and
// each login step, reply_limit; each request's answer, reply_limit from its
// sending; a store, data_idle_limit without a WRITE acknowledged (bytes that
// move do not count: SSH keep-alives go on while a stuck SFTP server
// answers nothing). An expired limit loses the session.
//
// A cancelled operation (a worker stopping) ends at once. The requests it
// had not begun to send are dropped; what it had sent is owed, and an open
// file's CLOSE is queued: recover() sends what is left and reads every
// answer still owed (their ids make this exact), so the session can still
// publish the off-air picture and say goodbye.
//
// Passwords, keys and passphrases never reach a text, a trace or the
// journal; the trace (when given) records each request and answer by name
// and each store's size.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "sftp/login.hpp"
#include "transfer/blocking_work.hpp"
#include "transfer/name_lookup.hpp"
#include "transfer/protocol_trace.hpp"
#include "transfer/timings.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::sftp {

// Connects (names looked up through `resolve`; none: the system's lookup on
// a thread of its own), checks the host key against
// login.ssh_folder/known_hosts, logs in, opens the SFTP channel. Failures by
// stage:
//   reach     "Invalid address: ...", "Connection error: ..." (as FTP), the
//             server's SSH banner missing, the SFTP service refused
//   secure    "Secure error: ..." (the key exchange)
//   host_key  an unknown, changed or revoked key: the text names the key
//             type and its fingerprint as ssh-keygen -l prints it
//             ("ED25519 key SHA256:..."), and says how to accept it
//   login     which methods were refused (no secret in it)
//
// The ssh folder's files (known_hosts, the key files) are read through
// `files`, each within timings.file_limit: a worker passes its own, whose
// threads left in calls that never returned (a home folder on a dead
// network mount) count against the process's budget, and whose next call
// waits behind a stuck one once that budget is spent. None: a BlockingWork
// of this opening's own (a tool or a test opening one session).
asio::awaitable<Expected<std::unique_ptr<TransferSession>, OpenFailure>> open_session(
    std::string host, std::uint16_t port, Login login, Timings timings, Resolve resolve, ProtocolTrace* trace,
    std::size_t profile_number, BlockingWork* files = nullptr);

}  // namespace orbisk::sftp
