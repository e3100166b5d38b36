// A worker publishing over the two protocols an address can name besides
// FTP: implicit FTPS ("ftps://", TLS from the first byte) against vsftpd and
// ProFTPD, and SFTP ("sftp://") against OpenSSH's sshd and ProFTPD's
// mod_sftp; and FTP in each of its forms over IPv6, to servers listening on
// ::1 alone. Same journal, same rolling set, same status pictures as FTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "integration/support/sftp_client_setup.hpp"
#include "integration/support/sftp_servers.hpp"
#include "integration/support/worker_fixture.hpp"
#include "relay/delay_relay.hpp"
#include "transfer/protocol_trace.hpp"

namespace orbisk::test {
namespace {

// A worker's whole life, as the journal tells it: connected, on air, the
// captures, off air. Plain FTP's connected line has a space of its own.
std::vector<UiMessage> life_of(std::size_t n, const std::string& protocol, const std::string& address,
                               const std::vector<std::string>& captures) {
  std::vector<UiMessage> expected = {
      Log{fmt::format("FTP{}: [ACTION] Connexion {} à {}...", n, protocol, address)},
      Log{protocol == "FTP" ? fmt::format("FTP{}: [SUCCÈS] Connecté.", n) : fmt::format("FTP{}:[SUCCÈS] Connecté.", n)},
      Log{fmt::format("FTP{}: Status mis à jour (OnAir.gif)", n)},
  };
  for (const auto& capture : captures) {
    expected.emplace_back(std::in_place_type<ImageUpdated>, n);
    expected.emplace_back(std::in_place_type<Log>, fmt::format("FTP{}: [SUCCÈS] {} envoyé.", n, capture));
  }
  expected.push_back(Log{fmt::format("FTP{}: Status mis à jour (OffAir.gif)", n)});
  return expected;
}

// ------------------------------------------- implicit FTPS, and FTP over IPv6

// What one worker's sessions send and hear, for the dialogue's last words.
class RecordingTrace final : public ProtocolTrace {
 public:
  void record(std::size_t, Direction direction, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({direction, std::string(text)});
  }
  // The lines of one direction, in order.
  std::vector<std::string> lines(Direction direction) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> chosen;
    for (const auto& line : lines_) {
      if (line.direction == direction) chosen.push_back(line.text);
    }
    return chosen;
  }

 private:
  struct Line {
    Direction direction;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

struct NetworkVariant {
  FtpServerKind kind;
  FtpSecurity security;
  Loopback loopback;
  const char* address;  // the profile's address, "{}" standing for the port
};

std::string variant_name(const NetworkVariant& v) {
  const char* security = v.security == FtpSecurity::plain          ? "plain"
                         : v.security == FtpSecurity::explicit_tls ? "explicit_tls"
                                                                   : "implicit_tls";
  return fmt::format("{}_{}_{}", to_string(v.kind), security, to_string(v.loopback));
}

void PrintTo(const NetworkVariant& v, std::ostream* out) { *out << variant_name(v) << " at " << v.address; }

class WorkerFtpNetworks : public WorkerTest, public ::testing::WithParamInterface<NetworkVariant> {};

// A worker's whole life against each server, on 127.0.0.1 or on ::1 alone:
// on-air picture, three captures onto the set, off-air picture at stop, and
// the QUIT answered. Over IPv6 data connections are asked for with EPSV
// (some servers give PASV no usable port there), and a certificate is
// checked against the IPv6 address itself when the address names no host.
// "ftps://" needs no FtpSecure: TLS from the first byte, then the
// publication as always.
TEST_P(WorkerFtpNetworks, PublishesWithStatusPicturesAndQuits) {
  const NetworkVariant& variant = GetParam();
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  FtpServerOptions options = server_options(variant.kind, variant.security, *ca);
  options.loopback = variant.loopback;
  ORBISK_SERVER_OR_SKIP(server, start_server(options));
  Station station;
  station.put_status_pictures(true, true);
  lay_out_remote_set(server->root() / "pics", {1, 2}, server->root());
  station.drop_capture("a.jpg", "\xFF\xD8\xFF a");
  station.drop_capture("b.jpg", "\xFF\xD8\xFF b");
  station.drop_capture("c.jpg", "\xFF\xD8\xFF c");

  const std::string address = fmt::format(fmt::runtime(variant.address), server->port());
  const FtpProfile profile = profile_for(address, *server, station, variant.security == FtpSecurity::explicit_tls);
  auto trace = std::make_shared<RecordingTrace>();
  WorkerServices services;
  services.trace = trace;
  WorkerRun run(profile, 3, worker_timings(), station.base(), services);
  ASSERT_TRUE(run.wait_for_log("FTP3: [SUCCÈS] c.jpg envoyé.", 30s)) << server->output();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  const char* protocol = variant.security == FtpSecurity::plain ? "FTP" : "FTPS";
  EXPECT_EQ(run.messages(), life_of(3, protocol, address, {"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "\xFF\xD8\xFF c"},
                                                                              {2, "\xFF\xD8\xFF b"},
                                                                              {3, "\xFF\xD8\xFF a"},
                                                                              {4, "old1"},
                                                                              {5, "old2"}}));
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
  const auto sent = trace->lines(ProtocolTrace::Direction::sent);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "QUIT");
  const auto received = trace->lines(ProtocolTrace::Direction::received);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().substr(0, 4), "221 ") << received.back();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WorkerFtpNetworks,
    ::testing::Values(NetworkVariant{FtpServerKind::vsftpd, FtpSecurity::implicit_tls, Loopback::ipv4,
                                     "ftps://localhost:{}"},
                      NetworkVariant{FtpServerKind::proftpd, FtpSecurity::implicit_tls, Loopback::ipv4,
                                     "ftps://localhost:{}"},
                      NetworkVariant{FtpServerKind::vsftpd, FtpSecurity::plain, Loopback::ipv6, "ftp://[::1]:{}"},
                      NetworkVariant{FtpServerKind::pure_ftpd, FtpSecurity::plain, Loopback::ipv6, "ftp://[::1]:{}"},
                      NetworkVariant{FtpServerKind::proftpd, FtpSecurity::plain, Loopback::ipv6, "[::1]:{}"},
                      // A bare bracketed address with explicit_tls: the name to check is ::1.
                      NetworkVariant{FtpServerKind::vsftpd, FtpSecurity::explicit_tls, Loopback::ipv6, "[::1]:{}"},
                      NetworkVariant{FtpServerKind::pure_ftpd, FtpSecurity::explicit_tls, Loopback::ipv6,
                                     "[::1]:{}"},
                      NetworkVariant{FtpServerKind::proftpd, FtpSecurity::explicit_tls, Loopback::ipv6,
                                     "ftp://[::1]:{}"},
                      NetworkVariant{FtpServerKind::vsftpd, FtpSecurity::implicit_tls, Loopback::ipv6,
                                     "ftps://[::1]:{}"},
                      NetworkVariant{FtpServerKind::proftpd, FtpSecurity::implicit_tls, Loopback::ipv6,
                                     "ftps://[::1]:{}"}),
    [](const auto& info) { return variant_name(info.param); });

// A name with an IPv6 and an IPv4 address where only one of them has a
// server (the lookup names ::1 first, as the system does): the worker
// connects to the one that listens and publishes there, plain and over TLS
// (the certificate checked against the name).
using WorkerFtpDualStackName = WorkerTest;

TEST_F(WorkerFtpDualStackName, PublishesOnWhicheverAddressListens) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  const struct {
    FtpServerKind kind;
    FtpSecurity security;
    Loopback listening;
  } cases[] = {
      {FtpServerKind::pure_ftpd, FtpSecurity::plain, Loopback::ipv6},
      {FtpServerKind::proftpd, FtpSecurity::explicit_tls, Loopback::ipv6},
      {FtpServerKind::pure_ftpd, FtpSecurity::explicit_tls, Loopback::ipv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}{}", to_string(c.kind), loopback_literal(c.listening),
                             c.security == FtpSecurity::plain ? "" : ", TLS"));
    FtpServerOptions options = server_options(c.kind, c.security, *ca);
    options.loopback = c.listening;
    ORBISK_SERVER_OR_SKIP(server, start_server(options));
    Station station;
    lay_out_remote_set(server->root() / "pics", {1}, server->root());
    station.drop_capture("a.jpg", "\xFF\xD8\xFF a");
    WorkerServices services;
    services.look_up = [](const std::string& host, std::uint16_t port) -> Expected<Endpoints, std::error_code> {
      if (host != "localhost") return unexpected(std::make_error_code(std::errc::address_not_available));
      return Endpoints{{asio::ip::address_v6::loopback(), port}, {asio::ip::address_v4::loopback(), port}};
    };
    const std::string address = fmt::format("localhost:{}", server->port());
    WorkerRun run(profile_for(address, *server, station, c.security == FtpSecurity::explicit_tls), 1,
                  worker_timings(), station.base(), services);
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] a.jpg envoyé.", 20s)) << server->output();
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(run.count_log(c.security == FtpSecurity::plain ? "FTP1: [SUCCÈS] Connecté." : "FTP1:[SUCCÈS] Connecté."),
              1u);
    EXPECT_EQ(remote_set(server->root() / "pics"),
              (std::map<int, std::string>{{1, "\xFF\xD8\xFF a"}, {2, "old1"}}));
  }
}

using WorkerImplicitFtpsRefusal = WorkerTest;

// Nothing weakens the check: a certificate from another CA, one for another
// name, and a server that does not speak TLS at once all fail at the TLS
// stage with the client's words, and are tried again.
TEST_F(WorkerImplicitFtpsRefusal, AnUntrustedOrSilentServerGetsTheTlsLine) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  ScopedTrustStore trust((*ca)->ca_file());
  ORBISK_SERVER_OR_SKIP(foreign_ca, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::implicit_tls, *ca,
                                                              ServerCertificate::other_ca)));
  ORBISK_SERVER_OR_SKIP(wrong_host, start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::implicit_tls, *ca,
                                                              ServerCertificate::other_host)));
  ORBISK_SERVER_OR_SKIP(explicit_only,
                        start_server(server_options(FtpServerKind::vsftpd, FtpSecurity::explicit_tls, *ca)));
  const struct {
    const char* what;
    const FtpTestServer& server;
  } cases[] = {
      {"certificate from another CA", *foreign_ca},
      {"certificate for another host", *wrong_host},
      {"a server that greets in plain text", *explicit_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station;
    station.drop_capture("a.jpg", "\xFF\xD8\xFF a");
    const std::string address = fmt::format("ftps://localhost:{}", c.server.port());
    WorkerRun run(profile_for(address, c.server, station, true), 1, worker_timings(), station.base());
    ASSERT_TRUE(run.wait_for([](const auto& received) { return received.size() >= 4; }, 15s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    const auto logs = run.logs();
    ASSERT_GE(logs.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2) {
      EXPECT_EQ(logs[i], fmt::format("FTP1: [ACTION] Connexion FTPS à {}...", address));
      EXPECT_EQ(logs[i + 1].rfind("FTP1: [ERREUR] Erreur TLS (", 0), 0u) << logs[i + 1];
    }
    EXPECT_FALSE(fs::exists(c.server.root() / "pics" / "image1.jpg"));
  }
}

// ----------------------------------------------------------------------- SFTP

struct SftpVariant {
  SftpServerKind kind;
  bool posix_rename;
};

std::string variant_name(const SftpVariant& v) {
  return std::string(to_string(v.kind)) + (v.posix_rename ? "_posix_rename" : "_plain_rename");
}

class SftpWorkerTest : public ::testing::Test {
 protected:
  // The server, or why the test skips or fails (see ORBISK_SERVER_OR_SKIP).
  ServerStart<std::unique_ptr<SftpTestServer>> start_sftp(SftpServerOptions options) {
    return start_unless_unavailable(SftpTestServer::unavailable_reason(options.kind),
                                    [&] { return SftpTestServer::start(options); });
  }

  FtpProfile sftp_profile(const SftpTestServer& server, const Station& station) const {
    FtpProfile profile;
    profile.name = "Archives";
    profile.active = "True";
    profile.explicit_tls = "False";  // not used: SSH is always encrypted
    profile.address = fmt::format("sftp://127.0.0.1:{}", server.port());
    profile.user = server.user();
    profile.password = server.password();
    profile.remote_folder = "pics";
    profile.watched_folder = station.watched().string();
    return profile;
  }

  WorkerServices services() const {
    WorkerServices services;
    services.ssh = SshUser{ssh_.path(), {}};
    return services;
  }

  SshFolder ssh_;
};

class WorkerSftp : public SftpWorkerTest, public ::testing::WithParamInterface<SftpVariant> {};

// The worker's whole life over SFTP: on-air picture, the folder, captures in
// creation order onto a set with gaps (only what must move moves), off-air
// at stop; renames onto existing names work with and without the server's
// posix-rename.
TEST_P(WorkerSftp, PublishesCapturesOntoTheRollingSetWithStatusPictures) {
  ORBISK_SERVER_OR_SKIP(server, start_sftp(SftpServerOptions{.kind = GetParam().kind,
                                                             .posix_rename = GetParam().posix_rename}));
  ssh_.known_hosts(server->known_hosts_line() + "\n");
  Station station;
  station.put_status_pictures(true, true);
  lay_out_remote_set(server->root() / "pics", {1, 3, 29, 30}, server->root());
  // Status.gif is replaced, never only written next to.
  write_file(server->root() / "Status.gif", "GIF89a before");
  give_like(server->root() / "Status.gif", server->root());
  const std::string big = jpeg(std::string(300'000, 'z'));
  station.drop_capture("a.jpg", "\xFF\xD8\xFF a");
  station.drop_capture("b.jpg", big);
  station.drop_capture("c.jpg", "\xFF\xD8\xFF c");

  const FtpProfile profile = sftp_profile(*server, station);
  WorkerRun run(profile, 2, worker_timings(), station.base(), services());
  ASSERT_TRUE(run.wait_for_log("FTP2: [SUCCÈS] c.jpg envoyé.", 30s)) << server->output();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));

  EXPECT_EQ(run.messages(), life_of(2, "SFTP", profile.address, {"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "\xFF\xD8\xFF c"},
                                                                              {2, big},
                                                                              {3, "\xFF\xD8\xFF a"},
                                                                              {4, "old1"},
                                                                              {5, "old3"},
                                                                              {29, "old29"},
                                                                              {30, "old30"}}));
  EXPECT_EQ(read_file_text(server->root() / "Status.gif"), "GIF89a off air");
  EXPECT_EQ(read_file_text(station.last_picture(2)), "\xFF\xD8\xFF c");
  // Nothing of ours is left beside the set.
  for (const auto& entry : fs::directory_iterator(server->root() / "pics")) {
    EXPECT_EQ(entry.path().filename().string().rfind("image", 0), 0u) << entry.path();
  }
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"Archives"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerSftp,
                         ::testing::Values(SftpVariant{SftpServerKind::openssh, true},
                                           SftpVariant{SftpServerKind::openssh, false},
                                           SftpVariant{SftpServerKind::proftpd, true},
                                           SftpVariant{SftpServerKind::proftpd, false}),
                         [](const auto& info) { return variant_name(info.param); });

using WorkerSftpSets = SftpWorkerTest;

// A full set loses its oldest picture, and thirty publications onto an empty
// folder leave thirty pictures, newest first.
TEST_F(WorkerSftpSets, AFullSetShiftsAndThirtyPublicationsFillAnEmptyOne) {
  ORBISK_SERVER_OR_SKIP(server, start_sftp(SftpServerOptions{.kind = SftpServerKind::openssh, .posix_rename = false}));
  ssh_.known_hosts(server->known_hosts_line() + "\n");
  std::vector<int> all;
  for (int k = 1; k <= 30; ++k) all.push_back(k);
  {
    SCOPED_TRACE("full");
    Station station;
    lay_out_remote_set(server->root() / "full", all, server->root());
    station.drop_capture("new.jpg", jpeg("new"));
    FtpProfile profile = sftp_profile(*server, station);
    profile.remote_folder = "full";
    WorkerRun run(profile, 1, worker_timings(), station.base(), services());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] new.jpg envoyé.", 20s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(remote_set(server->root() / "full"), shifted_full_set({jpeg("new")}));
  }
  {
    SCOPED_TRACE("thirty onto an empty folder");
    Station station;
    lay_out_remote_set(server->root() / "empty", {}, server->root());
    std::map<int, std::string> expected;
    for (int i = 1; i <= 30; ++i) {
      station.drop_capture(fmt::format("c{:02}.jpg", i), jpeg(fmt::format("capture {}", i)));
      expected[31 - i] = jpeg(fmt::format("capture {}", i));
    }
    FtpProfile profile = sftp_profile(*server, station);
    profile.remote_folder = "empty";
    WorkerRun run(profile, 1, worker_timings(), station.base(), services());
    ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] c30.jpg envoyé.", 60s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    EXPECT_EQ(remote_set(server->root() / "empty"), expected);
  }
}

using WorkerSftpCut = SftpWorkerTest;

// The server goes away in the middle of a capture's writes (its sessions
// killed, as in a crash): the set stays whole, the capture stays queued,
// and it is published, once, at the next connection.
TEST_F(WorkerSftpCut, ACaptureCutMidStoreIsPublishedAtTheNextConnection) {
  ORBISK_SERVER_OR_SKIP(server, start_sftp(SftpServerOptions{}));
  // Slow enough that the store is still under way when the server goes.
  DelayRelay relay(DelayRelay::PlainBytes{server->port()}, {std::chrono::milliseconds(1), 2'000'000});
  ssh_.known_hosts(fmt::format("[127.0.0.1]:{} {}\n", relay.port(), server->host_public_key()));
  Station station;
  lay_out_remote_set(server->root() / "pics", {1, 2}, server->root());
  std::string big(6'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  big.replace(0, 3, jpeg(""));
  station.drop_capture("big.jpg", big);

  FtpProfile profile = sftp_profile(*server, station);
  profile.address = fmt::format("sftp://127.0.0.1:{}", relay.port());
  WorkerRun run(profile, 1, worker_timings(), station.base(), services());
  const fs::path temporary = server->root() / "pics" / "orbisk-ftp1-upload.tmp";
  const auto limit = std::chrono::steady_clock::now() + 20s;
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < limit) {
    std::error_code ignored;
    writing = fs::file_size(temporary, ignored) > 0 && !ignored;
    if (!writing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(writing) << server->output();
  server->stop();
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, "old1"}, {2, "old2"}}));
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"big.jpg"}));
  ASSERT_TRUE(server->restart()) << server->output();

  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] big.jpg envoyé.", 40s)) << server->output();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(run.count_log("FTP1: [SUCCÈS] big.jpg envoyé."), 1u);
  EXPECT_EQ(run.count_log("FTP1:[SUCCÈS] Connecté."), 2u);
  EXPECT_EQ(remote_set(server->root() / "pics"), (std::map<int, std::string>{{1, big}, {2, "old1"}, {3, "old2"}}));
}

using WorkerSftpFailureLines = SftpWorkerTest;

// A remote folder the SFTP account may not write: said once, in the
// secure form and the server's words, over many passes; the capture goes
// out once the folder takes files.
TEST_F(WorkerSftpFailureLines, AFolderThatRefusesFilesIsSaidOnce) {
  ORBISK_SERVER_OR_SKIP(server, start_sftp(SftpServerOptions{}));
  ssh_.known_hosts(server->known_hosts_line() + "\n");
  Station station;
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  ASSERT_EQ(::chmod(pics.c_str(), 0555), 0);  // the session runs as the test account, not as root
  station.drop_capture("a.jpg", jpeg("a"));
  WorkerRun run(sftp_profile(*server, station), 1, worker_timings(), station.base(), services());
  const std::string refused = "FTP1: [ERREUR] a.jpg non envoyé (SFTP error: [3] ";
  ASSERT_TRUE(run.wait_for([&](const auto&) { return run.count_log_starting(refused) > 0; }, 20s))
      << ::testing::PrintToString(run.logs()) << server->output();
  std::this_thread::sleep_for(1500ms);  // many passes, each refused
  EXPECT_EQ(run.count_log_starting(refused), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"a.jpg"}));

  ASSERT_EQ(::chmod(pics.c_str(), 0755), 0);
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] a.jpg envoyé.", 10s)) << ::testing::PrintToString(run.logs());
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(run.count_log_starting("FTP1: [ERREUR]"), 1u) << ::testing::PrintToString(run.logs());
  EXPECT_EQ(read_file_text(pics / "image1.jpg"), jpeg("a"));
}

using WorkerSftpRefusal = SftpWorkerTest;

// An unknown host key: nothing is sent, the red line names the key as
// ssh-keygen -l does and how to accept it, and the attempt is repeated. A
// refused login gets the usual login line; neither line holds the password.
TEST_F(WorkerSftpRefusal, AnUnknownHostKeyOrARefusedLoginHasItsLineAndNothingIsSent) {
  ORBISK_SERVER_OR_SKIP(server, start_sftp(SftpServerOptions{}));
  auto keygen = ssh_keygen_fingerprint_line(server->host_public_key_file());
  ASSERT_TRUE(keygen) << keygen.error();
  const std::string fingerprint = keygen->substr(keygen->find(' ') + 1, keygen->find(' ', keygen->find(' ') + 1) -
                                                                            keygen->find(' ') - 1);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << *keygen;

  const struct {
    const char* what;
    std::string known_hosts;
    std::string password;
    std::string failure_prefix;
  } cases[] = {
      {"unknown host", "", server->password(), "FTP1: [ERREUR] Clé du serveur refusée ("},
      {"login refused", server->known_hosts_line() + "\n", "not-the-password", "FTP1:[ERREUR] Login FTPS échoué."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ssh_.known_hosts(c.known_hosts);
    Station station;
    station.drop_capture("a.jpg", "\xFF\xD8\xFF a");
    FtpProfile profile = sftp_profile(*server, station);
    profile.password = c.password;
    WorkerRun run(profile, 1, worker_timings(), station.base(), services());
    ASSERT_TRUE(run.wait_for([](const auto& received) { return received.size() >= 4; }, 20s));
    run.send_stop();
    ASSERT_TRUE(run.wait_finished(5s));
    const auto logs = run.logs();
    ASSERT_GE(logs.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2) {
      EXPECT_EQ(logs[i], fmt::format("FTP1: [ACTION] Connexion SFTP à {}...", profile.address));
      EXPECT_EQ(logs[i + 1].rfind(c.failure_prefix, 0), 0u) << logs[i + 1];
    }
    for (const auto& line : logs) EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    if (c.known_hosts.empty()) {
      EXPECT_NE(logs[1].find(fingerprint), std::string::npos) << logs[1];
      EXPECT_NE(logs[1].find("sftp"), std::string::npos) << "how to accept it: " << logs[1];
    }
    EXPECT_FALSE(fs::exists(server->root() / "pics"));
    EXPECT_EQ(station.watched_names(), (std::vector<std::string>{"a.jpg"}));
  }
}

}  // namespace
}  // namespace orbisk::test
