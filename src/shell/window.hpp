#pragma once
// The native window shell: a GLFW window with an OpenGL context (3.0, else
// ES 3.0, else 2.1: see gl_window.hpp) running Dear ImGui. Blocks until the
// window is closed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "coordination/tasks.hpp"
#include "shell/fonts.hpp"

namespace orbisk {

struct WindowOptions {
  std::string title;
  std::string app_id;
  int inner_width = 460;   // logical points; scaled by the display's content scale
  int inner_height = 820;
  bool vsync = true;
};

// What the shell gives the application constructor.
struct ShellContext {
  CloseWindow close_window;  // thread-safe; harmless after the window is gone
  // Draws the next frame now instead of at the end of the frame's wait;
  // thread-safe, harmless after the window is gone.
  std::function<void()> wake_window;
  FontLibrary* fonts = nullptr;
  float content_scale = 1.0f;  // pixels per point
};

class WindowClient {
 public:
  virtual ~WindowClient() = default;
  // Draws one frame (inside an ImGui frame); returns the longest wait before
  // the next one.
  virtual std::chrono::milliseconds frame() = 0;
};

using ClientFactory = std::function<std::unique_ptr<WindowClient>(ShellContext&)>;

// Returns an error description when the window or its context cannot be made.
Expected<void, std::string> run_window(const WindowOptions& options, const ClientFactory& create_client);

}  // namespace orbisk
