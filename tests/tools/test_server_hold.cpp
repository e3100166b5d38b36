// Starts one of the integration tests' FTP servers and keeps it running for
// a script: an end-to-end check (tests/e2e) or a measurement
// (bench/ftp_clients_tls_series.sh), so other clients can be tried against
// exactly the server the tests use.
//
//   test_server_hold <vsftpd|pyftpdlib|pure_ftpd|proftpd> <plain|tls|tls12|tls13> [limit-seconds]
//
// Once the server answers, prints one line
//   port=<port> user=<user> password=<password> root=<folder> ca=<file> scratch=<folder> passive=<low>-<high>
// then serves until its standard input closes or the limit passes (default
// 120 s, at most 600 s), prints the server's output and logs on stderr, and
// stops it (the scratch folder goes with it). Needs what the tests need
// (root for all but pyftpdlib).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "end_of_input.hpp"
#include "integration/support/ftp_servers.hpp"

using orbisk::test::wait_for_end_of_input;

namespace {

using orbisk::test::FtpSecurity;
using orbisk::test::FtpServerKind;
using orbisk::test::TlsVersion;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <vsftpd|pyftpdlib|pure_ftpd|proftpd> <plain|tls|tls12|tls13> [seconds]\n";
    return 2;
  }
  orbisk::test::FtpServerOptions options;
  bool known_kind = false;
  for (auto kind : orbisk::test::all_server_kinds()) {
    if (orbisk::test::to_string(kind) == argv[1]) {
      options.kind = kind;
      known_kind = true;
    }
  }
  const std::string_view mode = argv[2];
  if (!known_kind || (mode != "plain" && mode != "tls" && mode != "tls12" && mode != "tls13")) {
    std::cerr << "unknown server kind or mode\n";
    return 2;
  }
  if (mode != "plain") options.security = FtpSecurity::explicit_tls;
  if (mode == "tls12") options.tls_version = TlsVersion::tls1_2;
  if (mode == "tls13") options.tls_version = TlsVersion::tls1_3;
  const long seconds = argc > 3 ? std::clamp(std::stol(argv[3]), 1L, 600L) : 120L;

  auto server = orbisk::test::FtpTestServer::start(options);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  auto& s = **server;
  std::cout << "port=" << s.port() << " user=" << s.user() << " password=" << s.password()
            << " root=" << s.root().string() << " ca=" << s.ca_file().string()
            << " scratch=" << s.root().parent_path().string() << " passive=" << s.passive_low() << "-"
            << s.passive_high() << std::endl;
  wait_for_end_of_input(std::chrono::seconds(seconds));
  std::cerr << s.output();
  return 0;
}
