#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

using WorkerFiles = WorkerTest;

// Peak resident memory of this process in KiB (VmHWM), and a way to start
// measuring it afresh (Linux resets it on "5" written to clear_refs).
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}
bool reset_peak_resident() { return std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false; }

// A sparse file of `size` bytes that begins like a JPEG, with a distinct
// mark every MiB, so a piece sent twice, lost or out of order shows.
void make_large_capture(const fs::path& file, std::size_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (std::size_t at = 0; at + 16 <= size; at += 1024 * 1024) {
    const std::string mark = fmt::format("{:016}", at);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)), 16);
  }
  const std::string start = jpeg("");  // the worker sends nothing else
  ASSERT_EQ(::pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  ::close(fd);
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> piece_a(1 << 20), piece_b(1 << 20);
  for (;;) {
    in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
    in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (!std::equal(piece_a.begin(), piece_a.begin() + in_a.gcount(), piece_b.begin())) return false;
    if (in_a.gcount() == 0) return true;
  }
}

// A capture far bigger than what the worker holds in memory goes out whole,
// a piece at a time, and the capture behind it follows.
TEST_F(WorkerFiles, ACaptureOfAnySizeIsStreamedWithBoundedMemory) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  constexpr std::size_t size = 768u * 1024 * 1024;
  make_large_capture(station.watched() / "big.jpg", size);
  const fs::path kept = station.base() / "big-original.jpg";
  make_large_capture(kept, size);
  std::this_thread::sleep_for(20ms);
  station.drop_capture("small.jpg", jpeg("small"));
  ASSERT_TRUE(reset_peak_resident());
  const std::size_t before = peak_resident_kib();

  Timings timings = worker_timings();
  timings.capture_settle = 0ms;
  WorkerRun run(profile_for(server->address(), *server, station), 1, timings, station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] big.jpg envoyé.", 120s));
  const std::size_t growth_kib = peak_resident_kib() - before;
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] small.jpg envoyé.", 10s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_LT(growth_kib, 64u * 1024) << "the peak grew by " << growth_kib << " KiB for a " << size / (1024 * 1024)
                                    << " MiB capture";
  EXPECT_EQ(fs::file_size(server->root() / "pics" / "image2.jpg"), size);
  EXPECT_TRUE(same_content(server->root() / "pics" / "image2.jpg", kept)) << "byte for byte";
  EXPECT_EQ(read_file_text(station.last_picture(1)), jpeg("small"));
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("small"));
}

// A FIFO would block an ordinary open until a writer comes, for ever: as a
// capture it is no capture, as a status picture it counts as missing, and
// the worker goes on with everything else.
TEST_F(WorkerFiles, FifosAreSkippedAsCapturesAndAsStatusPictures) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::vsftpd)));
  CommandProxy proxy(server->port());
  lay_out_remote_set(server->root() / "pics", {}, server->root());
  Station station;
  fs::create_directories(station.base() / "Status");
  ASSERT_EQ(::mkfifo((station.base() / "Status" / "OnAir.gif").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((station.base() / "Status" / "OffAir.gif").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((station.watched() / "a-pipe.jpg").c_str(), 0644), 0);
  std::this_thread::sleep_for(20ms);
  station.drop_capture("real.jpg", jpeg("real"));

  WorkerRun run(profile_for(proxy.address(), *server, station), 1, worker_timings(), station.base());
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] real.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.count_log_starting("FTP1: Status mis à jour"), 0u);
  EXPECT_EQ(count_of(proxy.lines(), "CWD /"), 0u) << "no status picture, no folder change for it";
  EXPECT_EQ(read_file_text(server->root() / "pics" / "image1.jpg"), jpeg("real"));
  EXPECT_TRUE(fs::exists(station.watched() / "a-pipe.jpg"));
}

}  // namespace
}  // namespace orbisk::test
