#pragma once
// Logging a user in on an SSH session whose host key has been checked.
//
// With a password: "password" authentication, then "keyboard-interactive"
// with every hidden prompt answered by the password, as the server offers
// them. Without: each identity of the user's SSH agent, then the key files
// id_ed25519, id_ecdsa and id_rsa of the ssh folder that need no
// passphrase, in that order. The key files are read off the runtime's
// threads (BlockingWork) and wiped from memory once used. The agent is
// spoken to off them too (see ssh_agent.hpp), each exchange within
// reply_limit: an agent that does not answer is given up, the key files are
// tried, and a failed login says the agent did not answer.
//
// No password, key or passphrase reaches a text or a trace: what is said is
// which method was tried and how it went.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/expected.hpp"
#include "sftp/login.hpp"
#include "sftp/ssh_link.hpp"
#include "transfer/blocking_work.hpp"

namespace orbisk::sftp {

// How the user got in ("password", "publickey from the agent", ...), or
// why not ("the server refused: password; ...").
asio::awaitable<Expected<std::string, std::string>> log_in(SshLink& link, const Login& login, BlockingWork& files,
                                                           std::chrono::milliseconds file_limit);

// A small file's bytes, read on `files`' thread within `limit`: known_hosts,
// a key file. A missing file is an empty text, not an error; a file above
// 1 MiB is not one of those and counts as unreadable.
asio::awaitable<Expected<std::string, std::error_code>> read_small_file(BlockingWork& files,
                                                                        std::filesystem::path file,
                                                                        std::chrono::milliseconds limit);

}  // namespace orbisk::sftp
