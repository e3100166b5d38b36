// Publication time against the server's distance: a vsftpd on loopback
// (plain FTP, a full set of thirty pictures in its root) behind a relay
// that delays each direction by 0, 10, 30 and 100 ms (bench/support/
// delay_relay.hpp: data connections go through it too). In the same run, at
// each delay, each the median of 5:
//   - Orbisk one-shot: a process that connects, logs in, publishes a 60 KB
//     capture as the product does (probe with the store's PASV, the store
//     under a temporary name, the shift as one group, the rename into
//     "image1.jpg") and quits;
//   - curl one-shot: connect, login, "DELE image30.jpg" and the 29 RNFR/RNTO
//     pairs from image29.jpg down to image1.jpg as "*"-prefixed quote
//     commands (each waits for its reply; failures ignored), the upload of
//     the same file as image1.jpg, quit: the same rotation, one command at a
//     time;
//   - lftp one-shot: the same commands in an lftp script (quote DELE, mv for
//     each rename, put), in its default synchronous mode;
//   - Orbisk warm: one publication on a connection already logged in (the
//     worker's usual case), timed inside the process.
// Round trips are counted by the relay: the control connection's client
// flights (see delay_relay.hpp; the welcome's half round trip comes on top,
// TCP handshakes are not delayed). Goals: warm at most 5 round trips plus
// the transfer; one-shot at 30 ms at most 0.15x curl's time.
//
// With "--ipv6" the server and the relay listen on ::1 instead of
// 127.0.0.1: the client then sends EPSV where it sends PASV over IPv4, in
// the same groups, and the round trips must not change.
//
// Needs root (vsftpd), curl and lftp: run the binary as root with no
// arguments (or "--ipv6"). It starts itself with "--client ..." to be the
// measured one-shot Orbisk process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "integration/support/ftp_servers.hpp"
#include "relay/delay_relay.hpp"
#include "support/bounded_run.hpp"
#include "support/file_contents.hpp"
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

constexpr int runs = 5;
constexpr int delays_ms[] = {0, 10, 30, 100};

// ---- the measured Orbisk process ---------------------------------------------

// --client <address> <user> <password> <file>
int run_client(char** argv) {
  const std::string address = argv[2], user = argv[3], password = argv[4];
  const std::vector<std::uint8_t> bytes = orbisk::test::read_file_bytes(argv[5]);
  int status = 1;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connection::connect(address, orbisk::Timings{});
        if (!connection || !co_await connection->login(user, password)) co_return;
        orbisk::RemoteSetKnowledge knowledge;
        orbisk::MemorySource source(bytes);
        auto session = orbisk::ftp::session_over(std::move(*connection));
        if (!co_await orbisk::publish_to_remote_set(*session, source, 1, knowledge)) co_return;
        (void)co_await session->close();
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

std::string rotation_name(int k) { return "image" + std::to_string(k) + ".jpg"; }

std::vector<std::string> curl_command(const std::string& relay, const orbisk::test::FtpTestServer& server,
                                      const fs::path& file) {
  std::vector<std::string> curl{"/usr/bin/curl", "-sS", "--disable-epsv", "-u", server.user() + ":" + server.password()};
  curl.insert(curl.end(), {"-Q", "*DELE image30.jpg"});
  for (int k = 29; k >= 1; --k) {
    curl.insert(curl.end(), {"-Q", "*RNFR " + rotation_name(k), "-Q", "*RNTO " + rotation_name(k + 1)});
  }
  curl.insert(curl.end(), {"-T", file.string(), "ftp://" + relay + "/image1.jpg"});
  return curl;
}

std::vector<std::string> lftp_command(const std::string& relay, const orbisk::test::FtpTestServer& server,
                                      const fs::path& file) {
  std::string script = "set ftp:ssl-allow no; set ftp:prefer-epsv no; set net:max-retries 1; set net:timeout 30; ";
  script += "open -u " + server.user() + "," + server.password() + " ftp://" + relay + "; ";
  script += "quote DELE image30.jpg; ";
  for (int k = 29; k >= 1; --k) script += "mv " + rotation_name(k) + " " + rotation_name(k + 1) + "; ";
  script += "put " + file.string() + " -o image1.jpg; quit";
  return {"/usr/bin/lftp", "-c", script};
}

Figures measure_process(const std::vector<std::string>& argv, orbisk::test::DelayRelay& relay, const fs::path& log) {
  Figures figures;
  for (int i = 0; i < runs; ++i) {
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

// Publications on one open connection, each timed alone.
Figures measure_warm(const std::string& address, const orbisk::test::FtpTestServer& server,
                     const std::vector<std::uint8_t>& bytes, orbisk::test::DelayRelay& relay) {
  Figures figures;
  orbisk::test::run_within(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connection::connect(address, orbisk::Timings{});
        if (!connection || !co_await connection->login(server.user(), server.password())) co_return;
        orbisk::RemoteSetKnowledge knowledge;
        // The first publication also carries the login's TYPE I: not timed.
        orbisk::MemorySource first(bytes);
        auto session = orbisk::ftp::session_over(std::move(*connection));
        if (!co_await orbisk::publish_to_remote_set(*session, first, 1, knowledge)) co_return;
        for (int i = 0; i < runs; ++i) {
          orbisk::MemorySource source(bytes);
          relay.reset_counts();
          const auto start = Clock::now();
          if (!co_await orbisk::publish_to_remote_set(*session, source, 1, knowledge)) co_return;
          figures.ms.push_back(milliseconds_since(start));
          figures.flights.push_back(relay.client_flights());
        }
        (void)co_await session->close();
      },
      orbisk::test::bench_scenario_limit);
  if (figures.ms.size() != static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "warm publication failed\n");
    std::exit(1);
  }
  return figures;
}

int run_bench(const std::string& self, orbisk::test::Loopback loopback) {
  using namespace orbisk::test;
  if (auto reason = FtpTestServer::unavailable_reason(FtpServerKind::vsftpd); !reason.empty()) {
    std::printf("ftp_latency_bench: skipped: %s\n", reason.c_str());
    return 0;
  }
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/lftp"}) {
    if (access(tool, X_OK) != 0) {
      std::printf("ftp_latency_bench: skipped: %s is not installed\n", tool);
      return 0;
    }
  }
  const orbisk::testing::ScratchDir scratch_dir("orbisk-latency-bench");
  if (scratch_dir.path().empty()) return 1;
  const fs::path& scratch = scratch_dir.path();
  const fs::path log = scratch / "clients.log";
  const auto bytes = random_bytes(60 * 1024, 1);
  const fs::path picture = scratch_dir.write("capture.jpg", bytes);

  auto server = FtpTestServer::start(FtpServerOptions{.loopback = loopback});
  if (!server) {
    std::fprintf(stderr, "vsftpd: %s\n", server.error().c_str());
    return 1;
  }
  // A full set: every rename of every run finds its file, and every client
  // leaves the set full again.
  for (int k = 1; k <= 30; ++k) fs::copy_file(picture, (*server)->root() / rotation_name(k));
  fs::permissions((*server)->root(), fs::perms::all, fs::perm_options::add);

  std::printf("publication of a 60 KiB capture into a full set, vsftpd on %s, plain FTP, median of %d\n",
              std::string(loopback_literal(loopback)).c_str(), runs);
  std::printf("%-8s | %-24s | %-24s | %-24s | %-9s | %-24s | %s\n", "one way", "orbisk one-shot", "curl one-shot",
              "lftp one-shot", "ratio", "orbisk warm", "goals");
  std::printf("%-8s | %-24s | %-24s | %-24s | %-9s | %-24s |\n", "", "ms (round trips)", "ms (round trips)",
              "ms (round trips)", "ours/curl", "ms (round trips)");
  for (const int delay : delays_ms) {
    orbisk::test::DelayRelay relay((*server)->port(), std::chrono::milliseconds(delay),
                                   asio::ip::make_address(loopback_literal(loopback)));
    const std::string address = loopback_address(loopback, relay.port());
    const std::vector<std::string> ours{self, "--client", address, (*server)->user(), (*server)->password(),
                                        picture.string()};
    // Alternated per client, so the machine's load hits each alike.
    const Figures orbisk_once = measure_process(ours, relay, log);
    const Figures curl = measure_process(curl_command(address, **server, picture), relay, log);
    const Figures lftp = measure_process(lftp_command(address, **server, picture), relay, log);
    const Figures warm = measure_warm(address, **server, bytes, relay);
    const double ratio = median(orbisk_once.ms) / median(curl.ms);
    const std::size_t warm_trips = median(warm.flights);
    std::string goals;
    if (delay == 30) goals += ratio <= 0.15 ? "one-shot <= 0.15x curl: met; " : "one-shot <= 0.15x curl: NOT met; ";
    goals += warm_trips <= 5 ? "warm <= 5 round trips: met" : "warm <= 5 round trips: NOT met";
    const auto cell = [](const Figures& f) {
      char text[64];
      std::snprintf(text, sizeof text, "%9.1f (%zu)", median(f.ms), median(f.flights));
      return std::string(text);
    };
    std::printf("%5d ms | %-24s | %-24s | %-24s | %8.3fx | %-24s | %s\n", delay, cell(orbisk_once).c_str(),
                cell(curl).c_str(), cell(lftp).c_str(), ratio, cell(warm).c_str(), goals.c_str());
    if (delay > 0) {
      const double round_trip = 2.0 * delay;
      std::printf("%8s | by time: %.1f round trips  | %.1f round trips        | %.1f round trips        |           | "
                  "%.1f round trips\n",
                  "", median(orbisk_once.ms) / round_trip, median(curl.ms) / round_trip, median(lftp.ms) / round_trip,
                  median(warm.ms) / round_trip);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") return run_client(argv);
  const bool ipv6 = argc == 2 && std::string(argv[1]) == "--ipv6";
  if (argc > 1 && !ipv6) {
    std::fprintf(stderr, "usage: %s [--ipv6]\n", argv[0]);
    return 2;
  }
  return run_bench(fs::canonical("/proc/self/exe").string(),
                   ipv6 ? orbisk::test::Loopback::ipv6 : orbisk::test::Loopback::ipv4);
}
