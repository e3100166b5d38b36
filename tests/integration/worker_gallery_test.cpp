#include "upload/gallery_publication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "integration/support/gallery_files.hpp"
#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

// What the gallery puts on the wire after a publication: orbisk.json stored
// aside and renamed into place; in a session's first, the page looked for,
// and stored the same way when it has to be.
std::vector<std::string> gallery_commands(bool first_of_session, bool page_stored) {
  const std::string temporary = "orbisk-ftp1-gallery.tmp";
  std::vector<std::string> lines = {"PASV", "STOR " + temporary, "RNFR " + temporary, "RNTO orbisk.json"};
  if (first_of_session) lines.push_back("SIZE index.html");
  if (page_stored) {
    for (const char* line : {"PASV", "STOR ", "RNFR ", "RNTO index.html"}) {
      const std::string text = line;
      lines.push_back(text.back() == ' ' ? text + temporary : text);
    }
  }
  return lines;
}

// The shift of a set holding image1 to image{count}: each moves up by one.
std::vector<std::string> growing_set_shift(int count) {
  std::vector<std::string> lines;
  for (int k = count; k >= 1; --k) {
    lines.push_back(fmt::format("RNFR image{}.jpg", k));
    lines.push_back(fmt::format("RNTO image{}.jpg", k + 1));
  }
  return lines;
}

struct Published {
  std::string name;
  std::string content;
  std::int64_t received_ms = 0;
};

// orbisk.json lists exactly `newest_first` as image1, image2, ...: names,
// sizes, the captures' times, and publication times in order.
void expect_listed(const nlohmann::json& json, const std::vector<Published>& newest_first, bool on_air) {
  EXPECT_EQ(json["format"], 1);
  EXPECT_EQ(json["profile"], "Archives");
  EXPECT_EQ(json["on_air"], on_air);
  const auto& pictures = json["pictures"];
  ASSERT_EQ(pictures.size(), newest_first.size()) << json.dump(1);
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    SCOPED_TRACE(newest_first[i].name);
    const auto& picture = pictures[i];
    EXPECT_EQ(picture["file"], fmt::format("image{}.jpg", i + 1));
    EXPECT_EQ(picture["number"], i + 1);
    EXPECT_EQ(picture["original"], newest_first[i].name);
    EXPECT_EQ(picture["size"], newest_first[i].content.size());
    EXPECT_EQ(picture["received"], newest_first[i].received_ms);
    ASSERT_TRUE(picture["published"].is_number_integer());
    if (i > 0) {
      EXPECT_LE(picture["published"].get<std::int64_t>(), pictures[i - 1]["published"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(json["updated"], pictures[0]["published"]);
}

using WorkerGallery = WorkerTest;

// Three publications, then a restart on the same station folder: the page
// is stored once, orbisk.json always matches the set and says when the
// station leaves and comes back, and the gallery's commands come only after
// the capture has become "image1.jpg".
TEST_F(WorkerGallery, ListsTheSetNewestFirstStoresThePageOnceAndKeepsTheOlderEntriesAcrossARestart) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  CommandProxy proxy(server->port());
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  Station station;
  std::vector<Published> published;  // oldest first
  const auto publish = [&](std::string name, std::string content) {
    station.drop_capture(name, content);
    published.push_back({name, content, modified_ms(station.watched() / name)});
    return wait_for_gallery(pics, published.size(), 10s);
  };
  const auto newest_first = [&] { return std::vector<Published>(published.rbegin(), published.rend()); };

  std::optional<FileStamp> page;
  {
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base(), {},
                  with_gallery());
    ASSERT_TRUE(publish("a.jpg", jpeg("a"))) << server->output();
    page = stamp_of(pics / "index.html");
    ASSERT_TRUE(publish("b.JPG", jpeg(std::string(2'000, 'b'))));
    ASSERT_TRUE(publish("c.jpg", jpeg(std::string(30'000, 'c'))));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 0u);
  }
  EXPECT_EQ(remote_set(pics), (std::map<int, std::string>{{1, published[2].content}, {2, published[1].content},
                                                          {3, published[0].content}}));
  expect_listed(*gallery_json(pics), newest_first(), false);
  EXPECT_EQ(stamp_of(pics / "index.html"), page);
  EXPECT_NE(read_file_text(pics / "index.html").find("<title>Archives</title>"), std::string::npos);
  const std::vector<std::string> leave = {"QUIT"};
  EXPECT_EQ(without_login(proxy.lines()),
            joined(std::vector<std::string>{"CWD pics"}, publication_commands(1, {}), gallery_commands(true, true),
                   publication_commands(1, growing_set_shift(1)), gallery_commands(false, false),
                   publication_commands(1, growing_set_shift(2)), gallery_commands(false, false),
                   gallery_commands(false, false), leave));

  // A new run reads what the last one knew: the older pictures stay listed,
  // and the page, of the same version and in place, is left alone. (Two
  // publications: the second begins only once the first one's gallery is
  // done, page and all.)
  {
    WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base(), {},
                  with_gallery());
    const auto on_air_again = [&] {
      const auto json = gallery_json(pics);
      return json && (*json)["on_air"] == true && (*json)["pictures"].size() == 3;
    };
    for (int i = 0; i < 500 && !on_air_again(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(on_air_again()) << "on air again before any new picture";
    ASSERT_TRUE(publish("d.jpg", jpeg("dd")));
    ASSERT_TRUE(publish("e.jpg", jpeg("eee")));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
  }
  expect_listed(*gallery_json(pics), newest_first(), false);
  EXPECT_EQ(stamp_of(pics / "index.html"), page);
  EXPECT_EQ(count_of(proxy.lines(), "SIZE index.html"), 2u);  // once per session
  EXPECT_EQ(count_of(proxy.lines(), "RNTO index.html"), 1u);
  EXPECT_TRUE(fs::exists(station.base() / "Galerie" / "Ftp1.json"));
}

// A gallery that cannot be kept does not stop the pictures: each capture is
// still published and archived, the server's orbisk.json still follows, and
// the journal hears of it once.
TEST_F(WorkerGallery, ARecordThatCannotBeSavedIsSaidOnceWhileThePublicationsGoOn) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  Station station;
  write_file(station.base() / "Galerie", "a file where the folder should be");
  WorkerRun run(profile_for(server->address(), *server, station), 1, worker_timings(), station.base(), {},
                with_gallery());
  station.drop_capture("a.jpg", jpeg("a"));
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] a.jpg envoyé.", 10s));
  ASSERT_TRUE(wait_for_gallery(pics, 1, 10s));
  station.drop_capture("b.jpg", jpeg("b"));
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] b.jpg envoyé.", 10s));
  ASSERT_TRUE(wait_for_gallery(pics, 2, 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.count_log("FTP1: [ERREUR] Galerie non mise à jour (Ftp1.json: Not a directory)"), 1u);
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u);
  EXPECT_EQ(remote_set(pics), (std::map<int, std::string>{{1, jpeg("b")}, {2, jpeg("a")}}));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives"}));
}

// A server that will not take the gallery's files: the pictures go on, the
// journal hears of it once, and once the server takes them again orbisk.json
// lists every picture published meanwhile.
TEST_F(WorkerGallery, AServerThatRefusesItIsSaidOnceAndCaughtUpWithOnceItTakesItAgain) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  CommandProxy proxy(server->port());
  std::atomic<bool> refusing{true};
  proxy.set_responder([&](std::string_view line) -> std::optional<std::string> {
    if (!refusing || line != "RNFR orbisk-ftp1-gallery.tmp") return std::nullopt;
    return "550 Permission denied.\r\n";
  });
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  Station station;
  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base(), {},
                with_gallery());
  for (const char* name : {"a.jpg", "b.jpg"}) {
    station.drop_capture(name, jpeg(name));
    ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] {} envoyé.", name), 10s));
  }
  refusing = false;
  station.drop_capture("c.jpg", jpeg("c.jpg"));
  ASSERT_TRUE(wait_for_gallery(pics, 3, 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.count_log("FTP1: [ERREUR] Galerie non mise à jour (Rename refused: orbisk-ftp1-gallery.tmp to "
                          "orbisk.json)"),
            1u);
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u);
  const auto listed = *gallery_json(pics);
  std::vector<std::string> originals;
  for (const auto& picture : listed["pictures"]) originals.push_back(picture["original"]);
  EXPECT_EQ(originals, (std::vector<std::string>{"c.jpg", "b.jpg", "a.jpg"}));
  EXPECT_EQ(remote_set(pics),
            (std::map<int, std::string>{{1, jpeg("c.jpg")}, {2, jpeg("b.jpg")}, {3, jpeg("a.jpg")}}));
  EXPECT_FALSE(fs::exists(pics / "orbisk-ftp1-gallery.tmp"));
}

TEST_F(WorkerGallery, WithoutItNeitherFileAppears) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  Station station;
  WorkerRun run(profile_for(server->address(), *server, station), 1, worker_timings(), station.base());
  station.drop_capture("a.jpg", jpeg("a"));
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] a.jpg envoyé.", 10s));
  station.drop_capture("b.jpg", jpeg("b"));
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] b.jpg envoyé.", 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pics)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"image1.jpg", "image2.jpg"}));
  EXPECT_FALSE(fs::exists(station.base() / "Galerie"));
}

}  // namespace
}  // namespace orbisk::test
