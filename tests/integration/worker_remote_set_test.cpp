#include "upload/remote_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

std::vector<int> whole_set() {
  std::vector<int> all;
  for (int k = 1; k <= 30; ++k) all.push_back(k);
  return all;
}

std::map<int, std::string> untouched_set() { return shifted_full_set({}); }

// What a station's web page would fetch: "image1.jpg" and "Status.gif",
// read again and again from another thread while the worker publishes. A
// name may be missing for a moment; what is there must always be whole,
// one of the pictures that were ever complete.
class WebPageView {
 public:
  WebPageView(fs::path folder, fs::path root, std::set<std::string> whole)
      : folder_(std::move(folder)), root_(std::move(root)), whole_(std::move(whole)) {
    thread_ = std::thread([this] { poll(); });
  }
  ~WebPageView() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What was seen that is no whole picture: sizes, to keep messages short.
  std::vector<std::size_t> broken() const { return broken_; }
  std::size_t reads() const { return reads_; }

 private:
  void poll() {
    // Bounded: a test ends it with stop(), and it gives up by itself after a minute.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      for (const fs::path& file : {folder_ / "image1.jpg", root_ / "Status.gif"}) {
        std::error_code missing;
        if (!fs::exists(file, missing)) continue;
        const std::string seen = read_file_text(file);
        ++reads_;
        if (!seen.empty() && whole_.count(seen) == 0 && seen.rfind("old", 0) != 0) broken_.push_back(seen.size());
        if (seen.empty() && fs::exists(file, missing)) broken_.push_back(0);
      }
    }
  }

  fs::path folder_, root_;
  std::set<std::string> whole_;
  std::atomic<bool> done_{false};
  std::vector<std::size_t> broken_;
  std::size_t reads_ = 0;
  std::thread thread_;
};

// A picture big enough that a reader would catch a store half done.
std::string picture(char fill, std::size_t size) { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(size, fill); }

class WorkerRemoteSetFaults : public WorkerTest, public ::testing::WithParamInterface<FtpServerKind> {};

// A store or a rename that the server refuses leaves the set whole and the
// capture queued; once the server takes it again, the capture goes out and
// the set has shifted once.
TEST_P(WorkerRemoteSetFaults, ARefusedStepLeavesTheSetWholeAndTheCaptureQueued) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(GetParam())));
  const std::string temporary = upload_temporary(1);
  std::map<int, std::string> shifted_but_image1;
  for (int k = 2; k <= 30; ++k) shifted_but_image1[k] = fmt::format("old{}", k - 1);
  // The shift stopped at its last rename: a gap at image2.jpg, which the
  // next attempt fills instead of dropping a second picture.
  std::map<int, std::string> shifted_but_the_last = shifted_but_image1;
  shifted_but_the_last.erase(2);
  shifted_but_the_last[1] = "old1";
  std::map<int, std::string> without_the_oldest = untouched_set();
  without_the_oldest.erase(30);
  const struct {
    const char* what;
    std::function<bool(std::string_view)> refused;  // answered in the server's place
    std::string refusal;
    std::map<int, std::string> set_meanwhile;
  } cases[] = {
      {"data connection refused", [&](std::string_view line) { return line == "STOR " + temporary; },
       "425 Can't open data connection.\r\n", untouched_set()},
      // The oldest was removed first, as it goes at this publication anyway.
      {"every rename refused", [](std::string_view line) { return line.rfind("RNFR image", 0) == 0; },
       "550 Permission denied.\r\n", without_the_oldest},
      {"the last rename of the shift refused", [](std::string_view line) { return line == "RNFR image1.jpg"; },
       "550 Permission denied.\r\n", shifted_but_the_last},
      // The set has shifted, image1.jpg is free, and nothing shifts again.
      {"the rename into image1.jpg refused", [&](std::string_view line) { return line == "RNFR " + temporary; },
       "550 Permission denied.\r\n", shifted_but_image1},
  };
  int folder_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fmt::format("set{}", ++folder_number);
    lay_out_remote_set(server->root() / folder, whole_set(), server->root());
    CommandProxy proxy(server->port());
    std::atomic<bool> refusing{true};
    std::atomic<int> refused{0};
    proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
      if (!refusing || !c.refused(line)) return std::nullopt;
      ++refused;
      return c.refusal;
    });
    Station station;
    station.drop_capture("new.jpg", jpeg("new"));
    FtpProfile profile = profile_for(proxy.address(), *server, station);
    profile.remote_folder = folder;
    WorkerRun run(profile, 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for([&](const auto&) { return refused >= 3; }, 10s)) << "three refusals";

    // The refusals are answered by the relay the moment their command
    // arrives, while commands sent together before them (the removal of the
    // oldest) may still be on their way through the server: give those a
    // moment (bounded). A pass that shifted the set more than once would show
    // in the final set below.
    EXPECT_TRUE(run.wait_for([&](const auto&) { return remote_set(server->root() / folder) == c.set_meanwhile; }, 2s))
        << "the set while refused: " << ::testing::PrintToString(remote_set(server->root() / folder));
    // The removal follows the refusal: give it a moment (bounded).
    EXPECT_TRUE(run.wait_for([&](const auto&) { return !fs::exists(server->root() / folder / temporary); }, 2s))
        << "the temporary is removed after a failure";
    EXPECT_EQ(read_file_text(station.watched() / "new.jpg"), jpeg("new"));
    EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] new.jpg envoyé."), 0u);

    refusing = false;
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 10s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(remote_set(server->root() / folder), shifted_full_set({jpeg("new")}));
    EXPECT_FALSE(fs::exists(server->root() / folder / temporary));
  }
}

// The server starts refusing every write right after a publication (a full
// disk, a quota), then takes writes again: every picture published before
// is still there, in order, and the waiting capture goes out.
TEST_P(WorkerRemoteSetFaults, WritesRefusedRightAfterAPublicationLoseNothing) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(GetParam())));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {1, 2, 3, 4, 5}, server->root());
  std::atomic<bool> refusing{false};
  std::atomic<int> refused{0};
  proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
    if (!refusing) return std::nullopt;
    for (const char* verb : {"STOR ", "DELE ", "RNFR ", "RNTO "}) {
      if (line.rfind(verb, 0) == 0) {
        ++refused;
        return std::string("550 No space left on device.\r\n");
      }
    }
    return std::nullopt;
  });
  Station station;
  station.drop_capture("first.jpg", jpeg("first"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] first.jpg envoyé.", 10s));
  refusing = true;
  station.drop_capture("second.jpg", jpeg("second"));
  ASSERT_TRUE(run.wait_for([&](const auto&) { return refused >= 6; }, 10s));
  const std::map<int, std::string> after_first = {{1, jpeg("first")}, {2, "old1"}, {3, "old2"},
                                                  {4, "old3"},  {5, "old4"}, {6, "old5"}};
  EXPECT_EQ(remote_set(server->root() / "pics"), after_first);

  refusing = false;
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] second.jpg envoyé.", 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(remote_set(server->root() / "pics"),
            (std::map<int, std::string>{{1, jpeg("second")}, {2, jpeg("first")}, {3, "old1"}, {4, "old2"}, {5, "old3"},
                                        {6, "old4"}, {7, "old5"}}));
}

// The server dies once it has created the temporary and the bytes are
// flowing, and comes back: the capture goes out whole, and no reader of the
// set ever sees an empty or cut picture.
TEST_P(WorkerRemoteSetFaults, AServerKilledInTheMiddleOfTheTemporaryStoreShowsNoBrokenPicture) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(GetParam())));
  lay_out_remote_set(server->root() / "pics", {1, 2, 3}, server->root());
  // Large enough that the store is still under way when the killer thread
  // gets its turn, also with the client emulated (arm64 under QEMU) and the
  // machine busy.
  const std::string big = picture('k', 64 * 1024 * 1024);
  const fs::path temporary = server->root() / "pics" / upload_temporary(1);
  FtpTestServer* victim = server.get();
  std::atomic<bool> claimed{false};
  std::atomic<bool> killed{false};
  // Started by the proxy's thread, set in `killed` only once it exists, and
  // joined whatever way the test ends: the proxy, which could still start
  // it, is declared after it and so goes first.
  std::jthread killer;
  CommandProxy proxy(server->port());
  proxy.set_hook([&](std::string_view line) {
    if (line == "STOR " + upload_temporary(1) && !claimed.exchange(true)) {
      killer = std::jthread([&] {
        // Bounded: the temporary appears within moments of the STOR.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
          std::error_code missing;
          const auto size = fs::file_size(temporary, missing);
          if ((!missing && size > 0) || std::chrono::steady_clock::now() >= deadline) break;
          std::this_thread::yield();
        }
        victim->stop();
      });
      killed.store(true);
    }
    return true;
  });
  WebPageView view(server->root() / "pics", server->root(), {big});
  Station station;
  station.drop_capture("big.jpg", big);
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, restart_timings(), station.base());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!killed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(killed);
  killer.join();
  EXPECT_LT(fs::file_size(temporary), big.size()) << "the store was cut";
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "old1"}, {2, "old2"}, {3, "old3"}}));

  ASSERT_TRUE(server->restart()) << server->output();
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] big.jpg envoyé.", restart_bound)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  view.stop();
  EXPECT_EQ(view.broken(), std::vector<std::size_t>{});
  const auto set = remote_set(server->root() / "pics");
  ASSERT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.at(1) == big) << "image1.jpg is the whole capture";
  EXPECT_EQ(set.at(2), "old1");
  EXPECT_EQ(set.at(4), "old3");
}

// A station's web page reloading all the time while captures and status
// pictures are published over several connections: every "image1.jpg" and
// "Status.gif" it gets is whole.
TEST_P(WorkerRemoteSetFaults, AWebPageNeverSeesABrokenPicture) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(GetParam())));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  const std::string on_air = "GIF89a" + std::string(2 * 1024 * 1024, 'n');
  const std::string off_air = "GIF89a" + std::string(2 * 1024 * 1024, 'f');
  fs::create_directories(station.base() / "Status");
  write_file(station.base() / "Status" / "OnAir.gif", on_air);
  write_file(station.base() / "Status" / "OffAir.gif", off_air);
  std::set<std::string> whole = {on_air, off_air};
  std::vector<std::string> captures;
  for (char c = 'a'; c < 'a' + 6; ++c) {
    captures.push_back(picture(c, 3 * 1024 * 1024));
    whole.insert(captures.back());
  }
  WebPageView view(server->root() / "pics", server->root(), whole);
  for (int connection = 0; connection < 2; ++connection) {
    for (int i = 0; i < 3; ++i) station.drop_capture(fmt::format("c{}{}.jpg", connection, i), captures[connection * 3 + i]);
    WorkerRun run(profile_for(server->address(), *server, station), 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] c{}2.jpg envoyé.", connection), 20s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
  }
  view.stop();
  EXPECT_GT(view.reads(), 0u);
  EXPECT_EQ(view.broken(), std::vector<std::size_t>{});
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), off_air);
  EXPECT_TRUE(read_file_text(server->root() / "pics" / "image1.jpg") == captures.back());
}

// Servers that mishandle commands sent together. The capture is published
// once, the set shifts once, and nothing in it is overwritten.
class WorkerPipelineFaults : public WorkerTest {};

// A server that takes the first command of each read and drops the others:
// the worker's first group stalls, the dialogue is marked with PWD, and the
// same connection goes on one command at a time.
TEST_F(WorkerPipelineFaults, AServerDroppingCommandsSentTogetherStillGetsThePublication) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", whole_set(), server->root());
  CommandProxy proxy(server->port());
  proxy.drop_commands_sent_together(true);
  Station station;
  station.drop_capture("new.jpg", jpeg("new"));
  // Short limits: the stall that reveals the drop lasts one reply limit.
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, restart_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 20s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(remote_set(server->root() / "pics"), shifted_full_set({jpeg("new")}));
  EXPECT_FALSE(fs::exists(server->root() / "pics" / upload_temporary(1)));
  const auto lines = proxy.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PWD"), 1) << "one fallback, for the rest of the connection";
  EXPECT_EQ(proxy.sessions(), 1u);
}

// The connection is cut in the middle of the shift: the server has carried
// out a prefix of it. The next connection finishes the shift from the gap
// that prefix left, so no second picture is dropped.
TEST_F(WorkerPipelineFaults, AConnectionCutInTheMiddleOfTheShiftIsFinishedByTheNext) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", whole_set(), server->root());
  CommandProxy proxy(server->port());
  std::atomic<bool> cut{false};
  proxy.set_hook([&](std::string_view line) { return !(line == "RNFR image15.jpg" && !cut.exchange(true)); });
  Station station;
  station.drop_capture("new.jpg", jpeg("new"));
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 20s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_TRUE(cut);
  EXPECT_GE(proxy.sessions(), 2u);
  EXPECT_EQ(remote_set(server->root() / "pics"), shifted_full_set({jpeg("new")}));
  EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] new.jpg envoyé."), 1u);
  const auto second = proxy.lines(2);
  EXPECT_EQ(std::count(second.begin(), second.end(), "DELE image30.jpg"), 0) << "the set was not full any more";
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerRemoteSetFaults,
                         ::testing::ValuesIn(all_server_kinds()),
                         [](const auto& info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace orbisk::test
