/*
 * Joins the application to the window: the constructor fills an environment with callbacks for
 * workers, configuration, settings, waking, closing and alerts, and builds the App from it. Each
 * frame then polls the picture cache and draws the App, handing the returned wait back to the
 * window's loop. Some callbacks reach into the vault and the picture cache of the same object, so
 * the order of its members matters.
 */
#include "shell/orbisk_client.hpp"

#include <utility>

#include "config/config_file.hpp"
#include "config/orbisk_file.hpp"
#include "platform/password_vault.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_loader.hpp"
#include "pictures/recycling_texture_store.hpp"
#include "shell/app.hpp"
#include "shell/frame.hpp"
#include "shell/gl_texture_store.hpp"
#include "shell/images_tab.hpp"
#include "station/product.hpp"
#include "station/station_workers.hpp"

namespace orbisk {
namespace {

// Freed textures kept for the next picture of the same size: four
// 1920 x 1080 pictures, one per card.
constexpr std::size_t kept_textures_bytes = std::size_t{32} << 20;

// Finished pictures wake the window, so they show at once.
PictureLoaderOptions loader_options(const ShellContext& shell) {
  PictureLoaderOptions options;
  options.on_finished = shell.wake_window;
  return options;
}

class OrbiskClient final : public WindowClient {
 public:
  OrbiskClient(ShellContext& shell, asio::any_io_executor runtime)
      : fonts_(*shell.fonts),
        scale_(shell.content_scale),
        vault_(PasswordVault::for_current_user()),
        pictures_(textures_, std::make_unique<PictureLoader>(loader_options(shell))),
        images_(pictures_),
        app_(create_app(environment(shell, std::move(runtime)))) {}

  std::chrono::milliseconds frame() override {
    // Comes before the drawing, so that what the poll changes can show in this same frame.
    pictures_.poll();
    return update_frame(app_, FrameTools{fonts_, focus_, scale_, &images_});
  }

 private:
  // Called while app_ is being initialised, when the members declared before it already exist.
  // Several callbacks keep `this`, so the object must stay at one address; make_unique builds it
  // in place on the heap.
  AppEnvironment environment(ShellContext& shell, asio::any_io_executor runtime) {
    AppEnvironment env;
    env.executor = runtime;
    auto workers = product_workers(runtime);
    env.start_worker = std::move(workers.start_worker);
    env.probe_site = std::move(workers.probe_site);
    env.close_window = shell.close_window;
    env.wake_window = shell.wake_window;
    env.forget_picture = [this](const std::string& uri) { pictures_.forget(uri); };
    env.load_config = [this] { return load_config(product::config_file, vault_); };
    env.save_config = [this](const Config& config) { return save_config(config, product::config_file, vault_); };
    env.load_settings = [this] { return load_orbisk_settings(product::settings_file, vault_); };
    env.save_settings = [this](const OrbiskSettings& settings) {
      return save_orbisk_settings(settings, product::settings_file, vault_);
    };
    env.status_file = product::status_file;
    env.alert_transport = network_transport(AlertTimings{}.send_limit);
    return env;
  }

  FontLibrary& fonts_;
  float scale_;
  FocusRing focus_;
  PasswordVault vault_;
  // Declared before textures_, which is built on it, and so destroyed after it.
  GlTextureStore gl_textures_;
  // The limit comes to 33,554,432 bytes; four 1920 x 1080 pictures at four bytes a pixel take
  // 33,177,600.
  RecyclingTextureStore textures_{gl_textures_, kept_textures_bytes};
  PictureCache pictures_;
  PictureCardsView images_;
  App app_;  // last: dropped first, closing the channels before the pictures go
};

}  // namespace

std::unique_ptr<WindowClient> create_orbisk_client(ShellContext& shell, asio::any_io_executor runtime) {
  return std::make_unique<OrbiskClient>(shell, std::move(runtime));
}

}  // namespace orbisk
