#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

// What the server says and what the capture does are not always what they
// seem: answers that contradict what the worker knows, and captures that
// change while they go out.
using WorkerUntrustedAnswers = WorkerTest;

// A server that refuses SIZE with the code of a missing file (a permission,
// a policy): every name looks absent. The worker sees its own publication
// reported absent, stops believing SIZE, and every picture keeps its place.
TEST_F(WorkerUntrustedAnswers, ASizeRefusedForEveryNameStillLeavesThirtyPicturesInOrder) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  CommandProxy proxy(server->port());
  proxy.set_responder([](std::string_view line) -> std::optional<std::string> {
    if (line.rfind("SIZE ", 0) == 0) return std::string("550 Permission denied.\r\n");
    return std::nullopt;
  });
  Station station;
  constexpr int count = 30;
  for (int i = 1; i <= count; ++i) station.drop_capture(fmt::format("c{:02}.jpg", i), jpeg(fmt::format("capture{}", i)));
  Timings timings = worker_timings();
  timings.pass_wait = 20ms;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] c{:02}.jpg envoyé.", count), 60s))
      << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  std::map<int, std::string> expected;
  for (int k = 1; k <= count; ++k) expected[k] = jpeg(fmt::format("capture{}", count + 1 - k));
  EXPECT_EQ(remote_set(server->root() / "pics"), expected);
  EXPECT_EQ(proxy.sessions(), 1u) << "the worker kept its connection throughout";
}

// The receiving program saves the capture again, or takes it away, while it
// is being stored. What was sent is not the capture any more: it is not
// published, and whatever the folder holds afterwards is published whole.
TEST_F(WorkerUntrustedAnswers, ACaptureChangedDuringItsStoreIsNotPublishedAsItWas) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  const struct {
    const char* what;
    std::function<void(const fs::path& capture)> change;
    std::map<int, std::string> set;                 // once the worker is done
    std::vector<std::string> sent;                  // the "envoyé" names, in order
    std::vector<std::string> archived;              // contents of the archive folder
  } cases[] = {
      {"rewritten in place", [](const fs::path& c) { write_file(c, jpeg("second version, longer")); },
       {{1, jpeg("second version, longer")}, {2, "old1"}},
       {"pic.jpg"},
       {jpeg("second version, longer")}},
      {"renamed away", [](const fs::path& c) { fs::rename(c, c.parent_path() / "renamed.jpg"); },
       {{1, jpeg("first version")}, {2, "old1"}},
       {"renamed.jpg"},
       {jpeg("first version")}},
      {"removed", [](const fs::path& c) { fs::remove(c); }, {{1, "old1"}}, {}, {}},
  };
  int folder_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fmt::format("set{}", ++folder_number);
    lay_out_remote_set(server->root() / folder, {1}, server->root());
    Station station;
    station.drop_capture("pic.jpg", jpeg("first version"));
    const fs::path capture = station.watched() / "pic.jpg";
    std::atomic<bool> changed{false};
    CommandProxy proxy(server->port());
    proxy.set_hook([&](std::string_view line) {
      if (line == "STOR " + upload_temporary(1) && !changed) {
        c.change(capture);
        changed = true;
      }
      return true;
    });
    FtpProfile profile = profile_for(proxy.address(), *server, station);
    profile.remote_folder = folder;
    Timings timings = worker_timings();
    timings.capture_settle = 0ms;  // the rewritten capture goes at the next pass
    WorkerRun run(profile, 1, timings, station.base());
    ASSERT_TRUE(run.wait_for([&](const auto&) { return changed.load(); }, 10s));
    // Enough passes for the changed capture to go out, when there is one.
    if (!c.sent.empty()) {
      ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] {} envoyé.", c.sent.back()), 10s))
          << ::testing::PrintToString(run.logs());
    } else {
      std::this_thread::sleep_for(500ms);
    }
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));

    EXPECT_EQ(remote_set(server->root() / folder), c.set);
    EXPECT_FALSE(fs::exists(server->root() / folder / upload_temporary(1)));
    std::vector<std::string> sent;
    const std::string_view prefix = "FTP1: [SUCCÈS] ";
    for (const auto& line : run.logs()) {
      if (line.rfind(prefix, 0) == 0 && line.find(" envoyé.") != std::string::npos) {
        sent.push_back(line.substr(prefix.size(), line.find(" envoyé.") - prefix.size()));
      }
    }
    EXPECT_EQ(sent, c.sent);
    std::vector<std::string> archived;
    if (fs::exists(station.watched() / "Archives")) {
      for (const auto& entry : fs::directory_iterator(station.watched() / "Archives")) {
        archived.push_back(read_file_text(entry.path()));
      }
    }
    EXPECT_EQ(archived, c.archived);
  }
}

}  // namespace
}  // namespace orbisk::test
