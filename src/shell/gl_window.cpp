/*
 * Opens a window by trying the entries of gl_context_kinds in order until one yields a context
 * whose OpenGL functions load, gathering the reason for each failure in case none does.
 */
#include "shell/gl_window.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "shell/gl_loader.hpp"

namespace orbisk {
namespace {

void hint_context(const GlContextKind& kind) {
  // GLFW keeps hints from one window to the next, so each attempt sets all three again.
  glfwWindowHint(GLFW_CLIENT_API, kind.embedded ? GLFW_OPENGL_ES_API : GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, kind.major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, kind.minor);
}

}  // namespace

std::string last_glfw_error() {
  const char* description = nullptr;
  // Reading the error also clears it, so a second call in a row gives the fallback text.
  glfwGetError(&description);
  return description ? description : "unknown window system error";
}

Expected<GlWindow, std::string> create_gl_window(int width, int height, const std::string& title) {
  std::string failures;
  for (const GlContextKind& kind : gl_context_kinds) {
    hint_context(kind);
    GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    std::string failure;
    if (!window) {
      failure = last_glfw_error();
    } else {
      // The loader works on the current context, which stays current for the caller on success.
      glfwMakeContextCurrent(window);
      auto loaded = load_gl_functions();
      if (loaded) return GlWindow{window, &kind};
      failure = std::move(loaded).error();
      glfwMakeContextCurrent(nullptr);
      glfwDestroyWindow(window);
    }
    failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", kind.name, failure);
  }
  return unexpected(fmt::format("no OpenGL context could be made ({})", failures));
}

}  // namespace orbisk
