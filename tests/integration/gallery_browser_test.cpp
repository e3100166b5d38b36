// The gallery page in a real browser (headless Chromium over its DevTools
// protocol), served by a real web server (nginx) from the FTP server's own
// folders, after real publications by a worker: what a visitor of the
// station's site sees, with scripting and without, on a desktop and a phone,
// a picture published while the page is open, and the station leaving.
//
// Screenshots are saved in the build's artifacts folder (gallery-*.png).

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "integration/support/gallery_files.hpp"
#include "integration/support/headless_browser.hpp"
#include "integration/support/web_server.hpp"
#include "integration/support/worker_fixture.hpp"
#include "pictures/picture_encoder.hpp"

namespace orbisk::test {
namespace {

using nlohmann::json;

const fs::path artifacts = fs::path(ORBISK_BINARY_DIR) / "artifacts";

// What the page shows, read from its DOM.
constexpr const char* page_summary = R"js(JSON.stringify({
  title: document.title,
  heading: document.querySelector("h1").textContent,
  figures: Array.from(document.querySelectorAll("#images figure")).filter(f => !f.hidden).map(f => {
    const img = f.querySelector("img");
    return {number: f.dataset.number, src: img.getAttribute("src"), alt: img.alt, loaded: img.naturalWidth,
            caption: f.querySelector("figcaption").textContent, width: f.getBoundingClientRect().width};
  }),
  status: (() => { const img = document.querySelector("#etat img");
                   return img ? {src: img.getAttribute("src"), alt: img.alt, loaded: img.naturalWidth} : null; })(),
  state: document.getElementById("etat-texte").textContent,
  updated: document.getElementById("maj").hidden ? "" : document.getElementById("maj").textContent,
  elsewhere: performance.getEntriesByType("resource").map(e => e.name).filter(n => !n.startsWith(location.origin)),
  viewport: window.innerWidth, scrolled: document.documentElement.scrollWidth
}))js";

std::string captured_at(std::int64_t ms) {  // as the page says it, in the browser's (and our) time zone
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Polls the page's summary until `done` holds, within `bound`.
json summary_once(HeadlessBrowser& browser, const std::string& session,
                  const std::function<bool(const json&)>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  json summary;
  do {
    auto text = browser.evaluate(session, page_summary);
    if (text && text->is_string()) summary = json::parse(text->get<std::string>(), nullptr, false);
    if (!summary.is_discarded() && !summary.is_null() && done(summary)) return summary;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return summary;
}

std::function<bool(const json&)> showing(std::size_t pictures) {
  return [pictures](const json& s) {
    if (s["figures"].size() != pictures || s["status"].is_null() || s["status"]["loaded"] == 0) return false;
    for (const auto& f : s["figures"]) {
      if (f["loaded"] == 0) return false;
    }
    return true;
  };
}

class GalleryInBrowser : public WorkerTest {
 protected:
  struct Published {
    std::string name;
    std::string bytes;
    std::int64_t received_ms;
  };

  void SetUp() override {
    if (auto reason = HeadlessBrowser::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    station_.put_status_pictures(false, false);
    write_file(station_.base() / "Status" / "OnAir.gif", solid_gif(120, 48, 0x2EA043));
    write_file(station_.base() / "Status" / "OffAir.gif", solid_gif(100, 48, 0xB42318));
  }

  bool publish(const std::string& name, const fs::path& pics) {
    // Each picture in colours of its own, so a screenshot shows the order.
    const std::size_t n = published_.size();
    DecodedPicture picture = make_test_picture(320, 240, static_cast<std::uint32_t>(n + 3));
    const auto pixels = picture.rgba();
    for (std::size_t at = 0; at + 3 < pixels.size(); at += 4) {
      std::rotate(&pixels[at], &pixels[at + n % 3], &pixels[at + 3]);
      if (n >= 3) std::swap(pixels[at], pixels[at + 2]);
    }
    auto jpeg = encode_jpeg(picture);
    if (!jpeg) return false;
    const std::string bytes(jpeg->begin(), jpeg->end());
    station_.drop_capture(name, bytes);
    published_.insert(published_.begin(), {name, bytes, modified_ms(station_.watched() / name)});
    return wait_for_gallery(pics, published_.size(), 15s);
  }

  // The figures are the published pictures, newest first, each with the
  // time it was received, and all drawn.
  void expect_figures(const json& summary) const {
    ASSERT_EQ(summary["figures"].size(), published_.size()) << summary.dump(1);
    for (std::size_t i = 0; i < published_.size(); ++i) {
      const auto& figure = summary["figures"][i];
      SCOPED_TRACE(figure.dump());
      EXPECT_EQ(figure["number"], std::to_string(i + 1));
      EXPECT_EQ(figure["src"].get<std::string>().rfind(fmt::format("image{}.jpg?v=", i + 1), 0), 0u);
      EXPECT_EQ(figure["loaded"], 320);
      const std::string caption = figure["caption"];
      EXPECT_EQ(caption.rfind("Reçue le ", 0), 0u);
      EXPECT_NE(caption.find(captured_at(published_[i].received_ms)), std::string::npos);
      EXPECT_NE(figure["alt"].get<std::string>().find(published_[i].name), std::string::npos);
    }
  }

  Station station_;
  std::vector<Published> published_;  // newest first
};

TEST_F(GalleryInBrowser, ShowsTheSetNewestFirstWithAndWithoutScriptsAndTakesANewPictureWithoutAReload) {
  ORBISK_SERVER_OR_SKIP(server, start_server(server_options(FtpServerKind::pyftpdlib)));
  WebServerOptions served_folder;
  served_folder.root = server->root();
  ORBISK_SERVER_OR_SKIP(web, start_unless_unavailable(WebTestServer::unavailable_reason(), [&] {
                          return WebTestServer::start(served_folder);
                        }));
  const fs::path pics = server->root() / "pics";
  lay_out_remote_set(pics, {}, server->root());
  FtpProfile profile = profile_for(server->address(), *server, station_);
  profile.name = "F4XYZ <Station> & \"amis\"";
  WorkerRun run(profile, 1, worker_timings(), station_.base(), {}, with_gallery());
  for (const char* name : {"first.jpg", "second.jpg", "third.jpg"}) ASSERT_TRUE(publish(name, pics)) << name;

  const orbisk::testing::ScratchDir scratch("orbisk-browser");
  auto started = HeadlessBrowser::start(scratch.path());
  ASSERT_TRUE(started) << started.error();
  HeadlessBrowser& browser = **started;
  const std::string url = web->base_url() + "pics/index.html";

  // With scripting, on a desktop.
  auto desktop = browser.open(url, {});
  ASSERT_TRUE(desktop) << desktop.error() << browser.output();
  json summary = summary_once(browser, *desktop, showing(3), 10s);
  expect_figures(summary);
  EXPECT_EQ(summary["title"], profile.name);
  EXPECT_EQ(summary["heading"], profile.name);
  EXPECT_EQ(summary["status"]["alt"], "Station en ondes");
  EXPECT_EQ(summary["status"]["loaded"], 120);
  EXPECT_EQ(summary["status"]["src"].get<std::string>().rfind("../Status.gif?t=", 0), 0u);
  EXPECT_EQ(summary["state"], "En ondes");
  EXPECT_EQ(summary["updated"].get<std::string>().rfind("Dernière mise à jour : ", 0), 0u);
  EXPECT_EQ(summary["elsewhere"], json::array());
  EXPECT_TRUE(browser.screenshot(*desktop, artifacts / "gallery-desktop.png"));

  // On a phone: one column, nothing wider than the screen.
  HeadlessBrowser::PageOptions phone_screen;
  phone_screen.width = 390;
  phone_screen.height = 844;
  phone_screen.mobile = true;
  auto phone = browser.open(url, phone_screen);
  ASSERT_TRUE(phone) << phone.error();
  summary = summary_once(browser, *phone, showing(3), 10s);
  expect_figures(summary);
  EXPECT_LE(summary["scrolled"], summary["viewport"]);
  EXPECT_GT(summary["figures"][0]["width"].get<double>(), 0.8 * summary["viewport"].get<double>());
  EXPECT_TRUE(browser.screenshot(*phone, artifacts / "gallery-phone.png"));

  // Without scripting: the markup as served. The three pictures the set
  // holds are drawn in order; the numbers it does not hold yet take no room.
  HeadlessBrowser::PageOptions no_scripts;
  no_scripts.scripting = false;
  auto plain = browser.open(url, no_scripts);
  ASSERT_TRUE(plain) << plain.error();
  const char* heights = R"js(JSON.stringify({figures: document.querySelectorAll("#images figure").length,
      heights: Array.from(document.querySelectorAll("#images object")).map(o => o.getBoundingClientRect().height),
      status: document.querySelector("#etat object").getBoundingClientRect().height,
      heading: document.querySelector("h1").textContent}))js";
  // (A number still being asked for may take room for a moment: wait until
  // every answer is in.)
  const auto settled = [](const json& m) {
    if (m["heights"].size() != 30 || m["status"] == 0) return false;
    for (std::size_t k = 0; k < 30; ++k) {
      if ((k < 3) != (m["heights"][k] > 0)) return false;
    }
    return true;
  };
  json markup;
  for (int i = 0; i < 100 && !(i > 0 && settled(markup)); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    auto text = browser.evaluate(*plain, heights);
    ASSERT_TRUE(text) << text.error();
    markup = json::parse(text->get<std::string>());
  }
  EXPECT_EQ(markup["figures"], 0) << "the page's script ran";
  EXPECT_EQ(markup["heading"], profile.name);
  ASSERT_EQ(markup["heights"].size(), 30u);
  for (std::size_t k = 0; k < 30; ++k) {
    if (k < 3) {
      EXPECT_GT(markup["heights"][k], 100) << k;
    } else {
      EXPECT_EQ(markup["heights"][k], 0) << k;
    }
  }
  EXPECT_GT(markup["status"], 0);
  EXPECT_TRUE(browser.screenshot(*plain, artifacts / "gallery-without-scripts.png"));

  // A fourth picture while the desktop page stays open: it shows within one
  // refresh, and the page was never loaded again.
  ASSERT_TRUE(browser.evaluate(*desktop, "window.orbiskTestMark = 'still here'"));
  ASSERT_TRUE(publish("fourth.jpg", pics));
  summary = summary_once(browser, *desktop, showing(4), 35s);
  expect_figures(summary);
  auto mark = browser.evaluate(*desktop, "window.orbiskTestMark");
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, "still here");
  EXPECT_TRUE(browser.screenshot(*desktop, artifacts / "gallery-desktop-after-a-fourth.png"));

  // orbisk.json against the set on the server: every listed name is there
  // with the listed size and the bytes published, and nothing else is.
  const json served = *gallery_json(pics);
  std::set<std::string> listed;
  for (std::size_t i = 0; i < served["pictures"].size(); ++i) {
    const std::string file = served["pictures"][i]["file"];
    listed.insert(file);
    EXPECT_EQ(read_file_text(pics / file), published_[i].bytes) << file;
    EXPECT_EQ(served["pictures"][i]["size"], fs::file_size(pics / file)) << file;
  }
  std::set<std::string> on_server;
  for (const auto& entry : fs::directory_iterator(pics)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("image", 0) == 0) on_server.insert(name);
  }
  EXPECT_EQ(listed, on_server);

  // The station leaves: the page, loaded again, says so beside the off-air
  // picture.
  run.send_stop();
  EXPECT_TRUE(run.wait_finished(5s));
  ASSERT_TRUE(browser.call("Page.reload", json::object(), *desktop));
  const auto off_air = [](const json& s) {
    return s["state"] == "Hors ondes" && showing(4)(s) && s["status"]["loaded"] == 100;
  };
  summary = summary_once(browser, *desktop, off_air, 10s);
  EXPECT_EQ(summary["state"], "Hors ondes");
  EXPECT_EQ(summary["status"]["alt"], "Station hors ondes");
  EXPECT_EQ(summary["status"]["loaded"], 100);
  EXPECT_TRUE(browser.screenshot(*desktop, artifacts / "gallery-desktop-off-air.png"));
}

}  // namespace
}  // namespace orbisk::test
