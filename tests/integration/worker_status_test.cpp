#include "upload/status_picture.hpp"

#include <gtest/gtest.h>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using WorkerStatusPicture = WorkerTest;

// Missing status pictures send nothing at all: no folder change, no upload,
// no message; the folder change to FtpDossier still happens.
TEST_F(WorkerStatusPicture, OnlyThePicturesThatExistAreUploaded) {
  ORBISK_START_SERVER(server, server_options(FtpServerKind::vsftpd));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  const struct {
    const char* what;
    bool on_air, off_air;
    std::vector<std::string> commands;
    std::vector<std::string> status_lines;
    const char* left_on_server;  // null: no Status.gif
  } cases[] = {
      {"both", true, true, joined(status_commands(1), std::vector<std::string>{"CWD pics"}, status_commands(1),
                                  std::vector<std::string>{"QUIT"}),
       {"FTP1: Status mis à jour (OnAir.gif)", "FTP1: Status mis à jour (OffAir.gif)"}, "GIF89a off air"},
      {"on-air only", true, false,
       joined(status_commands(1), std::vector<std::string>{"CWD pics", "QUIT"}),
       {"FTP1: Status mis à jour (OnAir.gif)"}, "GIF89a on air"},
      {"none", false, false, {"CWD pics", "QUIT"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(server->root() / "Status.gif", ignored);
    CommandProxy proxy(server->port());
    Station station;
    station.put_status_pictures(c.on_air, c.off_air);
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, fast_timings(), station.base());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
    std::this_thread::sleep_for(300ms);  // a few idle passes: they send nothing
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));

    EXPECT_EQ(without_login(proxy.lines()), c.commands);
    std::vector<std::string> status_lines;
    for (const auto& line : run.logs())
      if (line.find("Status") != std::string::npos) status_lines.push_back(line);
    EXPECT_EQ(status_lines, c.status_lines);
    if (c.left_on_server) EXPECT_EQ(read_file(server->root() / "Status.gif"), c.left_on_server);
    else EXPECT_FALSE(fs::exists(server->root() / "Status.gif"));
  }
}

}  // namespace
}  // namespace orbisk::test
