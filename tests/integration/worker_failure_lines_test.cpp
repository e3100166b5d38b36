#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using WorkerFailureLines = WorkerTest;

// The FTP sessions run as the test account, not as root, so permission bits
// do stop them.
void allow_writes(const fs::path& folder, bool allowed) {
  ASSERT_EQ(::chmod(folder.c_str(), allowed ? 0755 : 0555), 0) << folder;
}

std::size_t stores_of_capture(const CommandProxy& proxy) {
  return count_of(proxy.lines(), "STOR " + upload_temporary(1));
}

// "227 Entering Passive Mode (…)." naming `port` (the client takes only the port).
std::string passive_reply(std::uint16_t port) {
  return fmt::format("227 Entering Passive Mode (127,0,0,1,{},{}).\r\n", port / 256, port % 256);
}

// A remote folder the account may not write: every pass tries again, the
// journal hears of it once, in the server's words, the capture stays queued,
// and once the folder takes files the capture goes out with its usual line.
TEST_F(WorkerFailureLines, AFolderThatRefusesFilesIsSaidOnceUntilThePictureGoesOut) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {1}, server->root());
  allow_writes(pics, false);
  Station station;
  station.drop_capture("waiting.jpg", jpeg("waiting"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  const std::string refused = "FTP1: [ERREUR] waiting.jpg non envoyé (Invalid response: [553] Could not create file.)";

  ASSERT_TRUE(run.wait_for([&](const auto&) { return stores_of_capture(proxy) >= 10; }, 20s))
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log(refused), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"waiting.jpg"}));
  EXPECT_EQ(remote_set(pics), (std::map<int, std::string>{{1, "old1"}}));

  allow_writes(pics, true);
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] waiting.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(run.count_log(refused), 1u);
  EXPECT_EQ(remote_set(pics), (std::map<int, std::string>{{1, jpeg("waiting")}, {2, "old1"}}));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives"}));
}

// A server whose data connections cannot be reached (its passive port is
// closed): the system's words, once, and the picture goes out once the data
// connections open again.
TEST_F(WorkerFailureLines, ADataConnectionThatCannotBeOpenedIsSaidOnce) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  RefusingPort closed;
  std::atomic<bool> unreachable{true};
  proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
    if (line != "PASV" || !unreachable) return std::nullopt;
    return passive_reply(closed.port());
  });
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.drop_capture("c.jpg", jpeg("c"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  const std::string refused = "FTP1: [ERREUR] c.jpg non envoyé (Connection error: Connection refused)";

  ASSERT_TRUE(run.wait_for([&](const auto&) { return count_of(proxy.lines(), "PASV") >= 10; }, 20s))
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(stores_of_capture(proxy), 0u) << "no STOR without a data connection";
  EXPECT_EQ(run.count_log(refused), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"c.jpg"}));

  unreachable = false;
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] c.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(run.count_log(refused), 1u);
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("c"));
}

// A status picture the server will not take is said once per run of
// failures: the on-air picture of one connection and the off-air picture at
// the stop are one run; a picture that goes up in between ends it.
TEST_F(WorkerFailureLines, ARefusedStatusPictureIsSaidOncePerRunOfFailures) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.put_status_pictures(true, true);
  Timings timings = worker_timings();
  timings.keep_alive_idle = 200ms;  // a dropped connection is noticed within a few passes
  const std::string refused = "FTP1: [ERREUR] Status non mis à jour (Invalid response: [553] Could not create file.)";
  const std::string connected = "FTP1: [SUCCÈS] Connecté.";

  allow_writes(server->root(), false);
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log(refused, 10s)) << ::testing::PrintToString(run.logs());

  allow_writes(server->root(), true);
  proxy.drop_connections();
  ASSERT_TRUE(run.wait_for_log("FTP1: Status mis à jour (OnAir.gif)", 10s)) << ::testing::PrintToString(run.logs());

  allow_writes(server->root(), false);
  proxy.drop_connections();
  ASSERT_TRUE(run.wait_for_log(connected, 10s, 3)) << ::testing::PrintToString(run.logs());
  ASSERT_TRUE(run.wait_for_log(refused, 5s, 2)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  allow_writes(server->root(), true);

  EXPECT_EQ(count_of(proxy.lines(proxy.sessions()), "STOR orbisk-ftp1-status.tmp"), 2u) << "the off-air picture was tried too";
  EXPECT_EQ(run.count_log(refused), 2u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log_starting("FTP1: Status mis à jour"), 1u);
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a on air");
}

// Only pictures leave the station. A capture that does not begin like a
// JPEG, and a link named .jpg to a private file, are put aside in
// "Refusées" before any command is sent for them (the link itself; what it
// points at stays where it is), each said once, a name already taken there
// is not replaced, and the capture behind them goes out.
TEST_F(WorkerFailureLines, CapturesThatAreNotPicturesArePutAsideAndTheQueueGoesOn) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {1}, server->root());
  Station station;
  const fs::path refused_folder = station.watched() / "Archives" / "Refusées";
  fs::create_directories(refused_folder);
  write_file(refused_folder / "notes.jpg", "put aside before");
  station.drop_capture("notes.jpg", "plain text, not a picture");
  // A link sorts by what it points at: made after notes.jpg, before real.jpg.
  const fs::path private_file = station.base() / "id_ed25519";
  write_file(private_file, "-----BEGIN OPENSSH PRIVATE KEY-----");
  fs::create_symlink(private_file, station.watched() / "key.jpg");
  std::this_thread::sleep_for(20ms);
  station.drop_capture("real.jpg", jpeg("real"));

  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] real.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  std::this_thread::sleep_for(300ms);  // a few more passes: nothing more is said
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  const std::vector<std::string> errors = {"FTP1: [ERREUR] notes.jpg non envoyé (pas une image JPEG)",
                                           "FTP1: [ERREUR] key.jpg non envoyé (pas une image JPEG)"};
  std::vector<std::string> said;
  for (const auto& line : run.logs())
    if (line.rfind("FTP1: [ERREUR]", 0) == 0) said.push_back(line);
  EXPECT_EQ(said, errors);
  EXPECT_EQ(stores_of_capture(proxy), 1u) << "only the picture was sent";
  EXPECT_EQ(count_of(proxy.lines(), "SIZE image1.jpg"), 1u) << "nothing was asked for the others";
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, jpeg("real")}, {2, "old1"}}));

  EXPECT_EQ(read_file_text(refused_folder / "notes.jpg"), "put aside before");
  EXPECT_EQ(read_file_text(refused_folder / "notes-2.jpg"), "plain text, not a picture");
  ASSERT_TRUE(fs::is_symlink(refused_folder / "key.jpg"));
  EXPECT_EQ(fs::read_symlink(refused_folder / "key.jpg"), private_file);
  EXPECT_EQ(read_file_text(private_file), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives"}));
}

// A capture that is not a picture and cannot be put aside (its folder is on
// a read-only file system) is never sent and does not hold up the queue: it
// stays where it is, said once, and the picture behind it goes out.
TEST_F(WorkerFailureLines, ACaptureThatCannotBePutAsideIsPassedOver) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  ReadOnlyMount refused_folder(station.watched() / "Archives" / "Refusées");
  if (!refused_folder.mounted()) GTEST_SKIP() << "cannot mount a read-only file system here: " << refused_folder.error();
  station.drop_capture("bad.jpg", "GIF89a");
  station.drop_capture("good.jpg", jpeg("good"));

  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] good.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  std::this_thread::sleep_for(500ms);  // passes that must neither send it nor say it again
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR] bad.jpg non envoyé (pas une image JPEG, "), 1u)
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(stores_of_capture(proxy), 1u);
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("good"));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives", "bad.jpg"}));
}

}  // namespace
}  // namespace orbisk::test
