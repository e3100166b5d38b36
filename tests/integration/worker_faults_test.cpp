#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

std::size_t count_images_updated(const std::vector<UiMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += std::holds_alternative<ImageUpdated>(m);
  return n;
}

using WorkerFaults = WorkerTest;

// The server dies with the STOR on its way: the capture must still be in the
// watched folder while the server is down, and goes out once it is back.
TEST_F(WorkerFaults, AServerKilledDuringAStoreLosesNoCapture) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  std::atomic<bool> killed{false};
  FtpTestServer* victim = server.get();
  // The STOR never reaches the server: it dies, and its connection with it.
  proxy.set_hook([&](std::string_view line) {
    if (line != "STOR " + upload_temporary(1) || killed) return true;
    victim->stop();
    killed = true;
    return false;
  });
  lay_out_remote_set(server->root() / "pics", {1, 2}, server->root());
  Station station;
  const std::string picture = jpeg(std::string(200'000, 'k'));
  station.drop_capture("kept.jpg", picture);
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, restart_timings(), station.base());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!killed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(run.wait_for(
      [&](const auto&) { return run.count_log_starting("FTP1:[ERREUR] Serveur inaccessible (") > 0; }, 10s))
      << "the worker noticed the dead server and tried again";
  EXPECT_EQ(read_file_text(station.watched() / "kept.jpg"), picture);
  EXPECT_EQ(count_images_updated(run.messages()), 0u);

  ASSERT_TRUE(server->restart()) << server->output();
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] kept.jpg envoyé.", restart_bound))
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), picture);
  EXPECT_FALSE(fs::exists(station.watched() / "kept.jpg"));
  EXPECT_EQ(count_images_updated(run.messages()), 1u);
}

// A server that refuses every upload (full disk, quota, permissions) while
// answering everything else: nothing of the set moves, as nothing moves
// before the capture is on the server; the capture stays queued, and the
// refusal is said once, in the server's words, however many passes it takes.
TEST_F(WorkerFaults, AServerRefusingUploadsKeepsItsPictures) {
  FtpServerOptions options = server_options(FtpServerKind::vsftpd);
  options.refuse_store = true;
  ORBISK_SERVER_OR_SKIP(server, start_server(options));
  CommandProxy proxy(server->port());
  std::vector<int> all;
  for (int k = 1; k <= 30; ++k) all.push_back(k);
  lay_out_remote_set(server->root() / "pics", all, server->root());
  Station station;
  station.drop_capture("refused.jpg", jpeg("never stored"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  const std::string store = "STOR " + upload_temporary(1);
  ASSERT_TRUE(run.wait_for([&](const auto&) { return count_of(proxy.lines(), store) >= 6; }, 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  const auto lines = proxy.lines();
  EXPECT_EQ(count_of(lines, "DELE image30.jpg"), 0u);
  EXPECT_EQ(count_of(lines, "RNFR image1.jpg"), 0u);
  std::map<int, std::string> untouched;
  for (int k = 1; k <= 30; ++k) untouched[k] = fmt::format("old{}", k);
  EXPECT_EQ(remote_set(server->root() / "pics"), untouched);
  EXPECT_EQ(read_file_text(station.watched() / "refused.jpg"), jpeg("never stored"));
  EXPECT_EQ(count_images_updated(run.messages()), 0u);
  EXPECT_EQ(run.count_log("FTP1: [ERREUR] refused.jpg non envoyé (Invalid response: [550] Permission denied.)"), 1u)
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log_starting("FTP1: [SUCCÈS] refused.jpg"), 0u);
}

// A capture that cannot be read is left for the next pass before anything
// is sent: the remote set is not shifted for a picture that never comes.
// (Root reads anything, so the unreadable file is a link to /proc/self/mem:
// a regular file whose first page cannot be read.)
TEST_F(WorkerFaults, AnUnreadableCaptureDoesNotShiftTheSet) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {1, 2}, server->root());
  Station station;
  fs::create_symlink("/proc/self/mem", station.watched() / "unreadable.jpg");
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));
  std::this_thread::sleep_for(600ms);  // several passes
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(without_login(proxy.lines()), (std::vector<std::string>{"CWD pics", "QUIT"}));
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "old1"}, {2, "old2"}}));
  EXPECT_TRUE(fs::is_symlink(station.watched() / "unreadable.jpg"));
  EXPECT_EQ(count_images_updated(run.messages()), 0u);
  EXPECT_EQ(run.count_log("FTP1: [ERREUR] unreadable.jpg non envoyé (Input/output error)"), 1u)
      << ::testing::PrintToString(run.logs());
}

// The archive folder refuses the move: each capture is published once and
// stays in the watched folder; the captures behind it still go out; when
// the archive works again the moves complete and the lines are sent then.
TEST_F(WorkerFaults, AnUnwritableArchivePublishesEachCaptureOnce) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  ReadOnlyMount archive(station.watched() / "Archives");
  if (!archive.mounted()) GTEST_SKIP() << "cannot mount a read-only file system here: " << archive.error();
  station.drop_capture("a.jpg", jpeg("first"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  const auto stores = [&] { return count_of(proxy.lines(), "STOR " + upload_temporary(1)); };

  ASSERT_TRUE(run.wait_for([&](const auto&) { return count_images_updated(run.messages()) == 1; }, 10s));
  std::this_thread::sleep_for(600ms);  // several passes
  station.drop_capture("b.jpg", jpeg("second"));
  ASSERT_TRUE(run.wait_for([&](const auto&) { return count_images_updated(run.messages()) == 2; }, 10s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(stores(), 2u);
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives", "a.jpg", "b.jpg"}));
  for (const auto& line : run.logs()) EXPECT_EQ(line.find("envoyé"), std::string::npos) << line;

  archive.release();
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] b.jpg envoyé.", 5s));
  EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] a.jpg envoyé."), 1u);
  std::this_thread::sleep_for(300ms);
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(stores(), 2u);
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, jpeg("second")}, {2, jpeg("first")}}));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives"}));
  std::size_t archived = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(station.watched() / "Archives")) ++archived;
  EXPECT_EQ(archived, 2u);
}

// Nothing in a pass is expected to throw, but an allocation can fail (a
// capture too big for memory did, once). Such a fault fails its pass like a
// lost server: the red line, the connection dropped, the retry wait, a new
// connection, and the capture goes out on the next pass.
TEST_F(WorkerFaults, AFaultThrownInsideAPassIsReportedAndTheWorkerGoesOn) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.drop_capture("after.jpg", jpeg("after the fault"));
  std::atomic<int> faults{0};
  StepProbe throw_once = [&](std::string_view step) {
    if (step == "publication" && faults++ == 0) throw std::bad_alloc();
  };
  WorkerRun run(profile_for(server->address(), *server, station), 1, worker_timings(), station.base(), throw_once);
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] after.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  const std::string attempt = fmt::format("FTP1: [ACTION] Connexion FTP à {}...", server->address());
  EXPECT_EQ(run.logs(), (std::vector<std::string>{attempt, "FTP1: [SUCCÈS] Connecté.",
                                                  "FTP1:[ERREUR] Serveur inaccessible (std::bad_alloc)", attempt,
                                                  "FTP1: [SUCCÈS] Connecté.", "FTP1: [SUCCÈS] after.jpg envoyé."}));
  const auto logged = run.received();
  const auto at = [&](const std::string& text, std::size_t occurrence) {
    for (const auto& m : logged) {
      if (const auto* log = std::get_if<Log>(&m.message); log && log->text == text && occurrence-- == 0) return m.at;
    }
    return std::chrono::steady_clock::time_point{};
  };
  EXPECT_GE(at(attempt, 1) - at("FTP1:[ERREUR] Serveur inaccessible (std::bad_alloc)", 0),
            worker_timings().retry_wait - 20ms)
      << "the retry wait comes first";
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("after the fault"));
}

}  // namespace
}  // namespace orbisk::test
