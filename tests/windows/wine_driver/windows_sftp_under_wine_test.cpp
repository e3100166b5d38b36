// Runs the Windows build's SFTP tests (tests/windows/against_linux_servers/sftp_against_linux_servers_test.cpp,
// in orbisk_windows_ftp_tests.exe) under Wine, once per SFTP server: sshd and
// ProFTPD's mod_sftp are Linux programs started here on loopback. Each run
// gets the server in its environment (see the top of that file) and must end
// with status 0, every test of it run.
//
// Needs what scripts/test-windows sets up (support/windows_test_run.hpp);
// skips without it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integration/support/sftp_servers.hpp"
#include "support/scratch_dir.hpp"
#include "windows/wine_driver/support/windows_test_run.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;

RunOutcome run_under_wine(const SftpTestServer& server, const fs::path& ssh_files, const std::string& fingerprint) {
  return run_windows_tests({{"ORBISK_TEST_SFTP_PORT", std::to_string(server.port())},
                            {"ORBISK_TEST_SFTP_USER", server.user()},
                            {"ORBISK_TEST_SFTP_PASSWORD", server.password()},
                            {"ORBISK_TEST_SFTP_ROOT", windows_path(server.root())},
                            {"ORBISK_TEST_SFTP_SSH_FILES", windows_path(ssh_files)},
                            {"ORBISK_TEST_SFTP_FINGERPRINT", fingerprint}},
                           "WineSftp.*");
}

TEST(WindowsBuildUnderWine, SftpSessionAgainstLinuxServers) {
  if (const auto why = windows_tests_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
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
    expect_all_passed(run, 3, (*server)->output());
  }
}

}  // namespace
}  // namespace orbisk::test
