#pragma once
// Opens the window with an OpenGL context the driver can make, trying in
// turn OpenGL 3.0, OpenGL ES 3.0 and OpenGL 2.1: small GPUs (a Raspberry
// Pi 4's, for one) offer only the last two. Dear ImGui's renderer draws the
// same window on each, given the shader version that goes with it.

#include <array>
#include <string>
#include <string_view>

#include "common/expected.hpp"

struct GLFWwindow;

namespace orbisk {

// One kind of OpenGL context, and the shader version Dear ImGui's renderer
// compiles for it.
struct GlContextKind {
  std::string_view name;  // as error texts name it: "OpenGL ES 3.0"
  bool embedded;          // OpenGL ES rather than desktop OpenGL
  int major;
  int minor;
  const char* shader_version;  // for ImGui_ImplOpenGL3_Init
};

// The kinds tried, best first.
inline constexpr std::array<GlContextKind, 3> gl_context_kinds{{
    {"OpenGL 3.0", false, 3, 0, "#version 130"},
    {"OpenGL ES 3.0", true, 3, 0, "#version 300 es"},
    {"OpenGL 2.1", false, 2, 1, "#version 120"},
}};

struct GlWindow {
  GLFWwindow* window = nullptr;
  const GlContextKind* context = nullptr;
};

// Creates the window (size in GLFW's screen coordinates) with the first kind
// of context the driver makes, makes that context current and loads the
// OpenGL functions for it. Window hints other than the context's are the
// caller's, set before. On failure no window is left, and the error names
// each kind with why it failed.
Expected<GlWindow, std::string> create_gl_window(int width, int height, const std::string& title);

// The text of GLFW's last error (and clears it).
std::string last_glfw_error();

}  // namespace orbisk
