#pragma once
// What publishing needs from a server, whatever the protocol: a session that
// stores a stream under a name, tells which names exist, renames and removes
// in groups, keeps alive and says goodbye. The capture publication, the
// status pictures and the server connection use only this; FTP/FTPS
// (src/ftp/) and SFTP (src/sftp/) implement it.
//
// Every failure is a value holding the exact text the journal shows inside
// its parentheses. No operation throws across a coroutine boundary, and
// every wait has a time limit from Timings.
//
// Operations may be cancelled (a worker stopping): the operation ends at
// once and nothing it started keeps running. The session is not lost for it
// unless it can no longer tell where the dialogue stands; recover() then
// reads what the server still owes, so that a stopping worker can still say
// goodbye on the same session. Until then, any other operation gives the
// session up.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orbisk {

struct TransferError {
  std::string text;
};

using TransferResult = Expected<void, TransferError>;

// Where a store's bytes come from, a piece at a time, so that a file of any
// size goes out with bounded memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece; empty once every byte has been given. A piece stays
  // valid until the next call. An error ends the store with that error, and
  // the server is not left with what it got as if it were the whole file.
  virtual asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() = 0;
};

// Bytes already in memory, given in one piece.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  asio::awaitable<Expected<std::span<const std::uint8_t>, TransferError>> next_piece() override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// What the server says of a remote name: there, not there, or it cannot tell
// (the request is unknown to it, or refused for a reason of its own).
enum class Presence { present, absent, unknown };

// One change to the current folder, sent in a group with others.
struct FolderChange {
  enum class Kind { remove, rename };
  Kind kind = Kind::remove;
  std::string name;      // removed, or renamed
  std::string new_name;  // rename only
};

// What became of a change: done; refused (the name is not there, or may not
// be touched); the new name refused (taken, or not allowed); or not known
// (the dialogue fell out of step or the session went away before its
// answer: it may or may not have been carried out).
enum class ChangeOutcome { done, refused, new_name_refused, unknown };

// What one server has shown it does not handle, kept from one session to
// the next of the same worker.
struct ServerQuirks {
  // FTP: it dropped commands sent together; every command waits for the
  // answer to the one before it.
  bool one_command_at_a_time = false;
};

class TransferSession {
 public:
  virtual ~TransferSession() = default;

  // The folder "Status.gif" lives in: FTP's root, SFTP's login folder. Its
  // outcome decides nothing (a refusal leaves the current folder), so it may
  // go out with the next request.
  virtual void enter_status_folder() = 0;
  // The profile's remote_folder, relative to the login folder.
  virtual asio::awaitable<TransferResult> enter_folder(std::string folder) = 0;

  // Stores every byte of `bytes` under `name` in the current folder,
  // replacing a file of that name where the server allows it. `bytes` must
  // stay alive until the operation has ended, and is not touched afterwards.
  virtual asio::awaitable<TransferResult> store(std::string name, ByteSource& bytes) = 0;
  // One presence per name, in order, learnt together.
  virtual asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe(std::vector<std::string> names) = 0;
  // probe(names) and store(name, bytes) in one, so that the probe costs no
  // wait of its own; the presences once the store has succeeded, the
  // store's error otherwise.
  virtual asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe_and_store(
      std::vector<std::string> names, std::string name, ByteSource& bytes) = 0;
  // The changes in order, sent together where the protocol allows it; one
  // outcome per change. An error only when the session is lost.
  virtual asio::awaitable<Expected<std::vector<ChangeOutcome>, TransferError>> change(
      std::vector<FolderChange> changes) = 0;

  // A request that only shows the session is alive (FTP NOOP).
  virtual asio::awaitable<TransferResult> keep_alive() = 0;
  // Says goodbye (FTP QUIT, an SSH disconnect); lost afterwards.
  virtual asio::awaitable<TransferResult> close() = 0;

  // After a cancelled operation: reads what the server still owes, each
  // part by `deadline`. True when the dialogue is back in step; otherwise
  // the session is lost.
  virtual asio::awaitable<bool> recover(std::chrono::steady_clock::time_point deadline) = 0;
  // True once the session is known dead: the server went away, a time
  // limit expired, the dialogue can no longer be followed. Refusals do not
  // count.
  virtual bool is_lost() const = 0;
  // What this session found out about its server (see ServerQuirks).
  virtual ServerQuirks quirks() const = 0;
};

// Why a session could not be opened, and the client's words for it. The
// journal has one line per stage (see server_connection.hpp).
struct OpenFailure {
  enum class Stage {
    reach,     // the name, the connection, the server's greeting
    secure,    // TLS (FTPS), or the SSH transport
    host_key,  // SFTP: the server's key is not the one recorded for it
    login,     // the user name and its password or key
  };
  Stage stage = Stage::reach;
  std::string text;
};

}  // namespace orbisk
