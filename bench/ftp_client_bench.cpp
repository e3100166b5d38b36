// The FTP client, whole process against whole process, beside curl doing the
// identical work in one invocation, against the same local vsftpd, in plain
// FTP and in explicit TLS (session reuse enforced):
//   (1) publication: connect, login, DELE image30.jpg, the 29 RNFR/RNTO pairs
//       from image29.jpg down to image1.jpg, PASV + STOR of a 60 KB picture
//       as image1.jpg, QUIT (curl: the same commands as "*"-prefixed quote
//       commands, so their failures are ignored, then the upload);
//   (2) the product's publication: the picture stored under a temporary
//       name, SIZE of the thirty names sent together, the 29 renames from
//       image29.jpg (over image30.jpg) down to image1.jpg, then the
//       temporary renamed image1.jpg; beside the same curl publication, so
//       the two rows show what never showing a broken picture costs;
//   (3) a 50 MB store (curl: the upload of the same file).
// Runs alternate between the two programs (the machine's load hits both
// alike) and each figure is the median of 15. Goals: (1) at most 0.8x curl
// in plain FTP and 0.5x over TLS; (2) at least curl's throughput (ratio at
// most 1.0). Also printed: the publication's own time inside our process,
// and its floor, 62 round trips measured as NOOPs on an open connection.
//
// Needs root (vsftpd) and curl: run the binary as root, with no arguments.
// It starts itself with "--client ..." to be the measured Orbisk process.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "integration/support/ftp_servers.hpp"
#include "support/bounded_run.hpp"
#include "support/random_bytes.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_limits.hpp"
#include "support/timed_process.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_session.hpp"
#include "upload/remote_set.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orbisk::bench::median;
using orbisk::bench::milliseconds_since;
using orbisk::test::random_bytes;
using orbisk::bench::time_process;
using orbisk::ftp::Connection;

constexpr int runs = 15;
constexpr const char* server_name = "localhost";  // the certificate's name; resolved to 127.0.0.1

// What the client process reports about itself, in ms.
enum Phase { welcome, securing, logging_in, rotating, storing, quitting, inside, phase_count };
constexpr const char* phase_names[] = {"connect + welcome", "AUTH TLS + handshake + PBSZ + PROT",
                                       "USER + PASS + TYPE I", "DELE + 29 RNFR/RNTO", "PASV + STOR + data + 226",
                                       "QUIT"};

// The file's bytes, mapped from the page cache: the client takes a span of
// bytes, and mapping is how a process hands it a file without copying it
// (curl streams it in small reads). The mapping lives until the process ends.
std::span<const std::uint8_t> map_file(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  void* at = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  close(fd);
  if (at == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(at), size};
}

// ---- the measured Orbisk process ---------------------------------------------

// --client <plain|tls> <address> <user> <password> <file> <publish|publish-safe|store> <report file>
int run_client(char** argv) {
  const bool tls = std::string(argv[2]) == "tls";
  const std::string address = argv[3], user = argv[4], password = argv[5];
  const auto bytes = map_file(argv[6]);
  const bool publish = std::string(argv[7]) == "publish";
  const bool publish_safe = std::string(argv[7]) == "publish-safe";
  const std::string report = argv[8];

  int status = 1;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        std::array<double, phase_count> phases{};
        auto mark = [&, last = start](Phase phase) mutable {
          phases[phase] = milliseconds_since(last);
          last = Clock::now();
        };
        auto connection = co_await Connection::connect(address, orbisk::Timings{});
        if (!connection) {
          std::fprintf(stderr, "connect: %s\n", connection.error().text.c_str());
          co_return;
        }
        mark(welcome);
        if (tls) {
          if (auto r = co_await connection->secure(server_name); !r) {
            std::fprintf(stderr, "secure: %s\n", r.error().text.c_str());
            co_return;
          }
        }
        mark(securing);
        if (auto r = co_await connection->login(user, password); !r) {
          std::fprintf(stderr, "login: %s\n", r.error().text.c_str());
          co_return;
        }
        mark(logging_in);
        if (publish) {
          (void)co_await connection->remove("image30.jpg");
          for (int k = 29; k >= 1; --k) {
            (void)co_await connection->rename("image" + std::to_string(k) + ".jpg",
                                              "image" + std::to_string(k + 1) + ".jpg");
          }
        }
        mark(rotating);
        if (publish_safe) {
          orbisk::MemorySource source(bytes);
          orbisk::RemoteSetKnowledge knowledge;
          auto session = orbisk::ftp::session_over(std::move(*connection));
          if (!co_await orbisk::publish_to_remote_set(*session, source, 1, knowledge)) {
            std::fprintf(stderr, "publication failed\n");
            co_return;
          }
          mark(storing);
          (void)co_await session->close();
          mark(quitting);
          phases[inside] = milliseconds_since(start);
          std::ofstream out(report);
          for (double ms : phases) out << ms << ' ';
          status = 0;
          co_return;
        } else if (auto r = co_await connection->store(publish ? "image1.jpg" : "big.bin", bytes); !r) {
          std::fprintf(stderr, "store: %s\n", r.error().text.c_str());
          co_return;
        }
        mark(storing);
        (void)co_await connection->close();
        mark(quitting);
        phases[inside] = milliseconds_since(start);
        std::ofstream out(report);
        for (double ms : phases) out << ms << ' ';
        status = 0;
      },
      orbisk::test::bench_scenario_limit);
  return status;
}

// Median time of one NOOP round trip on an open, logged-in connection.
double noop_round_trip_ms(const orbisk::test::FtpTestServer& server, bool tls) {
  std::vector<double> times;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connection::connect(server.address(), orbisk::Timings{});
        if (!connection) co_return;
        if (tls && !co_await connection->secure(server_name)) co_return;
        if (!co_await connection->login(server.user(), server.password())) co_return;
        for (int i = 0; i < 200; ++i) {
          const auto start = Clock::now();
          if (!co_await connection->keep_alive()) co_return;
          times.push_back(milliseconds_since(start));
        }
        (void)co_await connection->close();
      },
      orbisk::test::bench_scenario_limit);
  return times.empty() ? -1 : median(times);
}

// ---- the bench ---------------------------------------------------------------

struct Pair {
  std::vector<double> orbisk, curl;
  std::array<std::vector<double>, phase_count> phases;  // inside the Orbisk process
};

enum class Work { publish, publish_safe, store };

Pair measure(const std::string& self, const orbisk::test::FtpTestServer& server, bool tls, Work work,
             const fs::path& file, const fs::path& scratch) {
  const bool publish = work != Work::store;
  const fs::path log = scratch / "bench.log";
  const fs::path report = scratch / "report.txt";
  const std::string port = std::to_string(server.port());
  std::vector<std::string> curl{"/usr/bin/curl", "-sS", "--disable-epsv", "-u", server.user() + ":" + server.password(),
                                "--resolve", std::string(server_name) + ":" + port + ":127.0.0.1"};
  if (tls) curl.insert(curl.end(), {"--ssl-reqd", "--cacert", server.ca_file().string()});
  if (publish) {
    curl.insert(curl.end(), {"-Q", "*DELE image30.jpg"});
    for (int k = 29; k >= 1; --k) {
      curl.insert(curl.end(), {"-Q", "*RNFR image" + std::to_string(k) + ".jpg", "-Q",
                               "*RNTO image" + std::to_string(k + 1) + ".jpg"});
    }
  }
  curl.insert(curl.end(), {"-T", file.string(),
                           "ftp://" + std::string(server_name) + ":" + port + "/" + (publish ? "image1.jpg" : "big.bin")});
  const std::vector<std::string> ours{self,          "--client",           tls ? "tls" : "plain",
                                      server.address(), server.user(),     server.password(),
                                      file.string(),
                                      work == Work::publish        ? "publish"
                                      : work == Work::publish_safe ? "publish-safe"
                                                                   : "store",
                                      report.string()};
  Pair pair;
  for (int i = 0; i < runs; ++i) {
    const double a = time_process(ours, "/dev/null", log);
    const double b = time_process(curl, "/dev/null", log);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a run failed (%s %s); see %s\n", tls ? "tls" : "plain", publish ? "publish" : "store",
                   log.c_str());
      std::exit(1);
    }
    pair.orbisk.push_back(a);
    pair.curl.push_back(b);
    std::ifstream in(report);
    for (auto& phase : pair.phases) {
      double ms = 0;
      in >> ms;
      phase.push_back(ms);
    }
  }
  return pair;
}

int run_bench(const std::string& self) {
  using namespace orbisk::test;
  if (auto reason = FtpTestServer::unavailable_reason(FtpServerKind::vsftpd); !reason.empty()) {
    std::printf("ftp_client_bench: skipped: %s\n", reason.c_str());
    return 0;
  }
  if (access("/usr/bin/curl", X_OK) != 0) {
    std::printf("ftp_client_bench: skipped: curl is not installed\n");
    return 0;
  }
  auto ca = TestCa::create();
  if (!ca) {
    std::fprintf(stderr, "CA: %s\n", ca.error().c_str());
    return 1;
  }
  ScopedTrustStore trust((*ca)->ca_file());

  const orbisk::testing::ScratchDir scratch_dir("orbisk-ftp-bench");
  if (scratch_dir.path().empty()) return 1;
  const fs::path& scratch = scratch_dir.path();
  const fs::path picture = scratch_dir.write("capture.jpg", random_bytes(60 * 1000, 1));
  const fs::path big = scratch_dir.write("big.bin", random_bytes(50 * 1000 * 1000, 2));

  std::printf("%-22s %12s %12s %8s   %s\n", "median of 15 (ms)", "orbisk", "curl", "ratio", "goal");
  for (const bool tls : {false, true}) {
    FtpServerOptions options;
    options.security = tls ? FtpSecurity::explicit_tls : FtpSecurity::plain;
    options.ca = *ca;
    auto server = FtpTestServer::start(options);
    if (!server) {
      std::fprintf(stderr, "vsftpd: %s\n", server.error().c_str());
      return 1;
    }
    // A full rolling set, so every rename of every run finds its file.
    for (int k = 1; k <= 30; ++k) fs::copy_file(picture, (*server)->root() / ("image" + std::to_string(k) + ".jpg"));
    fs::permissions((*server)->root(), fs::perms::all, fs::perm_options::add);

    const char* mode = tls ? "TLS" : "plain";
    const Pair publish = measure(self, **server, tls, Work::publish, picture, scratch);
    const double ratio = median(publish.orbisk) / median(publish.curl);
    std::printf("%-22s %12.1f %12.1f %7.2fx   <= %.1fx %s\n", (std::string("publication, ") + mode).c_str(),
                median(publish.orbisk), median(publish.curl), ratio, tls ? 0.5 : 0.8,
                ratio <= (tls ? 0.5 : 0.8) ? "met" : "NOT met");
    const double noop = noop_round_trip_ms(**server, tls);
    std::printf("%-22s inside the Orbisk process: %.1f ms\n", "", median(publish.phases[inside]));
    for (int phase = welcome; phase < inside; ++phase) {
      if (tls || phase != securing) {
        std::printf("%-22s   %-36s %7.1f ms\n", "", phase_names[phase], median(publish.phases[phase]));
      }
    }
    std::printf("%-22s floor of the 62 round trips: 62 x %.3f ms (NOOP) = %.1f ms\n", "", noop, 62 * noop);

    const Pair safe = measure(self, **server, tls, Work::publish_safe, picture, scratch);
    std::printf("%-22s %12.1f %12.1f %7.2fx   (temporary store + SIZE group + renames: %+.1f ms against the row above)\n",
                (std::string("safe publication, ") + mode).c_str(), median(safe.orbisk), median(safe.curl),
                median(safe.orbisk) / median(safe.curl), median(safe.orbisk) - median(publish.orbisk));
    std::printf("%-22s inside the Orbisk process: %.1f ms (store, probe and renames: %.1f ms)\n", "",
                median(safe.phases[inside]), median(safe.phases[storing]));

    const Pair store = measure(self, **server, tls, Work::store, big, scratch);
    const double store_ratio = median(store.orbisk) / median(store.curl);
    std::printf("%-22s %12.1f %12.1f %7.2fx   <= 1.0x %s (%.0f MB/s against %.0f MB/s)\n",
                (std::string("50 MB store, ") + mode).c_str(), median(store.orbisk), median(store.curl), store_ratio,
                store_ratio <= 1.0 ? "met" : "NOT met", 50e3 / median(store.orbisk), 50e3 / median(store.curl));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string(argv[1]) == "--client") return run_client(argv);
  return run_bench(fs::canonical("/proc/self/exe").string());
}
