#pragma once
// What SFTP logins take from the user's own SSH set-up: the folder holding
// known_hosts and the key files, and where the user's SSH agent listens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "common/expected.hpp"

namespace orbisk::platform {

// The user's OpenSSH folder, as the system's ssh and sftp commands use it:
//  - Linux: $HOME/.ssh (the account's home from the password database when
//    HOME is not set);
//  - Windows: %USERPROFILE%\.ssh, where Windows's OpenSSH client keeps them.
// Empty when no such place can be named.
std::filesystem::path user_ssh_folder();

// Where the user's SSH agent listens:
//  - Linux: $SSH_AUTH_SOCK, the agent of the desktop session; empty when
//    there is none;
//  - Windows: the named pipe of Windows's OpenSSH agent service,
//    \\.\pipe\openssh-ssh-agent.
std::string ssh_agent_address();

// A connection to the user's SSH agent at `address` (ssh_agent_address()),
// spoken to with blocking calls: an agent may never answer (Windows's pipe
// has no time limit of its own), so every call is made off the runtime's
// threads with a time limit (BlockingWork). Closed when destroyed.
class AgentConnection {
 public:
  static Expected<AgentConnection, std::error_code> open(const std::string& address);
  AgentConnection(AgentConnection&& other) noexcept;
  AgentConnection& operator=(AgentConnection&&) = delete;
  ~AgentConnection();

  Expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Exactly `bytes.size()` bytes; an agent that closes first is an error.
  Expected<void, std::error_code> read_exact(std::span<std::uint8_t> bytes);

 private:
  explicit AgentConnection(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the socket or the pipe's handle; -1 when moved from
};

}  // namespace orbisk::platform
