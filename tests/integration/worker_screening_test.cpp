#include "upload/capture_screening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/support/worker_fixture.hpp"
#include "pictures/picture_encoder.hpp"

namespace orbisk::test {
namespace {

class WorkerScreening : public WorkerTest {};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A JPEG of a flat grey frame: what a receiver saves when nothing came.
std::string blank_jpeg() {
  DecodedPicture flat = DecodedPicture::allocate(64, 48);
  std::fill(flat.rgba().begin(), flat.rgba().end(), std::uint8_t{128});
  auto bytes = encode_jpeg(flat, 85);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? as_text(*bytes) : std::string{};
}

std::string picture_jpeg() {
  auto bytes = encode_jpeg(make_test_picture(64, 48), 85);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? as_text(*bytes) : std::string{};
}

// A capture held back whose "Refusées" cannot be made (a read-only file
// system) stays where it is, is said once in red, is never sent, and does
// not hold up the picture behind it; with the screening off the same blank
// frame would go out, as every capture did before.
TEST_F(WorkerScreening, AHeldBackCaptureThatCannotBePutAsideIsPassedOverAndSaidOnce) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  ReadOnlyMount refused_folder(station.watched() / "Archives" / "Refusées");
  if (!refused_folder.mounted()) GTEST_SKIP() << "cannot mount a read-only file system here: " << refused_folder.error();
  station.drop_capture("blank.jpg", blank_jpeg());
  station.drop_capture("good.jpg", picture_jpeg());

  ProfileSettings site;
  site.min_content_percent = 90;
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  WorkerRun run(profile_for(address, *server, station), 1, worker_timings(), station.base(), WorkerServices{}, site);
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] good.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  std::this_thread::sleep_for(500ms);  // passes that must neither send it nor say it again
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR] blank.jpg écartée (100 % des lignes vides), non déplacée dans "
                                   "Refusées: "),
            1u)
      << ::testing::PrintToString(run.logs());
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u);
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), picture_jpeg());
  EXPECT_FALSE(fs::exists(server->root() / "pics" / "image2.jpg")) << "the blank frame never reached the set";
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives", "blank.jpg"}));
}

TEST_F(WorkerScreening, WithTheSettingsOffEveryCaptureGoesOutAsBefore) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  station.drop_capture("blank.jpg", blank_jpeg());
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  WorkerRun run(profile_for(address, *server, station), 1, worker_timings(), station.base(), WorkerServices{},
                ProfileSettings{});
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] blank.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), blank_jpeg());
}

}  // namespace
}  // namespace orbisk::test
