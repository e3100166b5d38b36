#pragma once
// Real SFTP servers on loopback for the integration tests and the benchmarks.
//
// Each SftpTestServer is one server process started by the test itself:
//   - OpenSSH's sshd (unpacked by scripts/fetch-ftp-servers), its SFTP
//     server the built-in internal-sftp, logging in the local account that
//     scripts/ftp-test-servers-setup makes, by its password or a key (or
//     OpenSSH's sftp-server as a process of its own, see
//     SftpServerOptions::external_sftp_server);
//   - ProFTPD with mod_sftp (the same unpacked ProFTPD as the FTP tests), a
//     second implementation of SSH and SFTP, with a virtual user of its own.
// Either listens on 127.0.0.1 at a port chosen at run time, with a host key
// (ed25519) made for the run and a scratch folder of its own:
//   <scratch>/root      the folder the session starts in (its login folder);
//                       the test inspects uploaded files here, on disk
//   <scratch>/...       configuration, keys, the server's own logs
// A client key pair made for the run (ed25519, no passphrase) is authorised
// for the test user; tests copy it into an ssh folder of their own, or hand
// it to an ssh-agent (SshAgent below).
//
// Lifetime: start() returns once the server sends its SSH banner, or fails
// after `ready_limit`. stop() ends it by its PID (its process group and every
// process it forked, checked by start time, so open sessions drop as on a
// crash); restart() starts it again on the same port with the same keys and
// root. The destructor stops a running server and removes the scratch folder.
//
// Requirements: root (both servers log sessions in as a local account), the
// unpacked servers, the account orbisk-ftp, and for sshd the system user
// `sshd` (its privilege separation): scripts/install-deps --test sets all of
// them up. Call unavailable_reason() first and GTEST_SKIP with its text when
// it is not empty.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "integration/support/test_process.hpp"

namespace orbisk::test {

enum class SftpServerKind { openssh, proftpd };

// "openssh", "proftpd": usable in test names.
std::string_view to_string(SftpServerKind kind);
std::vector<SftpServerKind> all_sftp_server_kinds();

struct SftpServerOptions {
  SftpServerKind kind = SftpServerKind::openssh;
  // False: the server neither offers nor carries out the posix-rename@openssh.com
  // extension (sshd: internal-sftp -P posix-rename; ProFTPD: SFTPExtensions
  // -posixRename), so a plain SFTP rename onto an existing name is refused.
  bool posix_rename = true;
  // ProFTPD only: the password is taken through keyboard-interactive alone
  // (PAM, through mod_sftp_pam and the PAM service the FTP tests use), as on
  // hosts that turn "password" authentication off; the user is then the
  // local account, as for sshd. (sshd would need a PAM service named sshd
  // of its own on the machine.)
  bool keyboard_interactive_only = false;
  // sshd only: its SFTP server is OpenSSH's sftp-server as a process of its
  // own (unpacked from openssh-sftp-server), which signal_sftp_servers()
  // can stop while sshd itself goes on answering, instead of internal-sftp
  // inside sshd's session process. sshd starts it through the account's
  // shell, so the session account is then root (whose shell is a real one),
  // logged in by the run's client key only; the root folder is its.
  bool external_sftp_server = false;
  // sshd only: ClientAliveInterval, sshd's own keep-alive every so many
  // seconds (0: none).
  int client_alive_interval_seconds = 0;
  // Bound on start() and restart(): the server must send its banner by then.
  std::chrono::milliseconds ready_limit{10'000};
};

class SftpTestServer {
 public:
  // Empty when servers of this kind can run here; otherwise why not.
  static std::string unavailable_reason(SftpServerKind kind, bool external_sftp_server = false);

  static Expected<std::unique_ptr<SftpTestServer>, std::string> start(SftpServerOptions options);

  ~SftpTestServer();
  SftpTestServer(const SftpTestServer&) = delete;
  SftpTestServer& operator=(const SftpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Where the session starts, on disk.
  const std::filesystem::path& root() const { return root_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The host's public key in OpenSSH's one-line form ("ssh-ed25519 AAAA... comment"),
  // and the file holding it (for ssh-keygen -lf).
  std::string host_public_key() const;
  const std::filesystem::path& host_public_key_file() const { return host_public_key_file_; }
  // The known_hosts line that names this server: "[127.0.0.1]:{port} ssh-ed25519 AAAA...".
  std::string known_hosts_line() const;
  // The authorised client key pair (OpenSSH format, no passphrase); the
  // public half is beside it with ".pub".
  const std::filesystem::path& client_key() const { return client_key_; }
  const SftpServerOptions& options() const { return options_; }

  bool is_running() const { return process_.pid > 0; }
  // Freezes the server and its sessions (SIGSTOP), connections left open,
  // or wakes them again: a server that stops answering.
  void freeze();
  void thaw();
  // With external_sftp_server: sends `signal` to the sftp-server process of
  // every open session (SIGSTOP: a file side that hangs while SSH still
  // answers); how many were signalled. Every one signalled is ended with the
  // server: once its session has gone it is no longer below sshd, and a
  // stopped one would never end by itself.
  std::size_t signal_sftp_servers(int signal);
  void stop();
  Expected<void, std::string> restart();

  // The server's output and its own logs, to explain a failure.
  std::string output() const;

 private:
  explicit SftpTestServer(SftpServerOptions options);
  Expected<void, std::string> prepare();
  Expected<void, std::string> prepare_openssh();
  Expected<void, std::string> prepare_proftpd();
  Expected<void, std::string> prepare_proftpd_keyboard_interactive();
  Expected<void, std::string> launch();

  SftpServerOptions options_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
  std::filesystem::path host_key_;
  std::filesystem::path host_public_key_file_;
  std::filesystem::path client_key_;
  std::uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  std::vector<std::string> argv_;
  std::vector<std::filesystem::path> logs_;
  ProcessIdentity process_;
  std::vector<ProcessIdentity> signalled_sftp_servers_;
};

// An ssh-agent of the test's own, listening on a socket in a scratch folder,
// holding the keys given to add(). Stopped by its PID when destroyed.
class SshAgent {
 public:
  static Expected<std::unique_ptr<SshAgent>, std::string> start();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  // What SSH_AUTH_SOCK would hold.
  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add of a key file without a passphrase.
  Expected<void, std::string> add(const std::filesystem::path& key) const;

 private:
  SshAgent() = default;
  std::filesystem::path scratch_;
  std::filesystem::path socket_;
  ProcessIdentity process_;
};

// ssh-keygen's own words for a public key file: "256 SHA256:... comment (ED25519)".
Expected<std::string, std::string> ssh_keygen_fingerprint_line(const std::filesystem::path& public_key_file);

// A new ed25519 key pair at `private_key` (and ".pub"); with a passphrase
// when `passphrase` is not empty.
Expected<void, std::string> make_ssh_key(const std::filesystem::path& private_key, const std::string& passphrase = {});

}  // namespace orbisk::test
