// The SFTP session against two real SFTP servers, OpenSSH's sshd
// (internal-sftp) and ProFTPD's mod_sftp: every test body runs against
// each. Login by password, key file and agent; the host key check; stores,
// probes and change groups as the publication uses them. The session's
// life after that (requests in flight, keep-alive, a lost or cut
// connection, a stop) is in sftp_session_lifetime_test.cpp.

#include "sftp/sftp_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/binary_bytes.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_limits.hpp"
#include "integration/support/sftp_client_setup.hpp"
#include "integration/support/sftp_servers.hpp"
#include "integration/support/sftp_session_fixture.hpp"
#include "support/linux/open_hold.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The second field of ssh-keygen -l's line: "SHA256:...".
std::string fingerprint_field(const std::string& line) {
  // In "256 SHA256:abc host (ED25519)" the first space is at 3, so the field starts at 4 and ends
  // before the next space: "SHA256:abc".
  const auto start = line.find(' ') + 1;
  return line.substr(start, line.find(' ', start) - start);
}

std::string kind_name(const ::testing::TestParamInfo<SftpServerKind>& info) {
  return std::string(to_string(info.param));
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpSessionTest, ::testing::ValuesIn(all_sftp_server_kinds()), kind_name);

// ---- login -------------------------------------------------------------------

TEST_P(SftpSessionTest, LogsInByPasswordKeyFileOrAgentAndRefusesWhatDoesNotFit) {
  auto agent = SshAgent::start();
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_TRUE((*agent)->add(server_->client_key()));
  // The client key with a passphrase: usable only through an agent.
  const fs::path locked = ssh_.path() / "locked_key";
  // A copy, because ssh-keygen -p rewrites the file in place and the other cases need the key
  // without a passphrase.
  fs::copy_file(server_->client_key(), locked);
  ASSERT_TRUE(run_to_end({"/usr/bin/ssh-keygen", "-q", "-p", "-N", "a passphrase", "-f", locked.string()},
                         ssh_.path() / "keygen.log"));

  // The login is a function and not a value because making one can also change the SSH folder, and
  // that must happen just before the session of its own case. An empty failure means the login
  // must succeed.
  struct Case {
    const char* what;
    std::function<sftp::Login()> login;
    std::optional<OpenFailure::Stage> failure;
  };
  const std::vector<Case> cases = {
      {"password", [&] { return password_login(); }, std::nullopt},
      {"key file", [&] { return key_login(); }, std::nullopt},
      {"agent, no key file", [&] {
         // The key file case before this one left the key in the folder; without the removal it
         // could log in and hide a broken agent login.
         fs::remove(ssh_.path() / "id_ed25519");
         return sftp::Login{server_->user(), {}, ssh_.path(), (*agent)->socket().string()};
       }, std::nullopt},
      {"wrong password", [&] { return sftp::Login{server_->user(), "not the password", ssh_.path(), {}}; },
       OpenFailure::Stage::login},
      {"no password, no agent, no key file", [&] {
         fs::remove(ssh_.path() / "id_ed25519");
         return sftp::Login{server_->user(), {}, ssh_.path(), {}};
       }, OpenFailure::Stage::login},
      {"key file with a passphrase", [&] {
         // Neither a password nor an agent is given, so the locked key is all the session has to
         // offer.
         ssh_.key(locked);
         return sftp::Login{server_->user(), {}, ssh_.path(), {}};
       }, OpenFailure::Stage::login},
      {"agent socket that is not there", [&] {
         // Clears away the locked key of the case before, so the missing socket is all this login
         // has.
         fs::remove(ssh_.path() / "id_ed25519");
         return sftp::Login{server_->user(), {}, ssh_.path(), (ssh_.path() / "no-agent").string()};
       }, OpenFailure::Stage::login},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    run_coroutine([&]() -> asio::awaitable<void> {
      RecordingTrace trace;
      const auto login = test.login();
      auto opened = co_await open(login, 0, &trace);
      if (test.failure) {
        EXPECT_FALSE(opened);
        if (!opened) {
          EXPECT_EQ(opened.error().stage, *test.failure) << opened.error().text;
        }
      } else {
        EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
        if (!opened) co_return;
        // A login alone does not show that file requests work, so each successful session also
        // probes a name that is not there before it closes.
        const std::vector<std::string> missing{"nothing-here.jpg"};
        auto presence = co_await (*opened)->probe(missing);
        EXPECT_TRUE(presence && presence->front() == Presence::absent);
        EXPECT_TRUE(co_await (*opened)->close());
      }
      EXPECT_FALSE(trace.mentions(server_->password())) << "the password reached the trace";
      // Past this point the session was refused as intended, so error() below has something to
      // read.
      if (opened || !test.failure) co_return;
      EXPECT_EQ(opened.error().text.find(server_->password()), std::string::npos);
    });
  }
}

// An agent socket where something listens and never answers (a stuck agent,
// or Windows's pipe of a hung service): the agent is given up at the limit
// and the failure says so, and meanwhile the runtime's one thread runs on.
TEST_P(SftpSessionTest, AnAgentThatNeverAnswersIsGivenUpAtTheLimitWhileTheRuntimeRunsOn) {
  using namespace asio::experimental::awaitable_operators;
  const fs::path socket_path = ssh_.path() / "silent-agent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof where.sun_path);
  std::strcpy(where.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections complete in its queue; nothing is ever read or written

  Timings timings = short_timings();
  timings.reply_limit = 2s;
  bool opening_done = false;
  Clock::duration longest_gap{};
  Clock::duration took{};
  std::optional<Expected<Session, OpenFailure>> opened;
  auto opening = [&]() -> asio::awaitable<void> {
    const auto started = Clock::now();
    const sftp::Login login{server_->user(), {}, ssh_.path(), socket_path.string()};
    opened.emplace(co_await sftp::open_session("127.0.0.1", server_->port(), login, timings, {}, nullptr, 1));
    took = Clock::now() - started;
    opening_done = true;
  };
  // Another task on the same runtime thread: how long it was ever kept waiting.
  auto ticking = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last = Clock::now();
    for (int tick = 0; !opening_done && tick < 3000; ++tick) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      longest_gap = std::max(longest_gap, Clock::now() - last);
      last = Clock::now();
    }
  };
  run_coroutine([&]() -> asio::awaitable<void> { co_await (opening() && ticking()); });
  ::close(listener);

  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  if (!*opened) {
    EXPECT_EQ((*opened).error().stage, OpenFailure::Stage::login);
    const std::string said = "; the SSH agent at " + socket_path.string() + " did not answer within 2 s";
    EXPECT_TRUE((*opened).error().text.ends_with(said)) << (*opened).error().text;
  }
  EXPECT_LT(took, 2 * timings.reply_limit) << "the agent was given up at its limit";
  EXPECT_LT(longest_gap, timings.reply_limit / 2) << "the runtime's thread was held while the agent was waited for";
}

// A host that turned "password" authentication off asks for the password
// through keyboard-interactive prompts instead.
class SftpKeyboardInteractiveTest : public SftpFixture {
 protected:
  // Only ProFTPD is set up this way, so this test is not one of the parameterised ones.
  void SetUp() override {
    SftpServerOptions options{SftpServerKind::proftpd};
    options.keyboard_interactive_only = true;
    start_server(options);
  }
};

TEST_F(SftpKeyboardInteractiveTest, ThePasswordAnswersTheHiddenPrompt) {
  run_coroutine([&]() -> asio::awaitable<void> {
    RecordingTrace trace;
    const auto password = password_login();
    auto opened = co_await open(password, 0, &trace);
    EXPECT_TRUE(opened) << failure_text(opened) << "\n" << server_->output();
    // A successful login does not tell by which method the password was given; the trace does.
    EXPECT_TRUE(trace.mentions("with the password (keyboard-interactive)"));
    // (Named first: GCC 12 destroys some temporaries of a co_await
    // expression twice.)
    const sftp::Login wrong{server_->user(), "not the password", ssh_.path(), {}};
    auto refused = co_await open(wrong);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().stage, OpenFailure::Stage::login);
      EXPECT_EQ(refused.error().text, "the server refused the password (keyboard-interactive)");
    }
  });
}

// An ssh folder whose files never come (a home folder on a dead network
// mount): each opening gives up its read of known_hosts at the file limit,
// and the threads left in it count against the budget of the file work it
// was given, so repeated attempts never leave more behind than that budget
// allows.
TEST(SftpOpening, ReadsTheSshFolderThroughTheFileWorkItIsGiven) {
  SshFolder ssh;
  ssh.known_hosts("");
  const fs::path known_hosts = ssh.path() / "known_hosts";
  testing::OpenHold hold(known_hosts);
  if (!hold.active()) GTEST_SKIP() << "cannot hold a file's opens here: " << hold.error();
  auto budget = std::make_shared<AbandonBudget>(1);
  BlockingWork files(budget);
  Timings timings = test::loopback_timings();
  timings.file_limit = 200ms;
  run_coroutine([&]() -> asio::awaitable<void> {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const sftp::Login login{"user", "password", ssh.path(), {}};
      auto opened = co_await sftp::open_session("127.0.0.1", 1, login, timings, {}, nullptr, 1, &files);
      EXPECT_FALSE(opened) << "attempt " << attempt;
      if (!opened) {
        EXPECT_EQ(opened.error().stage, OpenFailure::Stage::host_key);
        EXPECT_EQ(opened.error().text,
                  "Cannot read " + known_hosts.string() + ": " +
                      std::make_error_code(std::errc::timed_out).message());
      }
      EXPECT_EQ(budget->used(), 1u) << "attempt " << attempt << ": the stuck read is counted, and only once";
    }
  });
  EXPECT_EQ(hold.held(), 2u) << "the third read waited behind a stuck one instead of a thread of its own";
  hold.release();
  const auto give_up_at = Clock::now() + 10s;
  while (budget->used() > 0 && Clock::now() < give_up_at) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->used(), 0u) << "the thread left in the read is given back once it returns";
}

// ---- host key ----------------------------------------------------------------

TEST_P(SftpSessionTest, UnknownOrChangedHostKeyIsRefusedBeforeAnyFileRequest) {
  // ssh-keygen computes the fingerprint from the public key file, independently of the session, so
  // the message is checked against a second source.
  auto fingerprint_line = ssh_keygen_fingerprint_line(server_->host_public_key_file());
  ASSERT_TRUE(fingerprint_line) << fingerprint_line.error();
  const std::string fingerprint = fingerprint_field(*fingerprint_line);
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << *fingerprint_line;
  const fs::path other_key = ssh_.path() / "other_host_key";
  ASSERT_TRUE(make_ssh_key(other_key));
  std::ifstream other_public(other_key.string() + ".pub");
  std::string other_line;
  std::getline(other_public, other_line);
  const std::string name = "[127.0.0.1]:" + std::to_string(server_->port());

  struct Case {
    const char* what;
    std::string known_hosts;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no known_hosts entry", "", "Host key unknown"},
      {"an entry for port 22 only (another server)", "127.0.0.1 " + server_->host_public_key() + "\n",
       "Host key unknown"},
      {"another key recorded for this server", name + " " + other_line + "\n", "Host key changed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Replaces what start_server recorded, so the true key is not listed for this port in any of
    // the cases.
    ssh_.known_hosts(test.known_hosts);
    run_coroutine([&]() -> asio::awaitable<void> {
      RecordingTrace trace;
      const auto password = password_login();
      auto opened = co_await open(password, 0, &trace);
      EXPECT_FALSE(opened);
      if (opened) co_return;
      EXPECT_EQ(opened.error().stage, OpenFailure::Stage::host_key);
      const std::string& text = opened.error().text;
      EXPECT_NE(text.find(test.says), std::string::npos) << text;
      EXPECT_NE(text.find("ED25519 key " + fingerprint), std::string::npos) << text << "\nssh-keygen: " << *fingerprint_line;
      EXPECT_NE(text.find("sftp -P " + std::to_string(server_->port()) + " " + server_->user() + "@127.0.0.1"),
                std::string::npos)
          << text;
      // Nothing went out after the key exchange: no login, no SFTP request.
      EXPECT_FALSE(trace.mentions("logged in"));
      // Stricter than the check for a login: a single sent line of any kind fails the case.
      for (const auto& line : trace.lines()) EXPECT_NE(line.direction, ProtocolTrace::Direction::sent) << line.text;
    });
  }
  EXPECT_TRUE(fs::is_empty(server_->root()));
  const std::string log = server_->output();
  // The log covers all three attempts, so a login reaching the server in any of them shows here.
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;         // sshd: a login
  EXPECT_EQ(log.find("authentication"), std::string::npos) << log;   // mod_sftp: an attempt
}

// ---- stores ------------------------------------------------------------------

TEST_P(SftpSessionTest, StoresAreByteIdenticalWhateverTheSizeAndPieces) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // Empty; under, at and across one WRITE (32 KiB); more than the 2 MiB of
  // WRITEs in flight, in pieces that do not fall on WRITE boundaries.
  const Case cases[] = {{0, 1}, {1, 1}, {32768, 32768}, {100'000, 7'000}, {5 * 1024 * 1024 + 3, 300'000}};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    for (const auto& test : cases) {
      const auto bytes = binary_bytes(test.size, static_cast<unsigned>(test.size));
      PiecewiseSource source(bytes, test.piece);
      const std::string name = "file-" + std::to_string(test.size) + ".jpg";
      auto stored = co_await session->store(name, source);
      EXPECT_TRUE(stored) << test.size << ": " << (stored ? "" : stored.error().text);
      EXPECT_EQ(read_file_bytes(server_->root() / name), bytes) << test.size;
    }
    // Storing over a file replaces it whole (OPEN truncates).
    const auto shorter = binary_bytes(10, 1);
    PiecewiseSource source(shorter, 10);
    EXPECT_TRUE(co_await session->store("file-100000.jpg", source));
    EXPECT_EQ(read_file_bytes(server_->root() / "file-100000.jpg"), shorter);
    EXPECT_TRUE(co_await session->close());
  }, test::long_scenario_limit);
}

// A capture far larger than memory should hold, from a sparse file.
TEST_P(SftpSessionTest, A512MiBCaptureStreamsWithBoundedMemory) {
  orbisk::testing::ScratchDir local("orbisk-sparse");
  const fs::path capture = local.path() / "capture.jpg";
  constexpr std::uintmax_t size = 512ull * 1024 * 1024;
  { std::ofstream(capture, std::ios::binary); }
  // Extends the empty file without writing data, so the 536,870,912 bytes read as zeros and take
  // next to no disk space here.
  fs::resize_file(capture, size);
  // Reads this process's highest resident size so far, in KiB. The name "VmHWM:" is 6 characters
  // long; stoull skips the blanks after it and stops before "kB".
  auto resident_peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  // Linux forgets the peak on "5" (proc(5), clear_refs).
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = resident_peak_kib();
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    // In pieces of 256 KiB the file makes 2048 of them, so a session that kept them all would
    // reach far past the bound below.
    FileSourceForTest source(capture, 256 * 1024);
    auto stored = co_await session->store("big.jpg", source);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text);
    EXPECT_TRUE(co_await session->close());
  }, test::huge_transfer_limit);
  // Read before the check of the stored file, whose buffer would count as well. The allowed growth
  // is 65,536 KiB, or 64 MiB, an eighth of the file.
  const auto peak = resident_peak_kib();
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB
  // by default), so the bound is measured in the other builds only.
  EXPECT_LT(peak - before, 64u * 1024) << "peak resident memory grew by " << (peak - before) / 1024 << " MiB";
#else
  (void)peak;
  (void)before;
#endif
  ASSERT_EQ(fs::file_size(server_->root() / "big.jpg"), size);
  // Every byte made it, as the zeros of the sparse file.
  std::ifstream stored(server_->root() / "big.jpg", std::ios::binary);
  std::vector<char> buffer(1 << 20);
  bool all_zero = true;
  // read() fails on a short last block, which would then go unchecked. None occurs: the size was
  // asserted above and is exactly 512 blocks of 1 MiB.
  while (all_zero && stored.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    all_zero = std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; });
  }
  EXPECT_TRUE(all_zero);
}

TEST_P(SftpSessionTest, ARefusedOpenOrAFailingSourceFailsTheStoreAndLeavesNoWholeLookingFile) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    const auto bytes = binary_bytes(200'000, 3);
    PiecewiseSource refused(bytes, 50'000);
    auto into_missing = co_await session->store("no-such-folder/x.jpg", refused);
    EXPECT_FALSE(into_missing);
    if (!into_missing) {
      EXPECT_TRUE(into_missing.error().text.starts_with("SFTP error: [")) << into_missing.error().text;
    }

    FailingSource failing(std::span<const std::uint8_t>(bytes).first(100'000));
    auto failed = co_await session->store("partial.jpg", failing);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().text, "Connection error: Input/output error");
    }
    EXPECT_FALSE(fs::exists(server_->root() / "partial.jpg"));
    // The session goes on.
    EXPECT_FALSE(session->is_lost());
    PiecewiseSource next(bytes, 50'000);
    EXPECT_TRUE(co_await session->store("next.jpg", next));
    EXPECT_EQ(read_file_bytes(server_->root() / "next.jpg"), bytes);
  });
}

// ---- folders -----------------------------------------------------------------

TEST_P(SftpSessionTest, NamesAreJoinedToTheFolderEnteredFromTheLoginFolder) {
  fs::create_directories(server_->root() / "www" / "cam");
  write_file(server_->root() / "www" / "plain-file", "x");
  // The session account writes there: the folders are its own, as the root is.
  struct stat root_owner {};
  ASSERT_EQ(::stat(server_->root().c_str(), &root_owner), 0);
  for (const auto& folder : {server_->root() / "www", server_->root() / "www" / "cam"}) {
    ASSERT_EQ(chown(folder.c_str(), root_owner.st_uid, root_owner.st_gid), 0);
  }
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    const auto bytes = binary_bytes(1000, 5);
    EXPECT_TRUE(co_await session->enter_folder("www/cam/"));
    PiecewiseSource first(bytes, 1000);
    EXPECT_TRUE(co_await session->store("image1.jpg", first));
    EXPECT_EQ(read_file_bytes(server_->root() / "www" / "cam" / "image1.jpg"), bytes);
    // A folder that is not there, or a file: refused, and the folder stays.
    EXPECT_FALSE(co_await session->enter_folder("www/missing"));
    EXPECT_FALSE(co_await session->enter_folder("www/plain-file"));
    const std::vector<std::string> newest{"image1.jpg"};
    auto presence = co_await session->probe(newest);
    EXPECT_TRUE(presence && presence->front() == Presence::present);
    // The status folder is the login folder.
    session->enter_status_folder();
    PiecewiseSource status(bytes, 1000);
    EXPECT_TRUE(co_await session->store("Status.gif", status));
    EXPECT_TRUE(fs::exists(server_->root() / "Status.gif"));
    // Entered again from the login folder, not from the current one.
    EXPECT_TRUE(co_await session->enter_folder("www"));
    EXPECT_TRUE(co_await session->enter_folder("www/cam"));
    auto again = co_await session->probe(newest);
    EXPECT_TRUE(again && again->front() == Presence::present);
  });
}

// ---- probes and change groups ----------------------------------------------

TEST_P(SftpSessionTest, ProbeTellsEachOfThirtyNamesInOrder) {
  for (int k : {1, 2, 3, 7, 30}) write_file(server_->root() / ("image" + std::to_string(k) + ".jpg"), "x");
  fs::create_directory(server_->root() / "image8.jpg");  // a name taken by a folder is taken
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    auto presence = co_await session->probe(set_names());
    EXPECT_TRUE(presence);
    if (!presence) co_return;
    EXPECT_EQ(presence->size(), 30u);
    for (int k = 1; k <= 30 && presence->size() == 30; ++k) {
      const bool there = k == 1 || k == 2 || k == 3 || k == 7 || k == 8 || k == 30;
      EXPECT_EQ((*presence)[static_cast<std::size_t>(k - 1)], there ? Presence::present : Presence::absent) << k;
    }
  });
}

// The shift of a full set, as the publication sends it: the oldest removed,
// then each picture moved up, from the top down, in one group.
TEST_P(SftpSessionTest, AFullSetShiftsInOneGroup) {
  for (int k = 1; k <= 30; ++k) write_file(server_->root() / ("image" + std::to_string(k) + ".jpg"), "picture " + std::to_string(k));
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    std::vector<FolderChange> shift{{FolderChange::Kind::remove, "image30.jpg", {}}};
    for (int k = 29; k >= 1; --k) {
      shift.push_back({FolderChange::Kind::rename, "image" + std::to_string(k) + ".jpg", "image" + std::to_string(k + 1) + ".jpg"});
    }
    auto outcomes = co_await session->change(shift);
    EXPECT_TRUE(outcomes);
    if (!outcomes) co_return;
    EXPECT_EQ(*outcomes, std::vector<ChangeOutcome>(30, ChangeOutcome::done));
  });
  EXPECT_FALSE(fs::exists(server_->root() / "image1.jpg"));
  for (int k = 2; k <= 30; ++k) {
    EXPECT_EQ(read_file_text(server_->root() / ("image" + std::to_string(k) + ".jpg")), "picture " + std::to_string(k - 1)) << k;
  }
}

// What each change says, with the server's rename extension and without:
// without it a rename onto a taken name is refused and both files stay;
// the caller then removes the old one first, in the same group.
class SftpRenameTest : public SftpFixture, public ::testing::WithParamInterface<std::tuple<SftpServerKind, bool>> {
 protected:
  void SetUp() override { start_server({std::get<0>(GetParam()), std::get<1>(GetParam())}); }
};

TEST_P(SftpRenameTest, OutcomesOfAGroupOnASetWithGaps) {
  const bool posix_rename = std::get<1>(GetParam());
  // image1, image2, image4: a gap at 3.
  for (int k : {1, 2, 4}) write_file(server_->root() / ("image" + std::to_string(k) + ".jpg"), "picture " + std::to_string(k));
  write_file(server_->root() / "orbisk-ftp1-upload.tmp", "new");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await open_or_fail();
    if (!session) co_return;
    using K = FolderChange::Kind;
    const std::vector<FolderChange> group{
        {K::rename, "image2.jpg", "image3.jpg"},              // into the gap
        {K::rename, "image1.jpg", "image2.jpg"},              // into the name just freed
        {K::rename, "image9.jpg", "image10.jpg"},             // a name that is not there
        {K::remove, "image9.jpg", {}},                        // the same, removed
        {K::rename, "orbisk-ftp1-upload.tmp", "image4.jpg"},  // onto a taken name
    };
    auto outcomes = co_await session->change(group);
    EXPECT_TRUE(outcomes);
    if (!outcomes) co_return;
    EXPECT_EQ(*outcomes, (std::vector<ChangeOutcome>{ChangeOutcome::done, ChangeOutcome::done, ChangeOutcome::refused,
                                                     ChangeOutcome::refused,
                                                     posix_rename ? ChangeOutcome::done : ChangeOutcome::new_name_refused}));
    if (!posix_rename) {
      EXPECT_EQ(read_file_text(server_->root() / "image4.jpg"), "picture 4");
      EXPECT_EQ(read_file_text(server_->root() / "orbisk-ftp1-upload.tmp"), "new");
      // What the publication does on such a server: remove, then rename.
      const std::vector<FolderChange> remove_then_rename{{K::remove, "image4.jpg", {}},
                                                         {K::rename, "orbisk-ftp1-upload.tmp", "image4.jpg"}};
      auto again = co_await session->change(remove_then_rename);
      EXPECT_TRUE(again && *again == (std::vector<ChangeOutcome>{ChangeOutcome::done, ChangeOutcome::done}));
    }
  });
  EXPECT_FALSE(fs::exists(server_->root() / "image1.jpg"));
  EXPECT_EQ(read_file_text(server_->root() / "image2.jpg"), "picture 1");
  EXPECT_EQ(read_file_text(server_->root() / "image3.jpg"), "picture 2");
  EXPECT_EQ(read_file_text(server_->root() / "image4.jpg"), "new");
  EXPECT_FALSE(fs::exists(server_->root() / "orbisk-ftp1-upload.tmp"));
}

std::string rename_case_name(const ::testing::TestParamInfo<std::tuple<SftpServerKind, bool>>& info) {
  return std::string(to_string(std::get<0>(info.param))) + (std::get<1>(info.param) ? "_posix_rename" : "_plain_rename");
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpRenameTest,
                         ::testing::Combine(::testing::ValuesIn(all_sftp_server_kinds()), ::testing::Bool()),
                         rename_case_name);

}  // namespace
}  // namespace orbisk::test
