// The site check's answer as the profile's health, beside its journal line:
// from the check's own thread, once per change of answer.

#include <gtest/gtest.h>

#include "integration/support/web_server.hpp"
#include "integration/support/worker_fixture.hpp"

namespace orbisk::test {
namespace {

struct SiteHealthCase {
  std::string name;
  std::string folder;  // of UrlWeb, below the web server's root
  WebState state;
  std::string reason_start;  // of an absent picture's reason
};

class WorkerSiteHealth : public WorkerTest, public ::testing::WithParamInterface<SiteHealthCase> {
 protected:
  ServerStart<std::unique_ptr<WebTestServer>> start_web(WebServerOptions options) {
    return start_unless_unavailable(WebTestServer::unavailable_reason(),
                                    [&] { return WebTestServer::start(std::move(options)); });
  }
};

// Two publications, each checked: one report, the same words as the line.
TEST_P(WorkerSiteHealth, IsReportedOnceOverTwoPublications) {
  ORBISK_SERVER_OR_SKIP(ftp, start_server(server_options(FtpServerKind::pyftpdlib)));
  lay_out_remote_set(ftp->root() / "pics", {}, ftp->root());
  ORBISK_SERVER_OR_SKIP(web, start_web({.root = ftp->root(), .tls = false, .ca = nullptr,
                                        .certificate = ServerCertificate::trusted, .extra_directives = {}}));
  Station station;
  const std::string url = web->base_url() + GetParam().folder;
  WorkerRun run(profile_for(ftp->address(), *ftp, station), 1, worker_timings(), station.base(), {},
                ProfileSettings{url, false});
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    station.drop_capture(name, jpeg("picture " + name + std::string(3000, 'x')));
    ASSERT_TRUE(run.wait_for_log(fmt::format("FTP1: [SUCCÈS] {} envoyé.", name), 20s)) << ftp->output();
    ASSERT_TRUE(run.wait_for([&](const auto&) { return !run.site_health().empty(); }, 15s)) << web->output();
  }
  std::this_thread::sleep_for(1s);  // the second check's time to answer (the same)
  run.send_stop();
  ASSERT_TRUE(run.wait_finished(5s));
  const auto& reports = run.site_health();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].profile_number, 1u);
  EXPECT_EQ(reports[0].state, GetParam().state);
  if (GetParam().state == WebState::visible) {
    EXPECT_FALSE(reports[0].reason);
  } else {
    ASSERT_TRUE(reports[0].reason);
    EXPECT_TRUE(reports[0].reason->starts_with(GetParam().reason_start)) << *reports[0].reason;
    EXPECT_EQ(run.count_log(fmt::format("FTP1: [ERREUR] Image absente du site ({}image1.jpg : {})", url,
                                        *reports[0].reason)),
              1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WorkerSiteHealth,
                         ::testing::Values(SiteHealthCase{"Visible", "pics/", WebState::visible, ""},
                                           SiteHealthCase{"WrongFolder", "sstv/", WebState::absent, "HTTP 404"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orbisk::test
