#include "shell/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

#include "shell/gl_window.hpp"
#include "shell/gui_style.hpp"
#include "shell/keyboard_navigation.hpp"
#include "platform/theme_preference.hpp"

namespace orbisk {
namespace {

constexpr std::chrono::milliseconds theme_query_limit{1'000};
// Frames drawn without waiting after input, so ImGui settles hover and
// activation states that need a second frame.
constexpr int frames_after_input = 2;

// Lets other threads close the window or wake it for a frame, and turns
// both into no-ops once the window is destroyed. GLFW's should-close flag is
// not synchronised, and the main thread writes it too (a window manager's
// close): another thread never touches it. It raises a flag of its own,
// which only the main thread turns into the window's, and wakes the loop
// with the one GLFW call that may come from any thread.
struct CloseHandle {
  std::mutex mutex;
  bool window_alive = false;
  std::atomic<bool> requested{false};
  // A wake already on its way: one is enough until the frame it brings.
  std::atomic<bool> wake_pending{false};
  void close() {
    std::lock_guard lock(mutex);
    if (!window_alive) return;
    requested = true;
    glfwPostEmptyEvent();
  }
  void wake() {
    if (wake_pending.exchange(true)) return;
    std::lock_guard lock(mutex);
    if (window_alive) glfwPostEmptyEvent();
  }
  void forget() {
    std::lock_guard lock(mutex);
    window_alive = false;
  }
};

// Whether the loop should end: a close from the window manager, or one
// requested by another thread.
bool should_close(GLFWwindow* window, const CloseHandle& handle) {
  if (handle.requested) glfwSetWindowShouldClose(window, GLFW_TRUE);
  return glfwWindowShouldClose(window);
}

struct InputCounter {
  int events = 0;
};

InputCounter& counter_of(GLFWwindow* window) { return *static_cast<InputCounter*>(glfwGetWindowUserPointer(window)); }

void install_input_counters(GLFWwindow* window, InputCounter& counter) {
  glfwSetWindowUserPointer(window, &counter);
  // Installed before ImGui's backend, which chains to them.
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { ++counter_of(w).events; });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { ++counter_of(w).events; });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { ++counter_of(w).events; });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { ++counter_of(w).events; });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { ++counter_of(w).events; });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { ++counter_of(w).events; });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { ++counter_of(w).events; });
  glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { ++counter_of(w).events; });
}

void set_window_hints(const WindowOptions& options) {
  glfwWindowHint(GLFW_SAMPLES, 0);
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
}

// Pixels per point of the primary monitor, never below 1.
float primary_monitor_scale() {
  float scale = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    float x = 1.0f, y = 1.0f;
    glfwGetMonitorContentScale(monitor, &x, &y);
    scale = std::max(1.0f, std::max(x, y));
  }
  return scale;
}

ImGuiIO& create_imgui_context() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is stored between runs
  io.LogFilename = nullptr;
  enable_keyboard_navigation(io);
  return io;
}

void style_imgui(float scale, ThemePreference theme) {
  apply_window_style(ImGui::GetStyle(), scale);
  if (theme == ThemePreference::light) ImGui::StyleColorsLight(); else ImGui::StyleColorsDark();
}

void bind_imgui_backends(GLFWwindow* window, const char* shader_version) {
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(shader_version);
}

// When the loop draws: a few frames without waiting after any input, else
// once an event comes or the client's wait is over.
struct FramePacing {
  std::chrono::milliseconds client_wait{0};
  int eager_frames = frames_after_input;

  void wait_for_events(InputCounter& input) {
    if (eager_frames > 0) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(client_wait).count());
    }
    if (input.events > 0) {
      input.events = 0;
      eager_frames = frames_after_input + 1;
    }
    if (eager_frames > 0) --eager_frames;
  }
};

// One ImGui frame of the client's (drawn again when it asked for glyphs the
// atlas lacked); returns the client's wait before the next one.
std::chrono::milliseconds draw_client_frame(FontLibrary& fonts, WindowClient& client) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  return draw_frame_with_glyphs(fonts, [&client] { return client.frame(); }, [] {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  });
}

// Renders the frame over a cleared framebuffer and shows it.
void present_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_frames(GLFWwindow* window, CloseHandle& close_handle, InputCounter& input, FontLibrary& fonts,
                WindowClient& client) {
  FramePacing pacing;
  while (!should_close(window, close_handle)) {
    pacing.wait_for_events(input);
    if (should_close(window, close_handle)) break;
    // Before the frame looks at what woke it: what comes after wakes again.
    close_handle.wake_pending = false;
    pacing.client_wait = draw_client_frame(fonts, client);
    present_frame(window);
  }
}

void shut_down(GLFWwindow* window, CloseHandle& close_handle) {
  close_handle.forget();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace

Expected<void, std::string> run_window(const WindowOptions& options, const ClientFactory& create_client) {
  // The portal query runs beside the window's creation so it adds nothing to
  // the first frame unless it is slower than the window (at most its limit).
  auto theme = std::async(std::launch::async, [] { return read_theme_preference(theme_query_limit); });

  if (!glfwInit()) return unexpected(last_glfw_error());
  set_window_hints(options);
  const float scale = primary_monitor_scale();
  // With GLFW_SCALE_TO_MONITOR the size is given in logical points.
  auto opened = create_gl_window(options.inner_width, options.inner_height, options.title);
  if (!opened) {
    glfwTerminate();
    return unexpected(std::move(opened).error());
  }
  GLFWwindow* window = opened->window;
  glfwSwapInterval(options.vsync ? 1 : 0);

  InputCounter input;
  install_input_counters(window, input);
  auto close_handle = std::make_shared<CloseHandle>();
  close_handle->window_alive = true;

  ImGuiIO& io = create_imgui_context();
  FontLibrary fonts(*io.Fonts, scale);
  style_imgui(scale, theme.get());
  bind_imgui_backends(window, opened->context->shader_version);

  ShellContext context{[close_handle] { close_handle->close(); }, [close_handle] { close_handle->wake(); }, &fonts,
                       scale};
  {
    std::unique_ptr<WindowClient> client = create_client(context);
    run_frames(window, *close_handle, input, fonts, *client);
    // The client (and the App in it) is dropped here, while the context still exists.
  }
  shut_down(window, *close_handle);
  return {};
}

}  // namespace orbisk
