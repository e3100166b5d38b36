#include "upload/status_picture.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using WorkerStatusPicture = WorkerTest;

// Missing status pictures send nothing at all: no folder change, no upload,
// no message; the folder change to remote_folder still happens.
TEST_F(WorkerStatusPicture, OnlyThePicturesThatExistAreUploaded) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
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
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
    std::this_thread::sleep_for(300ms);  // a few idle passes: they send nothing
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));

    EXPECT_EQ(without_login(proxy.lines()), c.commands);
    std::vector<std::string> status_lines;
    for (const auto& line : run.logs())
      if (line.find("Status") != std::string::npos) status_lines.push_back(line);
    EXPECT_EQ(status_lines, c.status_lines);
    if (c.left_on_server) EXPECT_EQ(read_file_text(server->root() / "Status.gif"), c.left_on_server);
    else EXPECT_FALSE(fs::exists(server->root() / "Status.gif"));
  }
}

// Servers differ on renames: one will not rename over an existing file (the
// old picture is removed first), one will not rename at all (the picture is
// stored directly, as nothing else can put it in place). Either way
// "Status.gif" ends up holding the picture and no temporary stays behind.
TEST_F(WorkerStatusPicture, ServersThatWillNotRenameOverOrAtAllStillGetThePicture) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  const std::string temporary = "orbisk-ftp1-status.tmp";
  const fs::path status = server->root() / "Status.gif";
  const struct {
    const char* what;
    std::function<bool(std::string_view)> refuses;
    std::vector<std::string> commands;
  } cases[] = {
      {"no rename over a file", [&](std::string_view line) { return line == "RNTO Status.gif" && fs::exists(status); },
       {"CWD /", "PASV", "STOR " + temporary, "RNFR " + temporary, "RNTO Status.gif", "DELE Status.gif",
        "RNFR " + temporary, "RNTO Status.gif"}},
      {"no rename at all", [](std::string_view line) { return line.rfind("RNFR ", 0) == 0; },
       // RNTO goes with its RNFR, and draws a 503 when RNFR was refused.
       {"CWD /", "PASV", "STOR " + temporary, "RNFR " + temporary, "RNTO Status.gif", "PASV", "STOR Status.gif",
        "DELE " + temporary}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(status, "GIF89a old");
    give_like(status, server->root());
    CommandProxy proxy(server->port());
    proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
      if (!c.refuses(line)) return std::nullopt;
      return std::string("550 Not allowed.\r\n");
    });
    Station station;
    station.put_status_pictures(true, false);
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for_log("FTP1: Status mis à jour (OnAir.gif)", 10s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));

    const auto lines = without_login(proxy.lines());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), c.commands.size())),
              c.commands);
    EXPECT_EQ(read_file_text(status), "GIF89a on air");
    EXPECT_FALSE(fs::exists(server->root() / temporary));
  }
}

}  // namespace
}  // namespace orbisk::test
