// Publication over SFTP against the server's distance: OpenSSH's sshd on
// loopback (internal-sftp, a full set of thirty pictures in its login
// folder) behind a relay that delays each direction by 0, 10, 30 and
// 100 ms (tests/support/relay, byte relay: SSH cannot be read). In the same
// run, at each delay, each the median of 5:
//   - Orbisk one-shot: a process that connects, checks the host key, logs in
//     with a key file, publishes a 60 KiB capture as the product does (the
//     store under a temporary name with the 30 presence checks, the shift
//     as one group, the rename into "image1.jpg") and says goodbye;
//   - sftp -b: OpenSSH's own client, logged in with the same key, running
//     the same publication as a batch (put under the temporary name, rm
//     image30.jpg, the 29 renames from the top down, the final rename), each
//     command waiting for the one before;
//   - curl one-shot: curl's sftp:// (libssh2's own SFTP calls) with the same
//     key: rm and the 29 renames as quote commands, the upload under the
//     temporary name, its rename after the transfer;
//   - Orbisk warm: one publication on a session already open (the worker's
//     usual case), timed inside the process.
// Round trips are counted by the relay (the client's flights, see
// delay_relay.hpp; TCP handshakes are not delayed). Then the throughput of
// a 50 MiB capture through the 30 ms relay, given 50 MB/s: Orbisk's store on
// an open session beside sftp -b's put, each less the time of putting one
// byte the same way, so that both count the transfer alone.
//
// Before those, what decided the design: libssh2 1.10's own SFTP calls
// (libssh2_sftp_lstat, libssh2_sftp_write) beside the same requests framed
// by Orbisk's session, through the 30 ms relay: round trips and time of 30
// presence checks and of a 1 MiB store.
//
// Goals: warm at most 5 round trips plus the transfer; one-shot at 30 ms at
// most 0.3x sftp -b's time; the 50 MiB store at least OpenSSH's throughput.
//
// Needs root (sshd logs in a local account), sftp and curl: run the binary
// as root with no arguments. It starts itself with "--client ..." to be the
// measured one-shot Orbisk process.

#include <arpa/inet.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "integration/support/sftp_servers.hpp"
#include "relay/delay_relay.hpp"
#include "sftp/sftp_session.hpp"
#include "support/bounded_run.hpp"
#include "support/file_contents.hpp"
#include "support/random_bytes.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_limits.hpp"
#include "support/timed_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orbisk::bench::median;
using orbisk::bench::milliseconds_since;
using orbisk::test::random_bytes;
using orbisk::bench::time_process;

constexpr int runs = 5;
constexpr int delays_ms[] = {0, 10, 30, 100};
constexpr const char* temporary = "orbisk-ftp1-upload.tmp";

std::string picture_name(int k) { return "image" + std::to_string(k) + ".jpg"; }

class Bytes final : public orbisk::ByteSource {
 public:
  explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  asio::awaitable<orbisk::Expected<std::span<const std::uint8_t>, orbisk::TransferError>> next_piece() override {
    const std::size_t size = std::min<std::size_t>(256 * 1024, bytes_.size() - at_);
    auto piece = bytes_.subspan(at_, size);
    at_ += size;
    co_return piece;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The publication's requests as the product sends them: the store with the
// presence checks, the shift the presences call for, the final rename.
asio::awaitable<bool> publish(orbisk::TransferSession& session, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> names;
  for (int k = 1; k <= 30; ++k) names.push_back(picture_name(k));
  Bytes source(bytes);
  auto presence = co_await session.probe_and_store(names, temporary, source);
  if (!presence) co_return false;
  int first_free = 0;
  for (int k = 1; k <= 30 && first_free == 0; ++k) {
    if ((*presence)[static_cast<std::size_t>(k - 1)] == orbisk::Presence::absent) first_free = k;
  }
  std::vector<orbisk::FolderChange> shift;
  if (first_free == 0) {
    shift.push_back({orbisk::FolderChange::Kind::remove, picture_name(30), {}});
    first_free = 30;
  }
  for (int k = first_free - 1; k >= 1; --k) {
    shift.push_back({orbisk::FolderChange::Kind::rename, picture_name(k), picture_name(k + 1)});
  }
  if (!shift.empty() && !co_await session.change(shift)) co_return false;
  const std::vector<orbisk::FolderChange> last{{orbisk::FolderChange::Kind::rename, temporary, picture_name(1)}};
  auto renamed = co_await session.change(last);
  co_return renamed && renamed->front() == orbisk::ChangeOutcome::done;
}

orbisk::sftp::Login key_login(const std::string& user, const fs::path& ssh_folder) {
  return orbisk::sftp::Login{user, {}, ssh_folder, {}};
}

// ---- the measured Orbisk process ---------------------------------------------

// --client <port> <user> <ssh folder> <file>
int run_client(char** argv) {
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const std::string user = argv[3];
  const fs::path ssh_folder = argv[4];
  const std::vector<std::uint8_t> bytes = orbisk::test::read_file_bytes(argv[5]);
  int status = 1;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        const auto login = key_login(user, ssh_folder);
        auto session = co_await orbisk::sftp::open_session("127.0.0.1", port, login, orbisk::Timings{}, {}, nullptr, 1);
        if (!session) {
          std::fprintf(stderr, "open: %s\n", session.error().text.c_str());
          co_return;
        }
        if (!co_await publish(**session, bytes)) co_return;
        (void)co_await (*session)->close();
        status = 0;
      },
      orbisk::test::bench_scenario_limit);
  return status;
}

// ---- the bench ---------------------------------------------------------------

struct Figures {
  std::vector<double> ms;
  std::vector<std::size_t> flights;
};

std::vector<std::string> ssh_options(const fs::path& ssh_folder) {
  return {"-i", (ssh_folder / "id_ed25519").string(), "-o", "UserKnownHostsFile=" + (ssh_folder / "known_hosts").string(),
          "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
          "-o", "IdentityAgent=none", "-F", "/dev/null"};
}

// sftp -b: every command waits for the one before; "-" lets a failure pass.
std::vector<std::string> sftp_command(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                                      const fs::path& batch) {
  std::vector<std::string> argv{"/usr/bin/sftp", "-q", "-b", batch.string(), "-P", std::to_string(port)};
  const auto options = ssh_options(ssh_folder);
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(user + "@127.0.0.1");
  return argv;
}

void write_publication_batch(const fs::path& batch, const fs::path& file) {
  std::ofstream out(batch);
  out << "put " << file.string() << " " << temporary << "\n-rm " << picture_name(30) << "\n";
  for (int k = 29; k >= 1; --k) out << "-rename " << picture_name(k) << " " << picture_name(k + 1) << "\n";
  out << "rename " << temporary << " " << picture_name(1) << "\n";
}

std::vector<std::string> curl_command(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                                      const fs::path& file, const std::string& host_key_sha256) {
  std::vector<std::string> curl{"/usr/bin/curl", "-sS", "-u", user + ":", "--key",
                                (ssh_folder / "id_ed25519").string(), "--pubkey",
                                (ssh_folder / "id_ed25519.pub").string(), "--hostpubsha256", host_key_sha256};
  curl.insert(curl.end(), {"-Q", "*rm " + picture_name(30)});
  for (int k = 29; k >= 1; --k) curl.insert(curl.end(), {"-Q", "*rename " + picture_name(k) + " " + picture_name(k + 1)});
  curl.insert(curl.end(), {"-Q", std::string("-rename ") + temporary + " " + picture_name(1)});
  curl.insert(curl.end(), {"-T", file.string(), "sftp://127.0.0.1:" + std::to_string(port) + "/~/" + temporary});
  return curl;
}

Figures measure_process(const std::vector<std::string>& argv, orbisk::test::DelayRelay& relay, const fs::path& log,
                        const std::function<void()>& before = {}) {
  Figures figures;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    relay.reset_counts();
    const double ms = time_process(argv, log, log);
    if (ms < 0) {
      std::fprintf(stderr, "%s failed; see %s\n", argv[0].c_str(), log.c_str());
      std::exit(1);
    }
    figures.ms.push_back(ms);
    figures.flights.push_back(relay.client_flights());
  }
  return figures;
}

// Publications on one open session, each timed alone.
Figures measure_warm(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                     const std::vector<std::uint8_t>& bytes, orbisk::test::DelayRelay& relay) {
  Figures figures;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        const auto login = key_login(user, ssh_folder);
        auto session = co_await orbisk::sftp::open_session("127.0.0.1", port, login, orbisk::Timings{}, {}, nullptr, 1);
        if (!session) co_return;
        for (int i = 0; i < runs; ++i) {
          relay.reset_counts();
          const auto start = Clock::now();
          if (!co_await publish(**session, bytes)) co_return;
          figures.ms.push_back(milliseconds_since(start));
          figures.flights.push_back(relay.client_flights());
        }
        (void)co_await (*session)->close();
      },
      orbisk::test::bench_scenario_limit);
  if (figures.ms.size() != static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "warm publication failed\n");
    std::exit(1);
  }
  return figures;
}

// One store of `bytes` on an open session; its time in ms.
struct StoreTimes {
  double whole_ms = -1;     // the store of `bytes`, its OPEN and CLOSE included
  double one_byte_ms = -1;  // a store of one byte on the same session
  double beyond_one_byte() const { return whole_ms - one_byte_ms; }
};

// A store of `bytes` on an open session, and a store of one byte beside it:
// the difference counts the transfer alone, as sftp -b's put less its
// one-byte put does (OPEN's and CLOSE's round trips are in both).
StoreTimes time_warm_store(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                           const std::vector<std::uint8_t>& bytes) {
  StoreTimes times;
  const std::vector<std::uint8_t> one_byte{'x'};
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        const auto login = key_login(user, ssh_folder);
        auto session = co_await orbisk::sftp::open_session("127.0.0.1", port, login, orbisk::Timings{}, {}, nullptr, 1);
        if (!session) co_return;
        Bytes tiny(one_byte);
        auto start = Clock::now();
        if (co_await (*session)->store("big.jpg", tiny)) times.one_byte_ms = milliseconds_since(start);
        Bytes source(bytes);
        start = Clock::now();
        if (co_await (*session)->store("big.jpg", source)) times.whole_ms = milliseconds_since(start);
        (void)co_await (*session)->close();
      },
      orbisk::test::bench_scenario_limit);
  return times;
}

// ---- libssh2's own SFTP calls ---------------------------------------------------

struct ApiFigures {
  double probe_ms = -1, store_ms = -1;
  std::size_t probe_flights = 0, store_flights = 0;
};

// A blocking libssh2 session with its SFTP subsystem: 30 lstat calls, then
// one libssh2_sftp_write of 1 MiB (which sends several WRITEs ahead).
ApiFigures measure_libssh2_api(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                               orbisk::test::DelayRelay& relay, const std::vector<std::uint8_t>& mebibyte) {
  ApiFigures figures;
  libssh2_init(0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  LIBSSH2_SESSION* session = libssh2_session_init();
  LIBSSH2_SFTP* sftp = nullptr;
  const std::string key = (ssh_folder / "id_ed25519").string();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      libssh2_session_handshake(session, fd) == 0 &&
      libssh2_userauth_publickey_fromfile(session, user.c_str(), nullptr, key.c_str(), "") == 0 &&
      (sftp = libssh2_sftp_init(session)) != nullptr) {
    relay.reset_counts();
    auto start = Clock::now();
    LIBSSH2_SFTP_ATTRIBUTES attributes;
    for (int k = 1; k <= 30; ++k) (void)libssh2_sftp_lstat(sftp, picture_name(k).c_str(), &attributes);
    figures.probe_ms = milliseconds_since(start);
    figures.probe_flights = relay.client_flights();
    relay.reset_counts();
    start = Clock::now();
    LIBSSH2_SFTP_HANDLE* file = libssh2_sftp_open(sftp, temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
    std::size_t written = 0;
    while (file != nullptr && written < mebibyte.size()) {
      const auto n = libssh2_sftp_write(file, reinterpret_cast<const char*>(mebibyte.data()) + written,
                                        mebibyte.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (file != nullptr) libssh2_sftp_close(file);
    figures.store_ms = written == mebibyte.size() ? milliseconds_since(start) : -1;
    figures.store_flights = relay.client_flights();
  }
  if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
  libssh2_session_disconnect(session, "bye");
  libssh2_session_free(session);
  close(fd);
  return figures;
}

ApiFigures measure_orbisk_requests(std::uint16_t port, const std::string& user, const fs::path& ssh_folder,
                                   orbisk::test::DelayRelay& relay, const std::vector<std::uint8_t>& mebibyte) {
  ApiFigures figures;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        const auto login = key_login(user, ssh_folder);
        auto session = co_await orbisk::sftp::open_session("127.0.0.1", port, login, orbisk::Timings{}, {}, nullptr, 1);
        if (!session) co_return;
        std::vector<std::string> names;
        for (int k = 1; k <= 30; ++k) names.push_back(picture_name(k));
        relay.reset_counts();
        auto start = Clock::now();
        if (co_await (*session)->probe(names)) figures.probe_ms = milliseconds_since(start);
        figures.probe_flights = relay.client_flights();
        relay.reset_counts();
        Bytes source(mebibyte);
        start = Clock::now();
        if (co_await (*session)->store(temporary, source)) figures.store_ms = milliseconds_since(start);
        figures.store_flights = relay.client_flights();
        (void)co_await (*session)->close();
      },
      orbisk::test::bench_scenario_limit);
  return figures;
}

std::string cell(const Figures& f) {
  char text[64];
  std::snprintf(text, sizeof text, "%9.1f (%zu)", median(f.ms), median(f.flights));
  return text;
}

int run_bench(const std::string& self) {
  using namespace orbisk::test;
  if (auto reason = SftpTestServer::unavailable_reason(SftpServerKind::openssh); !reason.empty()) {
    std::printf("sftp_latency_bench: skipped: %s\n", reason.c_str());
    return 0;
  }
  for (const char* tool : {"/usr/bin/sftp", "/usr/bin/curl"}) {
    if (access(tool, X_OK) != 0) {
      std::printf("sftp_latency_bench: skipped: %s is not installed\n", tool);
      return 0;
    }
  }
  const orbisk::testing::ScratchDir scratch_dir("orbisk-sftp-bench");
  if (scratch_dir.path().empty()) return 1;
  const fs::path& scratch = scratch_dir.path();
  const fs::path ssh_folder = scratch / "ssh";
  fs::create_directories(ssh_folder);
  const fs::path log = scratch / "clients.log";
  const auto bytes = random_bytes(60 * 1024, 1);
  const fs::path picture = scratch_dir.write("capture.jpg", bytes);

  auto server = SftpTestServer::start({SftpServerKind::openssh});
  if (!server) {
    std::fprintf(stderr, "sshd: %s\n", server.error().c_str());
    return 1;
  }
  const std::string user = (*server)->user();
  fs::copy_file((*server)->client_key(), ssh_folder / "id_ed25519");
  fs::copy_file((*server)->client_key().string() + ".pub", ssh_folder / "id_ed25519.pub");
  auto fingerprint = orbisk::test::ssh_keygen_fingerprint_line((*server)->host_public_key_file());
  if (!fingerprint) return 1;
  const auto from = fingerprint->find("SHA256:") + 7;
  const std::string host_key_sha256 = fingerprint->substr(from, fingerprint->find(' ', from) - from);
  // A full set: every rename of every run finds its file, and every client
  // leaves the set full again. The files belong to the session's account.
  const auto fill_set = [&] {
    for (int k = 1; k <= 30; ++k) {
      const fs::path file = (*server)->root() / picture_name(k);
      if (!fs::exists(file)) fs::copy_file(picture, file);
    }
  };
  fill_set();
  fs::permissions((*server)->root(), fs::perms::all, fs::perm_options::add);
  const fs::path batch = scratch / "publication.batch";
  write_publication_batch(batch, picture);

  {
    DelayRelay relay(DelayRelay::PlainBytes{(*server)->port()}, {std::chrono::milliseconds(30), 0});
    std::ofstream(ssh_folder / "known_hosts") << "[127.0.0.1]:" << relay.port() << " " << (*server)->host_public_key()
                                              << "\n";
    const auto mebibyte = random_bytes(1024 * 1024, 1);
    const ApiFigures api = measure_libssh2_api(relay.port(), user, ssh_folder, relay, mebibyte);
    const ApiFigures ours = measure_orbisk_requests(relay.port(), user, ssh_folder, relay, mebibyte);
    std::printf("SFTP requests through 30 ms each way: libssh2 1.10's own calls beside Orbisk's framing\n");
    std::printf("  30 presence checks: libssh2_sftp_lstat x30 %.0f ms (%zu round trips); Orbisk probe %.0f ms (%zu)\n",
                api.probe_ms, api.probe_flights, ours.probe_ms, ours.probe_flights);
    std::printf("  1 MiB store: libssh2_sftp_open/write/close %.0f ms (%zu round trips); Orbisk store %.0f ms (%zu)\n\n",
                api.store_ms, api.store_flights, ours.store_ms, ours.store_flights);
    std::fflush(stdout);
  }

  std::printf("publication of a 60 KiB capture into a full set over SFTP, OpenSSH's sshd, median of %d\n", runs);
  std::printf("%-8s | %-18s | %-18s | %-18s | %-9s | %-18s | %s\n", "one way", "orbisk one-shot", "sftp -b one-shot",
              "curl one-shot", "ratio", "orbisk warm", "goals");
  std::printf("%-8s | %-18s | %-18s | %-18s | %-9s | %-18s |\n", "", "ms (round trips)", "ms (round trips)",
              "ms (round trips)", "ours/sftp", "ms (round trips)");
  for (const int delay : delays_ms) {
    DelayRelay relay(DelayRelay::PlainBytes{(*server)->port()}, {std::chrono::milliseconds(delay), 0});
    std::ofstream(ssh_folder / "known_hosts") << "[127.0.0.1]:" << relay.port() << " " << (*server)->host_public_key()
                                              << "\n";
    const std::vector<std::string> ours{self, "--client", std::to_string(relay.port()), user, ssh_folder.string(),
                                        picture.string()};
    const Figures orbisk_once = measure_process(ours, relay, log);
    const Figures sftp = measure_process(sftp_command(relay.port(), user, ssh_folder, batch), relay, log);
    const Figures curl =
        measure_process(curl_command(relay.port(), user, ssh_folder, picture, host_key_sha256), relay, log, fill_set);
    fill_set();
    const Figures warm = measure_warm(relay.port(), user, ssh_folder, bytes, relay);
    const double ratio = median(orbisk_once.ms) / median(sftp.ms);
    std::string goals;
    if (delay == 30) goals += ratio <= 0.3 ? "one-shot <= 0.3x sftp: met; " : "one-shot <= 0.3x sftp: NOT met; ";
    goals += median(warm.flights) <= 5 ? "warm <= 5 round trips: met" : "warm <= 5 round trips: NOT met";
    std::printf("%5d ms | %-18s | %-18s | %-18s | %8.3fx | %-18s | %s\n", delay, cell(orbisk_once).c_str(),
                cell(sftp).c_str(), cell(curl).c_str(), ratio, cell(warm).c_str(), goals.c_str());
    if (delay > 0) {
      const double round_trip = 2.0 * delay;
      std::printf("%8s | by time: %5.1f RT  | %5.1f RT           | %5.1f RT           |           | %5.1f RT\n", "",
                  median(orbisk_once.ms) / round_trip, median(sftp.ms) / round_trip, median(curl.ms) / round_trip,
                  median(warm.ms) / round_trip);
    }
    std::fflush(stdout);
  }

  // Throughput: a 50 MiB capture through 30 ms each way at 50 MB/s.
  const std::size_t big_size = 50u * 1024 * 1024;
  const auto big = random_bytes(big_size, 1);
  const fs::path big_file = scratch_dir.write("big.jpg", big);
  const fs::path tiny_file = scratch_dir.write("tiny.jpg", {'x'});
  DelayRelay relay(DelayRelay::PlainBytes{(*server)->port()}, {std::chrono::milliseconds(30), 50'000'000});
  std::ofstream(ssh_folder / "known_hosts") << "[127.0.0.1]:" << relay.port() << " " << (*server)->host_public_key() << "\n";
  const auto put_batch = [&](const fs::path& file) {
    const fs::path put = scratch / ("put-" + file.filename().string() + ".batch");
    std::ofstream(put) << "put " << file.string() << " big.jpg\n";
    return sftp_command(relay.port(), user, ssh_folder, put);
  };
  std::vector<double> ours_ms, ours_whole_ms, sftp_ms;
  for (int i = 0; i < 3; ++i) {
    const StoreTimes ours = time_warm_store(relay.port(), user, ssh_folder, big);
    ours_ms.push_back(ours.beyond_one_byte());
    ours_whole_ms.push_back(ours.whole_ms);
    const double whole = time_process(put_batch(big_file), log, log);
    const double setup = time_process(put_batch(tiny_file), log, log);
    sftp_ms.push_back(whole - setup);
  }
  const double ours_rate = big_size / 1e6 / (median(ours_ms) / 1000);
  const double sftp_rate = big_size / 1e6 / (median(sftp_ms) / 1000);
  std::printf("\n50 MiB store, 30 ms each way at 50 MB/s, median of 3: orbisk %.0f ms beyond its one-byte store "
              "(%.1f MB/s; the whole store %.0f ms), sftp -b put %.0f ms beyond its one-byte put (%.1f MB/s): "
              "ratio %.3fx, %s\n",
              median(ours_ms), ours_rate, median(ours_whole_ms), median(sftp_ms), sftp_rate, ours_rate / sftp_rate,
              ours_rate >= sftp_rate ? "at least OpenSSH's throughput: met" : "at least OpenSSH's throughput: NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") return run_client(argv);
  return run_bench(fs::canonical("/proc/self/exe").string());
}
