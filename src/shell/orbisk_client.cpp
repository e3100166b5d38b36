#include "shell/orbisk_client.hpp"

#include "shell/app.hpp"
#include "shell/frame.hpp"

namespace orbisk {
namespace {

class OrbiskClient final : public WindowClient {
 public:
  OrbiskClient(ShellContext& shell, asio::any_io_executor runtime)
      : fonts_(shell.fonts), app_(create_app(environment(shell, std::move(runtime)))) {}

  std::chrono::milliseconds frame() override { return update_frame(app_, FrameTools{fonts_, nullptr}); }

 private:
  static AppEnvironment environment(ShellContext& shell, asio::any_io_executor runtime) {
    AppEnvironment env;
    env.executor = std::move(runtime);
    // Until the upload engine is wired in, a worker task ends at once.
    env.start_worker = [](MessageSender, FtpProfile, StopReceiver, std::size_t) {};
    env.close_window = shell.close_window;
    env.load_config = [] { return Config{}; };
    return env;
  }

  const FontSet* fonts_;
  App app_;
};

}  // namespace

std::unique_ptr<WindowClient> create_orbisk_client(ShellContext& shell, asio::any_io_executor runtime) {
  return std::make_unique<OrbiskClient>(shell, std::move(runtime));
}

}  // namespace orbisk
