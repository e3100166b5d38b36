#pragma once
// What SFTP logins take from the user's own SSH set-up: the folder holding
// known_hosts and the key files, and where the user's SSH agent listens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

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
//    \\.\pipe\openssh-ssh-agent (libssh2 also looks for a running Pageant
//    before it).
std::string ssh_agent_address();

// libssh2 speaks to an agent on a Unix socket with blocking calls, through
// the session's own send and receive functions. Before each of them this
// waits until the socket is ready (for reading, or for writing), at most
// `limit`: false when it is not, and the call is not made. Windows's agent
// is a named pipe that libssh2 drives itself, so nothing there comes here.
bool wait_for_agent_socket(std::intptr_t socket, bool for_reading, std::chrono::milliseconds limit);

}  // namespace orbisk::platform
