// Runs the Windows build's SFTP tests (tests/windows/against_linux_servers/sftp_against_linux_servers_test.cpp,
// in orbisk_windows_ftp_tests.exe) under Wine, once per SFTP server: sshd and
// ProFTPD's mod_sftp are Linux programs started here on loopback. Each run
// gets the server in its environment (see the top of that file) and must end
// with status 0, every test of it run.
//
// Needs, from scripts/test-windows: ORBISK_WINDOWS_FTP_TESTS (the .exe),
// ORBISK_WINE_RUN (scripts/wine-run, which bounds each run) and a WINEPREFIX
// made for this run. Skips without them.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "integration/support/sftp_servers.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The Windows name Wine gives a Linux path (its Z: drive is the Linux root).
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RunOutcome {
  int status = -1;
  std::string output;
};

RunOutcome run_under_wine(const SftpTestServer& server, const fs::path& ssh_files, const std::string& fingerprint) {
  std::string command = "env";
  command += " ORBISK_TEST_SFTP_PORT=" + std::to_string(server.port());
  command += " ORBISK_TEST_SFTP_USER=" + quoted(server.user());
  command += " ORBISK_TEST_SFTP_PASSWORD=" + quoted(server.password());
  command += " ORBISK_TEST_SFTP_ROOT=" + quoted(windows_path(server.root()));
  command += " ORBISK_TEST_SFTP_SSH_FILES=" + quoted(windows_path(ssh_files));
  command += " ORBISK_TEST_SFTP_FINGERPRINT=" + quoted(fingerprint);
  command += " " + quoted(environment("ORBISK_WINE_RUN")) + " " + quoted(environment("ORBISK_WINDOWS_FTP_TESTS"));
  command += " --gtest_color=no --gtest_filter='WineSftp.*' 2>&1";

  RunOutcome outcome;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return outcome;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  // Ends when the run does: wine-run bounds it.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) outcome.output.append(chunk.data(), n);
  const int status = ::pclose(pipe.release());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(WindowsBuildUnderWine, SftpSessionAgainstLinuxServers) {
  if (environment("ORBISK_WINDOWS_FTP_TESTS").empty() || environment("ORBISK_WINE_RUN").empty() ||
      environment("WINEPREFIX").empty()) {
    GTEST_SKIP() << "run by scripts/test-windows, which builds for Windows and makes a Wine prefix";
  }
  for (const auto kind : all_sftp_server_kinds()) {
    SCOPED_TRACE(std::string(to_string(kind)));
    if (const auto why = SftpTestServer::unavailable_reason(kind); !why.empty()) GTEST_SKIP() << why;
    auto server = SftpTestServer::start({kind});
    ASSERT_TRUE(server) << server.error();
    orbisk::testing::ScratchDir ssh_files("orbisk-wine-ssh-files");
    std::ofstream(ssh_files.path() / "known_hosts") << (*server)->known_hosts_line() << "\n";
    fs::copy_file((*server)->client_key(), ssh_files.path() / "id_ed25519");
    auto fingerprint = ssh_keygen_fingerprint_line((*server)->host_public_key_file());
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    const auto start = fingerprint->find(' ') + 1;
    const RunOutcome run = run_under_wine(**server, ssh_files.path(),
                                          fingerprint->substr(start, fingerprint->find(' ', start) - start));
    EXPECT_EQ(run.status, 0) << run.output << "\nserver:\n" << (*server)->output();
    EXPECT_NE(run.output.find("[  PASSED  ] 3 tests"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace orbisk::test
