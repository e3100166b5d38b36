// The move of a published capture into the archive when the file system
// stops answering in the middle of it: a move given up never takes effect
// behind the worker's back, so the capture is neither lost from the queue
// nor published twice, and its "envoyé" line comes when it is moved at last.

#include "upload/capture_publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/linux/open_hold.hpp"
#include "support/run_coroutine.hpp"
#include "support/scratch_dir.hpp"
#include "unit/capture_queue_support.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server that takes every store and every change: only what the
// publication does with the local files is looked at here.
class AcceptingSession final : public TransferSession {
 public:
  int stores = 0;

  void enter_status_folder() override {}
  asio::awaitable<TransferResult> enter_folder(std::string) override { co_return TransferResult{}; }
  asio::awaitable<TransferResult> store(std::string, ByteSource& bytes) override {
    ++stores;
    for (;;) {
      auto piece = co_await bytes.next_piece();
      if (!piece) co_return unexpected(piece.error());
      if (piece->empty()) co_return TransferResult{};
    }
  }
  asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe(std::vector<std::string> names) override {
    co_return std::vector<Presence>(names.size(), Presence::absent);
  }
  asio::awaitable<Expected<std::vector<Presence>, TransferError>> probe_and_store(std::vector<std::string> names,
                                                                                 std::string name,
                                                                                 ByteSource& bytes) override {
    auto stored = co_await store(std::move(name), bytes);
    if (!stored) co_return unexpected(stored.error());
    co_return std::vector<Presence>(names.size(), Presence::absent);
  }
  asio::awaitable<Expected<std::vector<ChangeOutcome>, TransferError>> change(
      std::vector<FolderChange> changes) override {
    co_return std::vector<ChangeOutcome>(changes.size(), ChangeOutcome::done);
  }
  asio::awaitable<TransferResult> keep_alive() override { co_return TransferResult{}; }
  asio::awaitable<TransferResult> close() override { co_return TransferResult{}; }
  asio::awaitable<bool> recover(std::chrono::steady_clock::time_point) override { co_return true; }
  bool is_lost() const override { return false; }
  ServerQuirks quirks() const override { return {}; }
};

std::vector<std::string> logs_of(MessageReceiver& rx) {
  std::vector<std::string> lines;
  for (auto message = rx.try_receive(); message; message = rx.try_receive()) {
    if (const auto* log = std::get_if<Log>(&*message)) lines.push_back(log->text);
  }
  return lines;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  }
  return files;
}

// The archive on another file system than the watched folder, so the move
// copies, and the copy's open of the capture is held past the time limit.
TEST(CaptureArchive, AMoveGivenUpNeverHappensAndTheCaptureIsArchivedOnceAtTheNextPass) {
  testing::ScratchDir base("orbisk-archive-move");
  testing::ScratchDir other_volume("orbisk-archive-volume", "/dev/shm");
  struct stat base_info {}, other_info {};
  ASSERT_EQ(::stat(base.path().c_str(), &base_info), 0);
  ASSERT_EQ(::stat(other_volume.path().c_str(), &other_info), 0);
  if (base_info.st_dev == other_info.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the scratch";

  PublicationPlaces places;
  places.watched = base.path() / "watched";
  places.archive = other_volume.path() / "archive";
  places.last_picture = base.path() / "LastImage" / "Ftp1.jpg";
  fs::create_directories(places.watched);
  const fs::path capture = places.watched / "x.jpg";
  const std::string content = "\xFF\xD8\xFF" + std::string(100'000, 'j');
  test::write_file(capture, content);

  // Opens of the capture: the store's, the LastImage copy's, then the move's.
  testing::OpenHold hold(capture, 2);
  if (!hold.active()) GTEST_SKIP() << "cannot hold a file's opens here: " << hold.error();

  auto [ui_tx, ui_rx] = make_message_channel();
  auto budget = std::make_shared<AbandonBudget>(4);
  BlockingWork work(budget);
  const FileAccess files{work, 300ms};
  AcceptingSession session;
  PublicationState state;
  auto pass = [&]() -> asio::awaitable<void> {
    co_await publish_capture(session, state, places, ui_tx, 1, 0ms, files);
  };

  test::run_coroutine(pass);
  EXPECT_EQ(hold.held(), 1u) << "the move's copy was under way when its wait was given up";
  EXPECT_EQ(session.stores, 1);
  EXPECT_TRUE(logs_of(ui_rx).empty()) << "not archived: no envoyé line yet";

  // The stuck call returns, long after its caller stopped waiting.
  hold.release();
  const auto give_up_at = std::chrono::steady_clock::now() + 10s;
  while (budget->used() > 0 && std::chrono::steady_clock::now() < give_up_at) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(budget->used(), 0u) << "the move's thread finished";
  EXPECT_TRUE(fs::exists(capture)) << "a move given up leaves the capture in the queue";
  EXPECT_TRUE(files_in(places.archive).empty()) << "and nothing of it in the archive";

  test::run_coroutine(pass);
  EXPECT_EQ(session.stores, 1) << "already on the server: only its move is made again";
  EXPECT_FALSE(fs::exists(capture));
  const auto archived = files_in(places.archive);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived.front().filename().string().ends_with("_x.jpg")) << archived.front();
  EXPECT_TRUE(test::read_file_text(archived.front()) == content) << "the archived capture differs";
  EXPECT_EQ(logs_of(ui_rx), std::vector<std::string>{"FTP1: [SUCCÈS] x.jpg envoyé."});
}

}  // namespace
}  // namespace orbisk
