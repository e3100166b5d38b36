// The FTP client and the profile worker, built for Windows, against real FTP
// servers on loopback. The servers are Linux programs, so this binary does not
// start them: tests/windows/wine_driver starts each one and runs these tests under
// Wine with the server in the environment:
//   ORBISK_TEST_FTP_ADDRESS   "127.0.0.1:port" or "localhost:port"
//   ORBISK_TEST_FTP_USER, ORBISK_TEST_FTP_PASSWORD
//   ORBISK_TEST_FTP_ROOT      the server's root folder, as a Windows path
//   ORBISK_TEST_FTP_SECURE    "True" for explicit TLS
//   ORBISK_TEST_CA_FILE       PEM file of the run's CA (TLS only)
//   ORBISK_TEST_REFUSAL       the reason a refused certificate is refused for
//   ORBISK_TEST_HELD_INTERMEDIATE_FILE  PEM file of an intermediate CA that the
//                             server does not send, for the user's "CA" store
//   ORBISK_TEST_STORE_GATE    a folder through which the test holds a store at
//                             the server (see ACaptureChangedByAnotherProgram...)
// The CA is put into the current user's "ROOT" store, one of the stores the
// system's chain engine, which decides trust on Windows, takes its roots
// from. That store belongs to the Wine prefix the driver made for this run;
// on a real Windows machine adding a root asks the user first, so this is a
// test of a throwaway prefix only.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordination/message_channel.hpp"
#include "coordination/stop_signal.hpp"
#include "platform/path_text.hpp"
#include "support/bounded_run.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "support/server_or_skip.hpp"
#include "support/test_limits.hpp"
#include "ftp/ftp_client.hpp"
#include "upload/profile_worker.hpp"
#include "upload/remote_set.hpp"

namespace orbisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file_text;
using test::write_file;

struct TestServer {
  std::string address, user, password;
  fs::path root;
  bool secure = false;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<TestServer> server_from_environment() {
  TestServer server{environment("ORBISK_TEST_FTP_ADDRESS"), environment("ORBISK_TEST_FTP_USER"),
                    environment("ORBISK_TEST_FTP_PASSWORD"), platform::path_from_utf8(environment("ORBISK_TEST_FTP_ROOT")),
                    environment("ORBISK_TEST_FTP_SECURE") == "True"};
  if (server.address.empty() || server.root.empty()) return std::nullopt;
  return server;
}

// The server the driver started, or a skip when this runs without it.
test::ServerStart<TestServer> given_server() {
  return test::given_or_skip(server_from_environment(), "no server given (tests/windows/wine_driver runs these)");
}

// Adds the certificate in `pem_file` to the current user's certificate store
// `store_name` (see the top of the file).
void add_to_user_store(const std::string& pem_file, const wchar_t* store_name) {
  const std::string pem = read_file_text(platform::path_from_utf8(pem_file));
  std::vector<BYTE> der(pem.size());
  DWORD der_size = static_cast<DWORD>(der.size());
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                   der.data(), &der_size, nullptr, nullptr))
      << "not a PEM certificate: " << pem_file;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store_name);
  ASSERT_NE(store, nullptr);
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  ASSERT_TRUE(added) << pem_file << " could not be added to a certificate store";
}

// The run's CA among the user's trusted roots, and, when the driver gives
// one, an intermediate CA the server does not send among the intermediate
// CAs Windows holds (the user's "CA" store).
class TrustTheRunsCa : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const std::string ca_file = environment("ORBISK_TEST_CA_FILE"); !ca_file.empty()) {
      add_to_user_store(ca_file, L"ROOT");
    }
    if (const std::string held = environment("ORBISK_TEST_HELD_INTERMEDIATE_FILE"); !held.empty()) {
      add_to_user_store(held, L"CA");
    }
  }
};
const auto* const trust_the_runs_ca = ::testing::AddGlobalTestEnvironment(new TrustTheRunsCa);

asio::awaitable<ftp::Result> connected(const TestServer& server,
                                       const std::function<asio::awaitable<ftp::Result>(ftp::Connection&)>& then) {
  auto connection = co_await ftp::Connection::connect(server.address, test::wine_worker_timings());
  if (!connection) co_return unexpected(connection.error());
  if (server.secure) {
    const std::string name = server.address.substr(0, server.address.find(':'));
    if (auto secured = co_await connection->secure(name); !secured) co_return secured;
  }
  if (auto logged_in = co_await connection->login(server.user, server.password); !logged_in) co_return logged_in;
  auto result = co_await then(*connection);
  (void)co_await connection->close();
  co_return result;
}

// Where two byte strings first differ, for a failure message that a 70 KB
// dump would bury; empty when they are equal.
std::string difference(const std::string& actual, const std::vector<std::uint8_t>& expected) {
  const std::string wanted(expected.begin(), expected.end());
  if (actual == wanted) return {};
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), wanted.begin(), wanted.end());
  const auto at = static_cast<std::size_t>(mismatch.first - actual.begin());
  return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(wanted.size()) +
         ", first difference at byte " + std::to_string(at) + ": " +
         ::testing::PrintToString(actual.substr(at, 8)) + " instead of " + ::testing::PrintToString(wanted.substr(at, 8));
}

// Bytes a text-mode transfer would change: CR, LF, CR LF, NUL, high bytes.
std::vector<std::uint8_t> binary_picture() {
  std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xE0, '\r', '\n', '\n', '\r', 0x00, 0x1A};
  for (int i = 0; i < 70'000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return bytes;
}

TEST(WineFtp, TheClientStoresRenamesAndRemovesExactBytes) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  const auto picture = binary_picture();
  // Named, as connected() keeps a reference to it until the run ends.
  const std::function<asio::awaitable<ftp::Result>(ftp::Connection&)> steps =
      [&](ftp::Connection& c) -> asio::awaitable<ftp::Result> {
    for (const char* name : {"one.jpg", "two.jpg"}) {  // two data connections on one control connection
      if (auto stored = co_await c.store(name, picture); !stored) co_return stored;
    }
    if (auto renamed = co_await c.rename("one.jpg", "three.jpg"); !renamed) co_return renamed;
    co_return co_await c.remove("two.jpg");
  };
  auto scenario = [&] { return connected(server, steps); };
  const auto outcome = test::run_within(scenario, test::wine_scenario_limit);
  ASSERT_TRUE(outcome.has_value()) << "no outcome within the limit";
  ASSERT_TRUE(*outcome) << outcome->error().text;
  EXPECT_EQ(difference(read_file_text(server.root / "three.jpg"), picture), "");
  EXPECT_FALSE(fs::exists(server.root / "one.jpg"));
  EXPECT_FALSE(fs::exists(server.root / "two.jpg"));
}

// One worker, run as the product runs it, with the window's side of its
// channels played here.
class WorkerRun {
 public:
  WorkerRun(FtpProfile profile, fs::path base_dir, Timings timings = test::wine_worker_timings()) {
    auto [ui_tx, ui_rx] = make_message_channel();
    auto [stop_tx, stop_rx] = make_stop_signal(false);
    ui_rx_.emplace(std::move(ui_rx));
    stop_tx_.emplace(std::move(stop_tx));
    asio::co_spawn(asio::make_strand(io_),
                   run_profile_worker(std::move(ui_tx), std::move(profile), std::move(stop_rx), 1, timings,
                                      std::move(base_dir)),
                   [this](std::exception_ptr) { finished_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~WorkerRun() {
    stop();
    stop_tx_.reset();
    wait_finished(15s);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  void stop() {
    if (stop_tx_) (void)stop_tx_->send(true);
  }
  bool wait_finished(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return finished_;
  }
  // True once a journal line holding `text` has come (bounded wait).
  bool wait_for_log(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      drain();
      const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
      if (std::any_of(logs_.begin(), logs_.end(), holds)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  const std::vector<std::string>& logs() {
    drain();
    return logs_;
  }
  // The capture names of the "envoyé" lines, in order.
  std::vector<std::string> sent() {
    const std::string_view prefix = "FTP1: [SUCCÈS] ";
    const std::string_view suffix = " envoyé.";
    std::vector<std::string> names;
    for (const auto& line : logs()) {
      if (line.starts_with(prefix) && line.ends_with(suffix)) {
        names.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
      }
    }
    return names;
  }

 private:
  void drain() {
    while (auto message = ui_rx_->try_receive()) {
      if (const auto* log = std::get_if<Log>(&*message)) logs_.push_back(log->text);
    }
  }

  asio::io_context io_;
  std::optional<MessageReceiver> ui_rx_;
  std::optional<StopSender> stop_tx_;
  std::vector<std::thread> threads_;
  std::atomic<bool> finished_{false};
  std::vector<std::string> logs_;
};

// A station folder with the status pictures and a watched folder whose name,
// like the capture's, is not ASCII.
struct Station {
  testing::ScratchDir scratch{"orbisk-wine-station"};
  fs::path watched = scratch.path() / L"R\u00e9ception \U0001F4E1";
  Station() {
    fs::create_directories(watched);
    fs::create_directories(scratch.path() / "Status");
    write_file(scratch.path() / "Status" / "OnAir.gif", "GIF89a on air");
    write_file(scratch.path() / "Status" / "OffAir.gif", "GIF89a off air");
  }
  FtpProfile profile(const TestServer& server) const {
    FtpProfile p;
    p.name = "Archivé";
    p.active = "True";
    p.explicit_tls = server.secure ? "True" : "False";
    p.address = server.address;
    p.user = server.user;
    p.password = server.password;
    p.watched_folder = "Réception 📡";
    return p;
  }
};

TEST(WineFtp, TheWorkerPublishesACaptureBetweenTheStatusPictures) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  Station station;
  const auto picture = binary_picture();
  write_file(station.watched / L"\u00e9t\u00e9 \U0001F4E1.JPG", std::string(picture.begin(), picture.end()));
  {
    WorkerRun run(station.profile(server), station.scratch.path());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] été 📡.JPG envoyé.", 20s)) << ::testing::PrintToString(run.logs());
    EXPECT_EQ(read_file_text(server.root / "Status.gif"), "GIF89a on air");
    run.stop();
    ASSERT_TRUE(run.wait_finished(15s));
    EXPECT_TRUE(run.wait_for_log("FTP1: Status mis à jour (OffAir.gif)", 0ms)) << ::testing::PrintToString(run.logs());
  }
  EXPECT_EQ(difference(read_file_text(server.root / "image1.jpg"), picture), "");
  EXPECT_EQ(read_file_text(server.root / "Status.gif"), "GIF89a off air");
  EXPECT_EQ(difference(read_file_text(station.scratch.path() / "LastImage" / "Ftp1.jpg"), picture), "");
  std::vector<std::wstring> archived;
  for (const auto& entry : fs::directory_iterator(station.watched / L"Archiv\u00e9")) {
    archived.push_back(entry.path().filename().wstring());
  }
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].ends_with(L"_\u00e9t\u00e9 \U0001F4E1.JPG"));
}

// A certificate the system does not accept (from a CA outside the ROOT
// store, for another name or address, expired): each attempt ends in the
// journal's red line for TLS, worded as on Linux with the reason in
// OpenSSL's words, and the worker never logs in.
TEST(WineFtp, ARefusedCertificateEndsInItsRedLine) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  ASSERT_TRUE(server.secure);
  const std::string reason = environment("ORBISK_TEST_REFUSAL");
  ASSERT_FALSE(reason.empty()) << "no ORBISK_TEST_REFUSAL given";
  Station station;
  WorkerRun run(station.profile(server), station.scratch.path());
  const std::string red_line = "FTP1: [ERREUR] Erreur TLS (Secure error: certificate verify failed (SSL routines): " +
                               reason + ")";
  ASSERT_TRUE(run.wait_for_log("FTP1: [ERREUR] Erreur TLS", 20s)) << ::testing::PrintToString(run.logs());
  run.stop();
  ASSERT_TRUE(run.wait_finished(15s));
  for (const auto& line : run.logs()) {
    EXPECT_EQ(line.find("Connecté"), std::string::npos) << line;
    if (line.starts_with("FTP1: [ERREUR]")) {
      EXPECT_EQ(line, red_line);
    }
  }
  EXPECT_FALSE(fs::exists(server.root / "Status.gif"));
}

TEST(WineFtp, ARefusedStoreLeavesTheCaptureInItsFolder) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  Station station;
  write_file(station.watched / "refused.jpg", "\xFF\xD8\xFF picture");
  WorkerRun run(station.profile(server), station.scratch.path());
  ASSERT_TRUE(run.wait_for_log("Connecté.", 20s)) << ::testing::PrintToString(run.logs());
  std::this_thread::sleep_for(1500ms);  // several passes, each refused
  run.stop();
  ASSERT_TRUE(run.wait_finished(15s));
  for (const auto& line : run.logs()) EXPECT_EQ(line.find("[SUCCÈS] refused.jpg envoyé"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(station.watched / "refused.jpg"));
  EXPECT_FALSE(fs::exists(server.root / "image1.jpg"));
  EXPECT_FALSE(fs::exists(station.scratch.path() / "LastImage" / "Ftp1.jpg"));
}

// How another program ended, and what it printed.
struct ProgramRun {
  DWORD exit_status = 0;
  std::string output;
};

// Runs `command_line` as a process of its own in `folder` and waits up to
// `limit` for it to end (or ends it): nothing when it could not be started
// or did not end in time.
std::optional<ProgramRun> run_program(std::wstring command_line, const fs::path& folder,
                                      std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  // Room for all it prints, so it never waits on us while we wait on it.
  if (!CreatePipe(&output_read, &output_write, &inheritable, 1 << 16)) return std::nullopt;
  SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output_write;
  startup.hStdError = output_write;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      folder.c_str(), &startup, &process);
  CloseHandle(output_write);
  if (!started) {
    CloseHandle(output_read);
    return std::nullopt;
  }
  const bool ended = WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
  }
  ProgramRun run;
  GetExitCodeProcess(process.hProcess, &run.exit_status);
  char chunk[4096];
  DWORD got = 0;
  // The program has ended, and with it the pipe's last writer: this stops
  // at the end of what it left there.
  while (ReadFile(output_read, chunk, sizeof chunk, &got, nullptr) && got > 0) run.output.append(chunk, got);
  CloseHandle(output_read);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!ended) return std::nullopt;
  return run;
}

// Holds the worker's stores of a capture at the driver's server: while the
// gate folder holds "hold", a STOR of the capture's temporary waits there,
// after the server side has written "arrived". Opening the gate lets the
// store go on. The server side adds each command line it passes on to
// "commands" there.
class StoreGate {
 public:
  explicit StoreGate(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ignored;
    fs::remove(folder_ / "commands", ignored);
    write_file(folder_ / "hold", "");
  }
  ~StoreGate() { open(); }
  StoreGate(const StoreGate&) = delete;
  StoreGate& operator=(const StoreGate&) = delete;

  bool wait_for_a_store(std::chrono::milliseconds bound) const {
    return wait_until([&] { return fs::exists(folder_ / "arrived"); }, bound);
  }
  // True once the command `line` has been passed on to the server.
  bool wait_for_command(const std::string& line, std::chrono::milliseconds bound) const {
    return wait_until([&] { return read_file_text(folder_ / "commands").find(line + "\n") != std::string::npos; }, bound);
  }
  void open() {
    std::error_code ignored;
    fs::remove(folder_ / "hold", ignored);
    fs::remove(folder_ / "arrived", ignored);
  }

 private:
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  fs::path folder_;
};

std::map<int, std::string> remote_set(const fs::path& folder) {
  std::map<int, std::string> set;
  for (int k = 1; k <= 40; ++k) {
    const fs::path file = folder / remote_picture_name(k);
    if (fs::exists(file)) set[k] = read_file_text(file);
  }
  return set;
}

// While a capture goes out, the receiving program, another process (cmd.exe
// here), re-saves it, renames it or removes it. It must never be refused (a
// sharing violation can cost it its picture), and only a capture still as it
// was listed is published: what the file holds afterwards goes at a later
// pass. The server holds each store until the change is made, so the change
// always comes while the capture is open and being sent.
TEST(WineFtp, ACaptureChangedByAnotherProgramDuringItsStoreIsNotPublishedAsItWas) {
  ORBISK_SERVER_OR_SKIP(server, given_server());
  const fs::path gate_folder = platform::path_from_utf8(environment("ORBISK_TEST_STORE_GATE"));
  if (gate_folder.empty()) GTEST_SKIP() << "no store gate given (tests/windows/wine_driver gives one)";
  const struct {
    const char* what;
    const wchar_t* command;  // run by cmd.exe in the watched folder
    std::map<int, std::string> set;
    std::vector<std::string> sent;
    std::vector<std::string> archived;
  } cases[] = {
      {"rewritten in place", L"copy /y ..\\second.jpg pic.jpg",
       {{1, "\xFF\xD8\xFF second version, longer"}, {2, "old1"}},
       {"pic.jpg"},
       {"\xFF\xD8\xFF second version, longer"}},
      {"renamed away", L"move pic.jpg renamed.jpg", {{1, "\xFF\xD8\xFF first version"}, {2, "old1"}}, {"renamed.jpg"},
       {"\xFF\xD8\xFF first version"}},
      {"removed", L"del pic.jpg", {{1, "old1"}}, {}, {}},
  };
  Timings timings = test::wine_worker_timings();
  // The store waits at the server while cmd.exe starts and runs.
  timings.reply_limit = 30s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(server.root)) fs::remove_all(entry.path());
    write_file(server.root / remote_picture_name(1), "old1");
    Station station;
    const fs::path capture = station.watched / L"pic.jpg";
    write_file(capture, "\xFF\xD8\xFF first version");
    write_file(station.scratch.path() / "second.jpg", "\xFF\xD8\xFF second version, longer");
    StoreGate gate(gate_folder);
    WorkerRun run(station.profile(server), station.scratch.path(), timings);
    ASSERT_TRUE(gate.wait_for_a_store(20s)) << ::testing::PrintToString(run.logs());
    const auto other = run_program(std::wstring(L"cmd.exe /c ") + c.command, station.watched, 20s);
    gate.open();
    ASSERT_TRUE(other.has_value()) << "cmd.exe did not run to its end";
    EXPECT_EQ(other->exit_status, 0u) << other->output;

    if (!c.sent.empty()) {
      EXPECT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] " + c.sent.back() + " envoyé.", 20s))
          << ::testing::PrintToString(run.logs());
    } else {
      // The store ends with its temporary removed from the server.
      EXPECT_TRUE(gate.wait_for_command("DELE " + capture_temporary_name(1), 20s))
          << ::testing::PrintToString(run.logs());
      std::this_thread::sleep_for(500ms);  // passes that must publish nothing
    }
    run.stop();
    ASSERT_TRUE(run.wait_finished(15s));

    EXPECT_EQ(remote_set(server.root), c.set);
    EXPECT_FALSE(fs::exists(server.root / capture_temporary_name(1)));
    EXPECT_FALSE(fs::exists(capture)) << "archived, renamed or removed, it is no longer there";
    EXPECT_EQ(run.sent(), c.sent);
    std::vector<std::string> archived;
    const fs::path archive = station.watched / L"Archiv\u00e9";
    if (fs::exists(archive)) {
      for (const auto& entry : fs::directory_iterator(archive)) archived.push_back(read_file_text(entry.path()));
    }
    EXPECT_EQ(archived, c.archived);
  }
}

}  // namespace
}  // namespace orbisk
