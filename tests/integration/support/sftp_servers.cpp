/*
 * Runs real SSH servers and an ssh-agent as child processes for the SFTP tests, each with a
 * scratch folder of its own. SftpTestServer::start checks the machine, then prepare() makes keys,
 * picks a port and writes the configuration, and launch() spawns the command line left in argv_
 * and waits for the SSH banner. The prepare step for the chosen server fills user_, password_,
 * argv_ and logs_, which the later steps and the tests rely on. restart() repeats only the launch,
 * so port, keys and files stay the same. Both classes end their processes before they delete their
 * folder.
 */
#include "integration/support/sftp_servers.hpp"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "integration/support/ftp_server_launch.hpp"
#include "integration/support/loopback_ports.hpp"
#include "integration/support/server_process.hpp"
#include "integration/support/text_file.hpp"

namespace orbisk::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Unpacked by scripts/fetch-ftp-servers; each package name is a link to the
// folder of the version it unpacked.
const fs::path unpacked_servers = "/var/cache/orbisk/ftp-servers";
// Built at start-up from unpacked_servers, in the order of declaration, so they must stay below
// it. The sshd path has to be absolute, because sshd executes itself again for its connections and
// refuses to run from a relative one.
const fs::path sshd_binary = unpacked_servers / "openssh-server/usr/sbin/sshd";
const fs::path sftp_server_binary = unpacked_servers / "openssh-sftp-server/usr/lib/openssh/sftp-server";
const fs::path proftpd_binary = unpacked_servers / "proftpd-core/usr/sbin/proftpd";
const fs::path proftpd_module_folder = unpacked_servers / "proftpd-mod-crypto/usr/lib/proftpd";
constexpr const char* ssh_keygen_binary = "/usr/bin/ssh-keygen";
constexpr const char* ssh_agent_binary = "/usr/bin/ssh-agent";
constexpr const char* ssh_add_binary = "/usr/bin/ssh-add";
constexpr const char* openssl_binary = "/usr/bin/openssl";
// sshd's privilege separation: a user of this name, and the folder its
// unprivileged child is chrooted into (a tmpfs path, gone after a reboot).
constexpr const char* sshd_privilege_user = "sshd";
constexpr const char* sshd_privilege_folder = "/run/sshd";
// The PAM service of the FTP tests' local account (pam_unix only).
constexpr const char* ftp_test_pam_service = "orbisk-ftp-test";
constexpr const char* setup_hint = "run scripts/install-deps --test as root (scripts/ftp-test-servers-setup)";

// Command output ends in a newline that must not get into a known_hosts line or a password file
// entry. Text without a line end comes back whole.
std::string first_line(std::string text) {
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Gives the message for the first file that cannot be read, or an empty string when all of them
// can, which is also how unavailable_reason reports success.
std::string missing_file(const std::vector<fs::path>& files, const char* server) {
  for (const auto& file : files) {
    if (access(file.c_str(), R_OK) != 0) {
      return std::string(server) + " is not unpacked: no " + file.string() + " (" + setup_hint + ")";
    }
  }
  return {};
}

}  // namespace

std::string_view to_string(SftpServerKind kind) {
  switch (kind) {
    case SftpServerKind::openssh:
      return "openssh";
    case SftpServerKind::proftpd:
      return "proftpd";
  }
  return "unknown";
}

std::vector<SftpServerKind> all_sftp_server_kinds() { return {SftpServerKind::openssh, SftpServerKind::proftpd}; }

// The tool's output goes to a file beside the key and is read back from there, so the key's folder
// must be writable.
Expected<std::string, std::string> ssh_keygen_fingerprint_line(const fs::path& public_key_file) {
  const fs::path out = public_key_file.string() + ".fingerprint";
  if (auto r = run_to_end({ssh_keygen_binary, "-l", "-f", public_key_file.string()}, out); !r) {
    return unexpected(r.error());
  }
  return first_line(read_file_text(out));
}

Expected<void, std::string> make_ssh_key(const fs::path& private_key, const std::string& passphrase) {
  // ssh-keygen asks before it overwrites a key, and no one is there to reply, so an old pair is
  // removed first. A failed removal is not reported here.
  std::error_code ignored;
  fs::remove(private_key, ignored);
  fs::remove(private_key.string() + ".pub", ignored);
  return run_to_end({ssh_keygen_binary, "-q", "-t", "ed25519", "-N", passphrase, "-C", "orbisk-test",
                     "-f", private_key.string()},
                    private_key.string() + ".log");
}

// ---- SftpTestServer --------------------------------------------------------

std::string SftpTestServer::unavailable_reason(SftpServerKind kind, bool external_sftp_server) {
  // An empty result means that the server can run. The checks go from what every kind needs to
  // what the chosen kind needs, and the first failure is the one reported. Root is also what lets
  // the prepare steps give the root folder to another account.
  if (geteuid() != 0) return "SFTP tests need root (the servers run sessions as a local account)";
  for (const char* tool : {ssh_keygen_binary, ssh_agent_binary, ssh_add_binary, openssl_binary}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is missing (" + setup_hint + ")";
  }
  // The account and password the FTP tests' servers use (vsftpd's is the
  // local account itself).
  if (auto account = server_account(FtpServerKind::vsftpd); !account) {
    return account.error() + " (" + setup_hint + ")";
  }
  if (external_sftp_server) {
    // Turning this pair down here keeps it from reaching prepare(), since start() goes no further
    // once there is a reason.
    if (kind != SftpServerKind::openssh) return "an external sftp-server is OpenSSH's only";
    if (auto missing = missing_file({sftp_server_binary}, "OpenSSH's sftp-server"); !missing.empty()) return missing;
  }
  switch (kind) {
    case SftpServerKind::openssh:
      if (getpwnam(sshd_privilege_user) == nullptr) {
        return std::string("sshd's privilege separation user ") + sshd_privilege_user + " is missing (" + setup_hint +
               ")";
      }
      return missing_file({sshd_binary}, "sshd");
    case SftpServerKind::proftpd:
      // Both modules are asked for whatever the login method, although only the
      // keyboard-interactive configuration loads mod_sftp_pam.
      return missing_file({proftpd_binary, proftpd_module_folder / "mod_sftp.so", proftpd_module_folder / "mod_sftp_pam.so"},
                          "ProFTPD's mod_sftp");
  }
  // Reached only by a value outside the enumeration; an empty string here would pass for
  // "available".
  return "unknown server kind";
}

SftpTestServer::SftpTestServer(SftpServerOptions options) : options_(options) {}

SftpTestServer::~SftpTestServer() {
  // The processes go first, as they still write logs into the scratch folder. This also runs for a
  // server whose prepare() or launch() failed, so the folder may not have been made yet.
  stop();
  std::error_code ignored;
  if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
}

// From the moment the object exists, each failed return destroys it and with it the scratch
// folder. What the server wrote is therefore copied into the error text by launch() and cannot be
// looked up on disk afterwards.
Expected<std::unique_ptr<SftpTestServer>, std::string> SftpTestServer::start(SftpServerOptions options) {
  if (auto reason = unavailable_reason(options.kind, options.external_sftp_server); !reason.empty()) {
    return unexpected(reason);
  }
  std::unique_ptr<SftpTestServer> server(new SftpTestServer(options));
  if (auto prepared = server->prepare(); !prepared) return unexpected(prepared.error());
  if (auto launched = server->launch(); !launched) return unexpected(launched.error());
  return server;
}

std::string SftpTestServer::host_public_key() const { return first_line(read_file_text(host_public_key_file_)); }

std::string SftpTestServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_public_key();
}

// For OpenSSH logs_ stays empty, because output.log holds its whole log; the ProFTPD steps list
// their separate log files there.
std::string SftpTestServer::output() const { return server_output(scratch_ / "output.log", logs_); }

// Everything the kinds have in common comes first, since the steps called at the end write these
// paths and the port into their configuration. scratch_ is stored as soon as the folder exists, so
// that the destructor removes it if a later step fails.
Expected<void, std::string> SftpTestServer::prepare() {
  auto scratch = make_server_scratch("orbisk-sftp-" + std::string(to_string(options_.kind)) + "-");
  if (!scratch) return unexpected(scratch.error());
  scratch_ = *scratch;
  root_ = scratch_ / "root";
  fs::create_directories(root_);
  host_key_ = scratch_ / "host_ed25519";
  host_public_key_file_ = scratch_ / "host_ed25519.pub";
  client_key_ = scratch_ / "client" / "id_ed25519";
  fs::create_directories(client_key_.parent_path());
  if (auto made = make_ssh_key(host_key_); !made) return made;
  if (auto made = make_ssh_key(client_key_); !made) return made;

  // The port is free again once this returns and is bound only in launch(), so little should
  // happen in between.
  auto port = any_free_port();
  if (!port) return unexpected(port.error());
  port_ = *port;
  return options_.kind == SftpServerKind::openssh ? prepare_openssh() : prepare_proftpd();
}

// sshd in the foreground with a configuration of its own. The local account
// logs in by its shadow password (no PAM) or the run's client key, and gets
// internal-sftp only, started in the root folder (-d) rather than its home,
// so that every server of the run has a folder of its own.
Expected<void, std::string> SftpTestServer::prepare_openssh() {
  // In this mode password_ is not set: the configuration below turns passwords off and lets root
  // in by key only.
  if (options_.external_sftp_server) {
    // Root's shell can start sftp-server; the root folder is root's already.
    user_ = "root";
  } else {
    auto account = server_account(FtpServerKind::vsftpd);
    if (!account) return unexpected(account.error());
    user_ = account->user;
    password_ = account->password;
    // The folder was made by root, but the session runs as the account and has to create files in
    // it.
    if (chown(root_.c_str(), *account->session_uid, *account->session_gid) != 0) {
      return unexpected("cannot give the SFTP root to the session account: " + std::string(std::strerror(errno)));
    }
  }
  // A folder, not a file: it holds one key file per user name, and sshd replaces %u in
  // AuthorizedKeysFile with the name logging in. For root it reads authorized_keys/root.
  const fs::path authorized = scratch_ / "authorized_keys";
  fs::create_directories(authorized);
  if (auto w = write_text_file(authorized / user_, read_file_text(client_key_.string() + ".pub")); !w) return w;

  // -l INFO: each open and close in sshd's log, for the tests to read.
  const std::string sftp_program = options_.external_sftp_server ? sftp_server_binary.string() : "internal-sftp";
  std::string sftp_command = sftp_program + " -l INFO -d " + root_.string();
  // -P names requests that the SFTP server must refuse, so a client has to manage without this
  // rename extension.
  if (!options_.posix_rename) sftp_command += " -P posix-rename";
  std::ostringstream config;
  // StrictModes would reject the key file, because its path leads through a temporary folder that
  // everyone can write to. MaxStartups and MaxAuthTries leave room for tests that open many
  // connections or offer several keys. AllowUsers shuts out every other account of the machine.
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
         << "HostKey " << host_key_.string() << "\n"
         << "PidFile " << (scratch_ / "sshd.pid").string() << "\n"
         << "UsePAM no\nStrictModes no\nLogLevel VERBOSE\n"
         << "AuthorizedKeysFile " << (authorized / "%u").string() << "\n"
         << "KbdInteractiveAuthentication no\n"
         << (options_.external_sftp_server ? "PasswordAuthentication no\nPermitRootLogin prohibit-password\n"
                                           : "PasswordAuthentication yes\nPermitRootLogin no\n")
         << "LoginGraceTime 30\nMaxStartups 50\nMaxAuthTries 10\n"
         << "AllowUsers " << user_ << "\n";
  // With an interval of 1, sshd asks a silent client for a reply every second and gives up only
  // after about 1000 unanswered requests. The client therefore sees the requests without being cut
  // off soon. At 0 the lines are left out and sshd sends none.
  if (options_.client_alive_interval_seconds > 0) {
    config << "ClientAliveInterval " << options_.client_alive_interval_seconds << "\nClientAliveCountMax 1000\n";
  }
  if (options_.external_sftp_server) {
    // Started as the subsystem, through root's shell.
    config << "Subsystem sftp " << sftp_command << "\nDisableForwarding yes\nPermitTTY no\n";
  } else {
    // A Match block runs to the end of the file, so it has to be written last. ForceCommand
    // replaces whatever the client asks to run, which is how the log level and start folder in
    // sftp_command take effect here.
    config << "Subsystem sftp internal-sftp\n"
           << "Match User " << user_ << "\n  ForceCommand " << sftp_command << "\n";
  }
  const fs::path file = scratch_ / "sshd_config";
  if (auto w = write_text_file(file, config.str()); !w) return w;
  // Its privilege separation folder: root's, not writable by others. /run is
  // a tmpfs, so after a reboot it is made again here.
  if (mkdir(sshd_privilege_folder, 0755) != 0 && errno != EEXIST) {
    return unexpected(std::string("cannot make ") + sshd_privilege_folder + ": " + std::strerror(errno));
  }
  // Test mode reads the configuration and keys and exits, so a mistake is reported by itself and
  // not as a failed start. It must follow the mkdir, because sshd also insists on its privilege
  // separation folder here.
  if (auto checked = run_to_end({sshd_binary.string(), "-t", "-f", file.string()}, scratch_ / "sshd-check.log");
      !checked) {
    return unexpected(checked.error());
  }
  // -D: no daemon; -e: its log on stderr, into output.log.
  argv_ = {sshd_binary.string(), "-D", "-e", "-f", file.string()};
  return {};
}

// ProFTPD standalone with mod_sftp only (no FTP), one virtual user from an
// AuthUserFile (SHA-512 crypt), chrooted into the root, its sessions run as
// the local account. Its key file takes RFC 4716 public keys.
Expected<void, std::string> SftpTestServer::prepare_proftpd() {
  if (options_.keyboard_interactive_only) return prepare_proftpd_keyboard_interactive();
  // This account is a virtual user: its name and password exist only in the file written below,
  // while its uid and gid are those the session runs under.
  auto account = server_account(FtpServerKind::proftpd);
  if (!account) return unexpected(account.error());
  user_ = account->user;
  password_ = account->password;
  if (chown(root_.c_str(), *account->session_uid, *account->session_gid) != 0) {
    return unexpected("cannot give the SFTP root to the session account: " + std::string(std::strerror(errno)));
  }
  const fs::path hash_file = scratch_ / "password-hash.txt";
  // -6 selects the SHA-512 crypt form with a random salt. The hash contains no colon, so it fits
  // into a field of the password file.
  if (auto r = run_to_end({openssl_binary, "passwd", "-6", password_}, hash_file); !r) return r;
  const std::string hash = first_line(read_file_text(hash_file));
  const fs::path users = scratch_ / "proftpd.passwd";
  std::ostringstream user;
  // The seven passwd fields, with an empty comment field between the two colons:
  // name:hash:uid:gid::root:shell. The home is the root folder, and "DefaultRoot ~" below makes it
  // the session's chroot. The nologin shell is accepted because RequireValidShell is off.
  user << user_ << ':' << hash << ':' << *account->session_uid << ':' << *account->session_gid
       << "::" << root_.string() << ":/usr/sbin/nologin\n";
  if (auto w = write_text_file(users, user.str()); !w) return w;
  // ProFTPD refuses an AuthUserFile that everyone can read, so the mode is narrowed before the
  // server starts.
  fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path user_keys = scratch_ / "authorized_keys.rfc4716";
  if (auto r = run_to_end({ssh_keygen_binary, "-e", "-f", client_key_.string() + ".pub"}, user_keys); !r) return r;

  const fs::path system_log = scratch_ / "proftpd-system.log";
  const fs::path sftp_log = scratch_ / "proftpd-sftp.log";
  const fs::path extended_log = scratch_ / "proftpd-extended.log";
  std::ostringstream config;
  // ModulePath and LoadModule must come before the SFTP directives, which are unknown until the
  // module is loaded. The nobody user is the daemon's own identity, not the session's. PID file
  // and scoreboard lie in the scratch folder so that servers running side by side do not share
  // them. Reverse DNS and the delay engine are off because both can slow a login down.
  config << "ServerType standalone\nServerName \"Orbisk test ProFTPD SFTP\"\n"
         << "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nPort " << port_ << "\n"
         << "User nobody\nGroup nogroup\nMaxInstances 50\n"
         << "PidFile " << (scratch_ / "proftpd.pid").string() << "\n"
         << "ScoreboardFile " << (scratch_ / "proftpd.scoreboard").string() << "\n"
         << "UseReverseDNS off\nWtmpLog off\nDelayEngine off\n"
         << "<IfModule mod_ctrls.c>\nControlsEngine off\n</IfModule>\n"
         << "AuthOrder mod_auth_file.c\nAuthUserFile " << users.string() << "\n"
         << "RequireValidShell off\nDefaultRoot ~\nAllowOverwrite on\nUmask 022\n"
         << "TransferLog none\nSystemLog " << system_log.string() << "\n"
         << "ExtendedLog " << extended_log.string() << " ALL\n"
         << "ModulePath " << proftpd_module_folder.string() << "\nLoadModule mod_sftp.c\n"
         << "SFTPEngine on\nSFTPLog " << sftp_log.string() << "\n"
         << "SFTPHostKey " << host_key_.string() << "\n"
         << "SFTPAuthMethods publickey password\n"
         << "SFTPAuthorizedUserKeys file:" << user_keys.string() << "\n";
  // The minus sign takes this one extension out of the default set and leaves the others on.
  if (!options_.posix_rename) config << "SFTPExtensions -posixRename\n";
  const fs::path file = scratch_ / "proftpd.conf";
  if (auto w = write_text_file(file, config.str()); !w) return w;
  // -n keeps ProFTPD in the foreground, so the process spawned stays the one to watch, signal and
  // end.
  argv_ = {proftpd_binary.string(), "-n", "-c", file.string()};
  logs_ = {system_log, sftp_log, extended_log};
  return {};
}

// The local account, logged in through PAM by keyboard-interactive only,
// chrooted into the root.
Expected<void, std::string> SftpTestServer::prepare_proftpd_keyboard_interactive() {
  // PAM checks passwords of real accounts, so the local account is used and not ProFTPD's virtual
  // user.
  auto account = server_account(FtpServerKind::vsftpd);
  if (!account) return unexpected(account.error());
  user_ = account->user;
  password_ = account->password;
  if (chown(root_.c_str(), *account->session_uid, *account->session_gid) != 0) {
    return unexpected("cannot give the SFTP root to the session account: " + std::string(std::strerror(errno)));
  }
  const fs::path system_log = scratch_ / "proftpd-system.log";
  const fs::path sftp_log = scratch_ / "proftpd-sftp.log";
  std::ostringstream config;
  // Unlike the virtual user's setup, DefaultRoot names the folder outright, because the local
  // account's home is somewhere else. mod_sftp_pam comes after mod_sftp, which it extends. With
  // keyboard-interactive as the sole method, a client offering a password or a key is turned down
  // and has to answer prompts.
  config << "ServerType standalone\nServerName \"Orbisk test ProFTPD SFTP\"\n"
         << "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nPort " << port_ << "\n"
         << "User nobody\nGroup nogroup\nMaxInstances 50\n"
         << "PidFile " << (scratch_ / "proftpd.pid").string() << "\n"
         << "ScoreboardFile " << (scratch_ / "proftpd.scoreboard").string() << "\n"
         << "UseReverseDNS off\nWtmpLog off\nDelayEngine off\n"
         << "<IfModule mod_ctrls.c>\nControlsEngine off\n</IfModule>\n"
         << "AuthOrder mod_auth_unix.c\nRequireValidShell off\n"
         << "DefaultRoot " << root_.string() << "\nAllowOverwrite on\nUmask 022\n"
         << "TransferLog none\nSystemLog " << system_log.string() << "\n"
         << "ModulePath " << proftpd_module_folder.string() << "\nLoadModule mod_sftp.c\nLoadModule mod_sftp_pam.c\n"
         << "SFTPEngine on\nSFTPLog " << sftp_log.string() << "\n"
         << "SFTPHostKey " << host_key_.string() << "\n"
         << "SFTPAuthMethods keyboard-interactive\nSFTPPAMServiceName " << ftp_test_pam_service << "\n";
  const fs::path file = scratch_ / "proftpd.conf";
  if (auto w = write_text_file(file, config.str()); !w) return w;
  argv_ = {proftpd_binary.string(), "-n", "-c", file.string()};
  logs_ = {system_log, sftp_log};
  return {};
}

Expected<void, std::string> SftpTestServer::launch() {
  // An SSH server sends its "SSH-" line unasked, so the probe need not speak the protocol. Each
  // probe is a real connection, dropped after those bytes, so the server's log may show it before
  // the test's own. process_ is set only on success; after a failure start_server_process has
  // already dealt with the process.
  auto process = start_server_process(
      argv_, {}, scratch_ / "output.log", options_.ready_limit, [this] { return answers_with(port_, "SSH-", 500ms); },
      "SFTP server", [this] { return output(); });
  if (!process) return unexpected(process.error());
  process_ = *process;
  return {};
}

// SIGSTOP cannot be caught, and the kernel keeps the sockets open, so a client meets silence and
// not a closed connection. thaw() lets the server carry on.
void SftpTestServer::freeze() { signal_process_tree(process_, SIGSTOP); }

std::size_t SftpTestServer::signal_sftp_servers(int signal) {
  // Finds only separate sftp-server processes, which exist when external_sftp_server is set;
  // internal-sftp runs inside sshd and gives 0.
  const auto found = descendants_named(process_, sftp_server_binary.filename().string());
  for (const auto& process : found) {
    signal_process(process, signal);
    // Each process is remembered once for stop(), since a stopped one can outlive the sshd that
    // started it and drop out of its tree. SIGSTOP and then SIGCONT to one process return 1 each,
    // and the list still holds one entry.
    if (std::find(signalled_sftp_servers_.begin(), signalled_sftp_servers_.end(), process) ==
        signalled_sftp_servers_.end()) {
      signalled_sftp_servers_.push_back(process);
    }
  }
  return found.size();
}
void SftpTestServer::thaw() { signal_process_tree(process_, SIGCONT); }

void SftpTestServer::stop() {
  thaw();  // a frozen process would not act on the TERM
  end_process_tree(process_);
  // Cleared so that a later call, such as the destructor's after a test's own stop(), does not
  // name the ended process again.
  process_ = {};
  // KILL ends a stopped process too; each is checked to be the very process
  // signalled (its start time), so a reused number is left alone.
  for (const auto& orphan : signalled_sftp_servers_) signal_process(orphan, SIGKILL);
  // After a restart the list must hold only processes of the new run.
  signalled_sftp_servers_.clear();
}

// Port, keys, configuration and the files in the root are kept, so a client can reconnect with the
// same known_hosts line. If the launch fails, process_ stays empty.
Expected<void, std::string> SftpTestServer::restart() {
  stop();
  return launch();
}

// ---- SshAgent --------------------------------------------------------------

Expected<std::unique_ptr<SshAgent>, std::string> SshAgent::start() {
  auto scratch = make_server_scratch("orbisk-ssh-agent-");
  if (!scratch) return unexpected(scratch.error());
  std::unique_ptr<SshAgent> agent(new SshAgent());
  agent->scratch_ = *scratch;
  // A Unix socket's path is limited to about 100 bytes, so the name and the scratch prefix should
  // stay short.
  agent->socket_ = *scratch / "agent.socket";
  // -D: in the foreground, so its PID is the one spawned.
  auto process = spawn_process({ssh_agent_binary, "-D", "-a", agent->socket_.string()}, {}, *scratch / "agent.log");
  if (!process) return unexpected(process.error());
  agent->process_ = *process;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    struct stat info {};
    // The socket appearing is taken as the sign that the agent is ready; checking its type keeps
    // another kind of file from counting.
    if (stat(agent->socket_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return agent;
    std::this_thread::sleep_for(10ms);
  }
  return unexpected("ssh-agent did not make its socket: " + read_file_text(*scratch / "agent.log"));
}

SshAgent::~SshAgent() {
  // The agent is ended before its folder, which holds its socket and log, is removed.
  end_process_tree(process_);
  std::error_code ignored;
  if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
}

Expected<void, std::string> SshAgent::add(const fs::path& key) const {
  // env sets SSH_AUTH_SOCK for this one command, so the test's own environment stays unchanged and
  // several agents can run at once. ssh-add ignores a private key that others can read, so the
  // file needs a mode such as 0600.
  return run_to_end({"/usr/bin/env", "SSH_AUTH_SOCK=" + socket_.string(), ssh_add_binary, "-q", key.string()},
                    scratch_ / "ssh-add.log");
}

}  // namespace orbisk::test
