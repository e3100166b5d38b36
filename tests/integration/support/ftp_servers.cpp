#include "integration/support/ftp_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace orbisk::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* vsftpd_binary = "/usr/sbin/vsftpd";
constexpr const char* python_binary = "/usr/bin/python3";  // Debian's, with pyftpdlib
constexpr const char* vsftpd_account = "orbisk-ftp";
constexpr const char* vsftpd_pam_service = "orbisk-ftp-test";
constexpr const char* vsftpd_password_file = "/etc/orbisk-ftp-test/password";
constexpr const char* setup_hint = "run scripts/install-deps --test as root (scripts/ftp-test-servers-setup)";

Expected<fs::path, std::string> make_scratch(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  // Servers drop privileges: their account must be able to walk in.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return fs::path(pattern);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return unexpected("cannot write " + path.string());
  return {};
}

// Starts `argv` in a process group of its own (so a stop reaches everything
// it forks), stdin from /dev/null, stdout and stderr appended to `output`.
Expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return unexpected(argv[0] + ": " + std::strerror(error));
  return pid;
}

// Waits for `pid` up to `limit`; true when it has ended (and is reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = Clock::now() + limit;
  int local = 0;
  for (;;) {
    const pid_t r = waitpid(pid, status ? status : &local, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The processes descended from `root`, read from /proc (vsftpd forks a
// session per connection, and each session makes itself a session leader,
// so it leaves the process group it was born in).
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parent_of.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Ends the server started as `pid`: its process group (TERM, then KILL),
// and every process it forked, by PID, as a crash would (open connections
// drop). Reaps the server itself.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  const auto sessions = descendants_of(pid);
  kill(-pid, SIGTERM);
  for (pid_t session : sessions) kill(session, SIGKILL);
  if (!reap_within(pid, 3s)) {
    kill(-pid, SIGKILL);
    reap_within(pid, 3s);
  }
}

// Runs a short command to its end (bounded), for the openssl tool.
Expected<void, std::string> run(const std::vector<std::string>& argv, const fs::path& log) {
  auto pid = spawn(argv, log);
  if (!pid) return unexpected(pid.error());
  int status = 0;
  if (!reap_within(*pid, 30s, &status)) {
    end_group(*pid);
    return unexpected(argv[0] + " did not finish in 30 s");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return unexpected(argv[0] + " " + argv[1] + " failed: " + read_file(log));
  }
  return {};
}

bool port_is_free(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// A port the kernel hands out as free right now.
Expected<std::uint16_t, std::string> any_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) return unexpected(std::string("bind: ") + std::strerror(errno));
  return ntohs(address.sin_port);
}

// A run of `count` free ports below the kernel's ephemeral range, so other
// servers' passive ranges and outgoing connections rarely meet it.
Expected<std::uint16_t, std::string> free_port_range(std::uint16_t count) {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> base(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto low = static_cast<std::uint16_t>(base(pick));
    bool all_free = true;
    for (std::uint16_t p = low; p < low + count && all_free; ++p) all_free = port_is_free(p);
    if (all_free) return low;
  }
  return unexpected(std::string("no free passive port range"));
}

// True once something on 127.0.0.1:port sends a line starting with "220".
bool answers_welcome(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ready = false;
  const int c = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (c == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      std::string received;
      const auto deadline = Clock::now() + limit;
      while (received.size() < 3 && Clock::now() < deadline) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 50) != 1) continue;
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      ready = received.rfind("220", 0) == 0;
    }
  }
  close(fd);
  return ready;
}

// One key pair signed by `ca` (or self-signed as a CA when `ca` is null).
Expected<TestCa::KeyPair, std::string> make_certificate(const fs::path& folder, const std::string& name,
                                                         const std::string& subject, const std::string& extensions,
                                                         const TestCa::KeyPair* ca) {
  const fs::path log = folder / "openssl.log";
  TestCa::KeyPair pair{folder / (name + ".pem"), folder / (name + ".key")};
  const fs::path request = folder / (name + ".csr");
  const fs::path extension_file = folder / (name + ".ext");
  if (auto w = write_file(extension_file, extensions); !w) return unexpected(w.error());
  if (auto r = run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", pair.key.string(), "-out", request.string(), "-subj", subject},
                   log);
      !r) {
    return unexpected(r.error());
  }
  std::vector<std::string> sign{"/usr/bin/openssl", "x509", "-req", "-in", request.string(), "-out",
                                pair.certificate.string(), "-days", "3", "-extfile", extension_file.string()};
  if (ca != nullptr) {
    sign.insert(sign.end(), {"-CA", ca->certificate.string(), "-CAkey", ca->key.string(), "-CAcreateserial"});
  } else {
    sign.insert(sign.end(), {"-signkey", pair.key.string()});
  }
  if (auto r = run(sign, log); !r) return unexpected(r.error());
  return pair;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// ---- TestCa ----------------------------------------------------------------

Expected<std::shared_ptr<const TestCa>, std::string> TestCa::create() {
  auto folder = make_scratch("orbisk-test-ca-");
  if (!folder) return unexpected(folder.error());
  std::shared_ptr<TestCa> ca(new TestCa());
  ca->folder_ = *folder;

  const std::string ca_extensions =
      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier=hash\n";
  const std::string server_extensions =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "authorityKeyIdentifier=keyid\n";

  auto run_ca = make_certificate(*folder, "ca", "/CN=Orbisk test CA", ca_extensions, nullptr);
  if (!run_ca) return unexpected(run_ca.error());
  auto untrusted_ca = make_certificate(*folder, "untrusted-ca", "/CN=Untrusted test CA", ca_extensions, nullptr);
  if (!untrusted_ca) return unexpected(untrusted_ca.error());
  auto trusted = make_certificate(*folder, "localhost", "/CN=localhost",
                                  server_extensions + "subjectAltName=DNS:localhost,IP:127.0.0.1\n", &*run_ca);
  if (!trusted) return unexpected(trusted.error());
  auto other_ca = make_certificate(*folder, "localhost-untrusted", "/CN=localhost",
                                   server_extensions + "subjectAltName=DNS:localhost,IP:127.0.0.1\n", &*untrusted_ca);
  if (!other_ca) return unexpected(other_ca.error());
  auto other_host = make_certificate(*folder, "other-host", "/CN=other.invalid",
                                     server_extensions + "subjectAltName=DNS:other.invalid\n", &*run_ca);
  if (!other_host) return unexpected(other_host.error());

  ca->ca_file_ = run_ca->certificate;
  ca->trusted_ = *trusted;
  ca->other_ca_ = *other_ca;
  ca->other_host_ = *other_host;
  // Readable by servers that drop privileges (the keys are throwaway).
  for (const auto& entry : fs::directory_iterator(*folder)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  }
  return std::shared_ptr<const TestCa>(std::move(ca));
}

TestCa::~TestCa() { remove_quietly(folder_); }

const TestCa::KeyPair& TestCa::server(ServerCertificate kind) const {
  switch (kind) {
    case ServerCertificate::other_ca:
      return other_ca_;
    case ServerCertificate::other_host:
      return other_host_;
    case ServerCertificate::trusted:
      break;
  }
  return trusted_;
}

// ---- ScopedTrustStore ------------------------------------------------------

ScopedTrustStore::ScopedTrustStore(const fs::path& ca_file)
    : old_file_(environment("SSL_CERT_FILE")), old_dir_(environment("SSL_CERT_DIR")) {
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // The CA's own folder holds no hashed certificate links: nothing is found there.
  setenv("SSL_CERT_DIR", ca_file.parent_path().c_str(), 1);
}

ScopedTrustStore::~ScopedTrustStore() {
  restore_environment("SSL_CERT_FILE", old_file_);
  restore_environment("SSL_CERT_DIR", old_dir_);
}

// ---- FtpTestServer ---------------------------------------------------------

std::string FtpTestServer::unavailable_reason(FtpServerKind kind) {
  if (kind == FtpServerKind::pyftpdlib) {
    if (access(python_binary, X_OK) != 0) return "pyftpdlib tests need /usr/bin/python3 (" + std::string(setup_hint) + ")";
    // Where Debian's python3-pyftpdlib and python3-openssl put the modules
    // (cheaper than starting Python to import them before every test).
    for (const char* module : {"/usr/lib/python3/dist-packages/pyftpdlib", "/usr/lib/python3/dist-packages/OpenSSL"}) {
      if (!fs::is_directory(module)) {
        return "pyftpdlib tests need python3-pyftpdlib and python3-openssl (" + std::string(setup_hint) + ")";
      }
    }
    return {};
  }
  if (geteuid() != 0) return "vsftpd tests need root (vsftpd logs in local accounts)";
  if (access(vsftpd_binary, X_OK) != 0) return "vsftpd is not installed (" + std::string(setup_hint) + ")";
  if (getpwnam(vsftpd_account) == nullptr || access(vsftpd_password_file, R_OK) != 0 ||
      access((std::string("/etc/pam.d/") + vsftpd_pam_service).c_str(), R_OK) != 0) {
    return "the vsftpd test account is missing (" + std::string(setup_hint) + ")";
  }
  return {};
}

FtpTestServer::FtpTestServer(FtpServerOptions options) : options_(std::move(options)) {}

FtpTestServer::~FtpTestServer() {
  stop();
  remove_quietly(scratch_);
}

Expected<std::unique_ptr<FtpTestServer>, std::string> FtpTestServer::start(FtpServerOptions options) {
  if (auto reason = unavailable_reason(options.kind); !reason.empty()) return unexpected(reason);
  std::unique_ptr<FtpTestServer> server(new FtpTestServer(std::move(options)));
  if (auto prepared = server->prepare(); !prepared) return unexpected(prepared.error());
  if (auto launched = server->launch(); !launched) return unexpected(launched.error());
  return server;
}

std::string FtpTestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

fs::path FtpTestServer::ca_file() const {
  return options_.security == FtpSecurity::explicit_tls && options_.ca ? options_.ca->ca_file() : fs::path();
}

std::string FtpTestServer::output() const { return read_file(scratch_ / "output.log"); }

Expected<void, std::string> FtpTestServer::prepare() {
  auto scratch = make_scratch(options_.kind == FtpServerKind::vsftpd ? "orbisk-vsftpd-" : "orbisk-pyftpdlib-");
  if (!scratch) return unexpected(scratch.error());
  scratch_ = *scratch;
  root_ = scratch_ / "root";
  fs::create_directories(root_);

  if (options_.security == FtpSecurity::explicit_tls && !options_.ca) {
    auto ca = TestCa::create();
    if (!ca) return unexpected(ca.error());
    options_.ca = *ca;
  }
  auto port = any_free_port();
  if (!port) return unexpected(port.error());
  port_ = *port;
  constexpr std::uint16_t passive_count = 16;
  auto passive = free_port_range(passive_count);
  if (!passive) return unexpected(passive.error());
  passive_low_ = *passive;
  passive_high_ = static_cast<std::uint16_t>(*passive + passive_count - 1);

  if (options_.kind == FtpServerKind::pyftpdlib) {
    user_ = "orbisk";
    password_ = "pyftpdlib-test-password";
    return {};
  }
  user_ = vsftpd_account;
  password_ = read_file(vsftpd_password_file);
  while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) password_.pop_back();
  // The session runs as the account: it must own the root to write there.
  const passwd* account = getpwnam(vsftpd_account);
  if (account == nullptr || chown(root_.c_str(), account->pw_uid, account->pw_gid) != 0) {
    return unexpected("cannot give the FTP root to " + std::string(vsftpd_account));
  }
  fs::create_directories(scratch_ / "empty");  // secure_chroot_dir: root-owned, empty
  return write_vsftpd_config();
}

Expected<void, std::string> FtpTestServer::write_vsftpd_config() const {
  std::ostringstream config;
  config << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
         << "background=NO\nseccomp_sandbox=NO\n"
         << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
         << "pam_service_name=" << vsftpd_pam_service << "\n"
         << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
         << "local_root=" << root_.string() << "\n"
         << "secure_chroot_dir=" << (scratch_ / "empty").string() << "\n"
         << "pasv_enable=YES\npasv_min_port=" << passive_low_ << "\npasv_max_port=" << passive_high_ << "\n"
         << "connect_from_port_20=NO\nport_enable=NO\n"
         << "delay_failed_login=0\ndelay_successful_login=0\n"
         << "xferlog_enable=NO\nvsftpd_log_file=" << (scratch_ / "vsftpd.log").string() << "\n"
         << "max_clients=50\nmax_per_ip=50\n";
  if (options_.refuse_store) config << "cmds_denied=STOR\n";
  if (options_.security == FtpSecurity::explicit_tls) {
    const auto& pair = options_.ca->server(options_.certificate);
    config << "ssl_enable=YES\nrsa_cert_file=" << pair.certificate.string() << "\n"
           << "rsa_private_key_file=" << pair.key.string() << "\n"
           << "ssl_ciphers=HIGH\nrequire_ssl_reuse=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
           << "ssl_request_cert=NO\nallow_anon_ssl=NO\n";
  }
  return write_file(scratch_ / "vsftpd.conf", config.str());
}

Expected<void, std::string> FtpTestServer::launch() {
  std::vector<std::string> argv;
  if (options_.kind == FtpServerKind::vsftpd) {
    argv = {vsftpd_binary, (scratch_ / "vsftpd.conf").string()};
  } else {
    argv = {python_binary,
            "-I",
            (fs::path(ORBISK_SOURCE_DIR) / "tests/integration/support/ftp_pyftpdlib_server.py").string(),
            "--port",
            std::to_string(port_),
            "--root",
            root_.string(),
            "--user",
            user_,
            "--password",
            password_,
            "--passive-low",
            std::to_string(passive_low_),
            "--passive-high",
            std::to_string(passive_high_)};
    if (options_.security == FtpSecurity::explicit_tls) {
      const auto& pair = options_.ca->server(options_.certificate);
      argv.insert(argv.end(), {"--cert", pair.certificate.string(), "--key", pair.key.string()});
    }
    if (options_.refuse_store) argv.push_back("--refuse-store");
  }
  auto pid = spawn(argv, scratch_ / "output.log");
  if (!pid) return unexpected(pid.error());
  pid_ = *pid;

  const auto deadline = Clock::now() + options_.ready_limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return unexpected("the FTP server ended at start: " + output());
    }
    if (answers_welcome(port_, 500ms)) return {};
    std::this_thread::sleep_for(20ms);
  }
  stop();
  return unexpected("the FTP server did not answer within the start limit: " + output());
}

void FtpTestServer::stop() {
  end_group(pid_);
  pid_ = -1;
}

Expected<void, std::string> FtpTestServer::restart() {
  stop();
  // Same port: both servers listen with SO_REUSEADDR, so the connections the
  // stop left in TIME_WAIT do not keep it busy.
  return launch();
}

}  // namespace orbisk::test
