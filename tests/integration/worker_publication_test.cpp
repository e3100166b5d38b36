#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

std::string local_stamp(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

class WorkerPublication : public WorkerTest, public ::testing::WithParamInterface<FtpServerKind> {};

// The worker's whole life against a real server: on-air picture, the folder,
// three captures in creation order onto a full remote set, and off-air on
// stop, with every command and every message in its place.
TEST_P(WorkerPublication, PublishesCapturesOldestFirstWithExactlyTheExpectedCommandsAndMessages) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(GetParam())));
  CommandProxy proxy(server->port());
  Station station;
  station.put_status_pictures(true, true);
  lay_out_remote_set(server->root() / "pics", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
                     server->root());
  fs::create_directory(station.watched() / "x.jpg");
  write_file(station.watched() / "notes.txt", "not a picture");
  const std::string b = std::string("\xFF\xD8\xFF\xE0 b\r\n", 8) + std::string(20'000, 'b');
  const std::string a = std::string("\xFF\xD8\xFF\xE0 a\r\n\0", 9);
  const std::string c = "\xFF\xD8\xFF c";
  station.drop_capture("b.JPG", b);  // created first, though it sorts after a.jpg by name
  station.drop_capture("a.jpg", a);
  station.drop_capture("c.jpg", c);
  const std::time_t began = std::time(nullptr);

  // Through the relay, STOR reaches the server later than the data
  // connection opens: the bytes must wait for the server's go-ahead.
  const std::string address = proxy.address();
  WorkerRun run(profile_for(address, *server, station), 2, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP2: [SUCCÈS] c.jpg envoyé.", 20s)) << server->output();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  const std::time_t ended = std::time(nullptr);

  const std::vector<UiMessage> expected = {
      Log{fmt::format("FTP2: [ACTION] Connexion FTP à {}...", address)},
      Log{"FTP2: [SUCCÈS] Connecté."},
      Log{"FTP2: Status mis à jour (OnAir.gif)"},
      ImageUpdated{2},
      Log{"FTP2: [SUCCÈS] b.JPG envoyé."},
      ImageUpdated{2},
      Log{"FTP2: [SUCCÈS] a.jpg envoyé."},
      ImageUpdated{2},
      Log{"FTP2: [SUCCÈS] c.jpg envoyé."},
      Log{"FTP2: Status mis à jour (OffAir.gif)"},
  };
  EXPECT_EQ(run.messages(), expected);

  const std::vector<std::string> folder = {"CWD pics"};
  const std::vector<std::string> leave = {"QUIT"};
  const auto publication = publication_commands(2, full_set_shift());
  EXPECT_EQ(without_login(proxy.lines()),
            joined(status_commands(2), folder, publication, publication, publication, status_commands(2), leave));
  EXPECT_EQ(proxy.sessions(), 1u);

  EXPECT_EQ(remote_set(server->root() / "pics"), shifted_full_set({c, a, b}));
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
  EXPECT_EQ(read_file_text(station.last_picture(2)), c);

  // Each capture left the watched folder for the archive, under the local
  // time of its move; nothing else moved.
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives", "notes.txt", "x.jpg"}));
  std::map<std::string, std::string> archived;
  const std::regex stamped(R"((\d{8}_\d{6})_(.+))");
  for (const auto& entry : fs::directory_iterator(station.watched() / "Archives")) {
    const std::string name = entry.path().filename().string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, stamped)) << name;
    EXPECT_GE(parts[1].str(), local_stamp(began)) << name;
    EXPECT_LE(parts[1].str(), local_stamp(ended)) << name;
    archived[parts[2].str()] = read_file_text(entry.path());
  }
  EXPECT_EQ(archived, (std::map<std::string, std::string>{{"a.jpg", a}, {"b.JPG", b}, {"c.jpg", c}}));
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerPublication,
                         ::testing::ValuesIn(all_server_kinds()),
                         [](const auto& info) { return std::string(to_string(info.param)); });

using WorkerRemoteSet = WorkerTest;

// The set never gets listed: SIZE tells which names exist. Only the pictures
// below the lowest free number move, so a gap is filled rather than pushing
// the oldest picture out, and only a full set loses "image30.jpg".
TEST_F(WorkerRemoteSet, OnePublicationShiftsWhateverTheSetHolds) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  std::vector<int> all;
  for (int k = 1; k <= 30; ++k) all.push_back(k);
  const struct {
    const char* what;
    std::vector<int> before;
    std::map<int, std::string> after;
  } cases[] = {
      {"full", all, shifted_full_set({jpeg("new")})},
      {"only image1.jpg", {1}, {{1, jpeg("new")}, {2, "old1"}}},
      {"gaps", {1, 3, 29, 30}, {{1, jpeg("new")}, {2, "old1"}, {3, "old3"}, {29, "old29"}, {30, "old30"}}},
      {"image1.jpg missing", {2, 3}, {{1, jpeg("new")}, {2, "old2"}, {3, "old3"}}},
      {"empty", {}, {{1, jpeg("new")}}},
  };
  int folder_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station;
    const std::string folder = fmt::format("set{}", ++folder_number);
    lay_out_remote_set(server->root() / folder, c.before, server->root());
    station.drop_capture("new.jpg", jpeg("new"));
    FtpProfile profile = profile_for(server->address(), *server, station);
    profile.remote_folder = folder;
    WorkerRun run(profile, 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 10s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(remote_set(server->root() / folder), c.after);
  }
}

// Without a name the archive would be the watched folder itself, and the
// archived capture would be published again at every pass.
TEST_F(WorkerRemoteSet, AnEmptyArchiveNameArchivesIntoAFolderNamedAfterTheProfile) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.drop_capture("once.jpg", jpeg("once"));
  FtpProfile profile = profile_for(proxy.address(), *server, station);
  profile.name = "";
  WorkerRun run(profile, 3, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP3: [SUCCÈS] once.jpg envoyé.", 10s));
  std::this_thread::sleep_for(500ms);  // several passes
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(count_of(proxy.lines(), "RNTO image1.jpg"), 1u);
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"FTP3"}));
  std::vector<std::string> archived;
  for (const auto& entry : fs::directory_iterator(station.watched() / "FTP3"))
    archived.push_back(entry.path().filename().string());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0], std::regex(R"(\d{8}_\d{6}_once\.jpg)"))) << archived[0];
}

using WorkerSettle = WorkerTest;

// The receiving software writes a picture over several seconds; Linux lets
// anyone read it meanwhile. The worker waits until it has been left alone
// for the settle time (the product's 1 s here) and publishes it once, whole.
TEST_F(WorkerSettle, ACaptureWrittenSlowlyIsPublishedWholeOnceAfterItsLastWrite) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  Timings timings = worker_timings();
  timings.capture_settle = Timings{}.capture_settle;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] Connecté.", 10s));

  std::string whole = jpeg("");
  {
    std::ofstream out(station.watched() / "slow.jpg", std::ios::binary);
    out << whole;
    for (int piece = 0; piece < 7; ++piece) {
      const std::string bytes(20'000, static_cast<char>('0' + piece));
      out << bytes << std::flush;
      whole += bytes;
      if (piece < 6) std::this_thread::sleep_for(500ms);
    }
  }
  const auto last_write = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] slow.jpg envoyé.", 10s));
  std::this_thread::sleep_for(500ms);
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), whole);
  EXPECT_FALSE(fs::exists(server->root() / "pics" / "image2.jpg"));
  std::vector<std::chrono::steady_clock::time_point> stores;
  for (const auto& command : proxy.commands())
    if (command.line == "STOR " + upload_temporary(1)) stores.push_back(command.at);
  ASSERT_EQ(stores.size(), 1u);
  // File times come from a coarse clock: allow it a few ms.
  EXPECT_GE(stores[0] - last_write, timings.capture_settle - 30ms);
}

}  // namespace
}  // namespace orbisk::test
