#pragma once
// Who logs in to an SFTP server, and with what.

#include <filesystem>
#include <string>

namespace orbisk::sftp {

struct Login {
  std::string user;      // the profile's user
  // The profile's password. Not empty: password authentication, then keyboard-interactive
  // answered with it. Empty: the user's SSH agent, then the user's key files
  // without a passphrase (a key with one is used through the agent).
  std::string password;
  // Where known_hosts and the key files (id_ed25519, id_ecdsa, id_rsa) are:
  // the user's own OpenSSH folder (platform::user_ssh_folder()); tests point
  // it at a scratch folder.
  std::filesystem::path ssh_folder;
  // Where the user's SSH agent listens (platform::ssh_agent_address()):
  // SSH_AUTH_SOCK on Linux, empty for none; the Windows OpenSSH agent's pipe
  // on Windows.
  std::string agent_socket;
};

}  // namespace orbisk::sftp
