// The published picture looked for on a real web server (nginx) that serves
// the FTP server's folders, as a station's web host does.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "integration/support/web_server.hpp"
#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

constexpr std::string_view not_found =
    "HTTP 404, le dossier distant se compte depuis le dossier de connexion, et bien des hébergeurs ne servent que "
    "ce qui est sous public_html/, www/ ou htdocs/";

class WorkerSiteCheck : public WorkerTest {
 protected:
  ServerStart<std::unique_ptr<WebTestServer>> start_web(WebServerOptions options) {
    return start_unless_unavailable(WebTestServer::unavailable_reason(),
                                    [&] { return WebTestServer::start(std::move(options)); });
  }
  // The lines about the site among everything the worker said.
  static std::vector<std::string> site_lines(WorkerRun& run) {
    std::vector<std::string> lines;
    for (const auto& line : run.logs()) {
      if (line.find("Image visible") != std::string::npos || line.find("Image absente") != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }
  // Drops the captures one after the other, each once the one before it
  // was published, so that every publication has its own check.
  static bool publish_one_by_one(WorkerRun& run, const Station& station, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      station.drop_capture(name, jpeg("picture " + name + std::string(3000, 'x')));
      if (!run.wait_for_log(fmt::format("FTP1: [SUCCÈS] {} envoyé.", name), 20s)) return false;
    }
    return true;
  }
  // Waits until the web server has been asked `count` times for a fresh
  // (cache-busted) copy of image1.jpg.
  static bool wait_for_fetches(const WebTestServer& web, std::size_t count) {
    for (int i = 0; i < 300; ++i) {
      const std::string log = web.requests();
      const std::regex fresh_fetch("image1\\.jpg\\?orbisk=[0-9]+");
      const auto fetched =
          static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), fresh_fetch),
                                                 std::sregex_iterator()));
      if (fetched >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

struct VisibleCase {
  std::string name;
  bool tls;
  std::string folder;  // of UrlWeb, below the web server's root
  std::string extra;   // nginx directives
};

class WorkerSiteCheckVisible : public WorkerSiteCheck, public ::testing::WithParamInterface<VisibleCase> {};

// The right address: said once, at the first publication, and not again at
// the next ones; each check asked past any cache.
TEST_P(WorkerSiteCheckVisible, IsSaidOnceOverSeveralPublications) {
  ORBISK_SERVER_OR_SKIP(ftp, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(ftp->root() / "pics", {}, ftp->root());
  ORBISK_SERVER_OR_SKIP(web, start_web({.root = ftp->root(),
                                        .tls = GetParam().tls,
                                        .ca = nullptr,
                                        .certificate = ServerCertificate::trusted,
                                        .extra_directives = GetParam().extra}));
  std::optional<ScopedTrustStore> trust;
  if (GetParam().tls) trust.emplace(web->ca_file());
  Station station;
  const std::string url = web->base_url() + GetParam().folder;
  WorkerRun run(profile_for(ftp->address(), *ftp, station), 1, worker_timings(), station.base(), {},
                ProfileSettings{url, false});
  ASSERT_TRUE(publish_one_by_one(run, station, {"a.jpg", "b.jpg", "c.jpg"})) << ftp->output();
  ASSERT_TRUE(wait_for_fetches(*web, 3)) << web->output();
  ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] Image visible sur {}image1.jpg", url), 15s))
      << ::testing::PrintToString(run.logs()) << web->output();
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_EQ(site_lines(run), std::vector<std::string>{fmt::format("FTP1: [SUCCÈS] Image visible sur {}image1.jpg", url)})
      << web->output();
  const std::string requests = web->requests();
  EXPECT_NE(requests.find("GET /pics/image1.jpg?orbisk="), std::string::npos) << requests;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WorkerSiteCheckVisible,
    ::testing::Values(VisibleCase{"Http", false, "pics/", ""}, VisibleCase{"Https", true, "pics/", ""},
                      VisibleCase{"ThroughARedirect", false, "ancien/",
                                  "    location /ancien/ { rewrite ^/ancien/(.*)$ /pics/$1 permanent; }"}),
    [](const auto& info) { return info.param.name; });

struct AbsentCase {
  std::string name;
  bool tls;
  ServerCertificate certificate;
  std::string folder;
  std::string reason;  // a regular expression
};

class WorkerSiteCheckAbsent : public WorkerSiteCheck, public ::testing::WithParamInterface<AbsentCase> {};

// What a station gets wrong, each said once with its reason over two
// publications, and the publications themselves untouched.
TEST_P(WorkerSiteCheckAbsent, IsSaidOnceWithItsReason) {
  ORBISK_SERVER_OR_SKIP(ftp, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(ftp->root() / "pics", {}, ftp->root());
  // An older picture where the address points: another folder's set.
  lay_out_remote_set(ftp->root() / "stale", {1}, ftp->root());
  write_file(ftp->root() / "stale" / "image1.jpg", jpeg("an older picture"));
  auto ca = TestCa::create();
  ASSERT_TRUE(ca.has_value()) << ca.error();
  ORBISK_SERVER_OR_SKIP(web, start_web({.root = ftp->root(), .tls = GetParam().tls, .ca = *ca,
                                        .certificate = GetParam().certificate, .extra_directives = {}}));
  std::optional<ScopedTrustStore> trust;
  if (GetParam().tls) trust.emplace((*ca)->ca_file());
  Station station;
  const std::string url = web->base_url() + GetParam().folder;
  WorkerRun run(profile_for(ftp->address(), *ftp, station), 1, worker_timings(), station.base(), {},
                ProfileSettings{url, false});
  ASSERT_TRUE(publish_one_by_one(run, station, {"a.jpg", "b.jpg"})) << ftp->output();
  ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] b.jpg envoyé."), 1s));
  ASSERT_TRUE(run.wait_for([&](const auto&) { return !site_lines(run).empty(); }, 15s)) << web->output();
  if (!GetParam().tls) {
    ASSERT_TRUE(wait_for_fetches(*web, 2)) << web->output();
  }
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  const auto lines = site_lines(run);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string prefix = fmt::format("FTP1: [ERREUR] Image absente du site ({}image1.jpg : ", url);
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[0].substr(prefix.size()), std::regex(GetParam().reason + "\\)"))) << lines[0];
  EXPECT_EQ(read_file_text(ftp->root() / "pics" / "image1.jpg").substr(0, 13), jpeg("picture b.jpg").substr(0, 13));
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, WorkerSiteCheckAbsent,
    ::testing::Values(
        AbsentCase{"WrongFolder", false, ServerCertificate::trusted, "sstv/", std::string(not_found)},
        AbsentCase{"OlderPicture", false, ServerCertificate::trusted, "stale/", "autre image"},
        AbsentCase{"UntrustedCertificate", true, ServerCertificate::other_ca, "pics/",
                   "SSL certificate problem: unable to get local issuer certificate"},
        AbsentCase{"CertificateForAnotherName", true, ServerCertificate::other_host, "pics/",
                   "SSL certificate problem: IP address mismatch"}),
    [](const auto& info) { return info.param.name; });

// A web server that takes the connection and never answers: said once the
// check's limit has passed, while the publications go on without waiting,
// and a stop during the wait is not held.
TEST_F(WorkerSiteCheck, AServerThatNeverAnswersIsSaidAfterTheLimitAndHoldsNothing) {
  ORBISK_SERVER_OR_SKIP(ftp, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(ftp->root() / "pics", {}, ftp->root());
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  Station station;
  station.put_status_pictures(true, true);
  const std::string url = fmt::format("http://127.0.0.1:{}/pics/", silent.port());
  WorkerRun run(profile_for(ftp->address(), *ftp, station), 1, worker_timings(), station.base(), {},
                ProfileSettings{url, false});
  ASSERT_TRUE(publish_one_by_one(run, station, {"a.jpg", "b.jpg"})) << ftp->output();
  EXPECT_TRUE(site_lines(run).empty()) << "both published while the first check waits";
  ASSERT_TRUE(run.wait_for([&](const auto&) { return !site_lines(run).empty(); }, 20s));
  EXPECT_EQ(site_lines(run),
            std::vector<std::string>{fmt::format("FTP1: [ERREUR] Image absente du site ({}image1.jpg : délai dépassé)", url)});

  // The second publication's check is now waiting on the silent server.
  station.drop_capture("c.jpg", jpeg("picture c"));
  ASSERT_TRUE(run.wait_for_log("FTP1: [SUCCÈS] c.jpg envoyé.", 20s));
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(3s)) << "the quit is not held by a check";
  EXPECT_EQ(read_file_text(ftp->root() / "Status.gif"), "GIF89a off air");
}

}  // namespace
}  // namespace orbisk::test

#include "upload/site_probe.hpp"
#include "support/run_coroutine.hpp"

namespace orbisk::test {
namespace {

// The settings tab's "Tester": a file of its own stored, looked for and
// removed; the rolling set untouched.
TEST_F(WorkerSiteCheck, TheProbeSaysWhatItFoundAndLeavesNothingBehind) {
  ORBISK_SERVER_OR_SKIP(ftp, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(ftp->root() / "pics", {1, 2}, ftp->root());
  ORBISK_SERVER_OR_SKIP(web, start_web({.root = ftp->root(), .tls = false, .ca = nullptr,
                                        .certificate = ServerCertificate::trusted, .extra_directives = {}}));
  Station station;
  struct Case {
    std::string folder;
    std::string line;  // a regular expression
  };
  const std::string base = std::regex_replace(web->base_url(), std::regex("\\."), "\\.");
  const std::vector<Case> cases = {
      {"pics/", "FTP2: \\[SUCCÈS\\] Image visible sur " + base + "pics/orbisk-essai-[0-9]+\\.txt"},
      {"sstv/", "FTP2: \\[ERREUR\\] Image absente du site \\(" + base + "sstv/orbisk-essai-[0-9]+\\.txt : " +
                    std::regex_replace(std::string(not_found), std::regex("[.()/]"), "\\$&") + "\\)"},
  };
  (void)web;
  for (const auto& c : cases) {
    auto [ui_tx, ui_rx] = make_message_channel();
    const ProfileSettings site{web->base_url() + c.folder, false};
    const FtpProfile profile = profile_for(ftp->address(), *ftp, station);
    run_coroutine([&]() -> asio::awaitable<void> {
      // (Named first: GCC 12 destroys some temporaries of a co_await
      // expression twice.)
      auto probing = probe_site(ui_tx, profile, site, 2, worker_timings());
      co_await std::move(probing);
    });
    std::vector<std::string> lines;
    while (auto message = ui_rx.try_receive()) {
      if (const auto* log = std::get_if<Log>(&*message)) lines.push_back(log->text);
    }
    ASSERT_FALSE(lines.empty()) << c.folder;
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.line))) << lines.back();
    EXPECT_EQ(lines.front(), fmt::format("FTP2: [ACTION] Connexion FTP à {}...", ftp->address()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(ftp->root() / "pics")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"image1.jpg", "image2.jpg"})) << c.folder;
  }
}

}  // namespace
}  // namespace orbisk::test
