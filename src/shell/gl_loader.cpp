#include "shell/gl_loader.hpp"

#include <fmt/format.h>
#include <imgui_impl_opengl3_loader.h>

#include <cstdio>

namespace orbisk {

Expected<void, std::string> load_gl_functions() {
  switch (imgl3wInit()) {
    case GL3W_OK:
      return {};
    case GL3W_ERROR_LIBRARY_OPEN:
      return unexpected(std::string("the system's OpenGL library could not be opened"));
    case GL3W_ERROR_OPENGL_VERSION: {
      // The loader reads GL_MAJOR_VERSION, which only OpenGL 3.0 and OpenGL
      // ES 3.0 answer; it has loaded the functions all the same. An OpenGL
      // 2.x context names its version at the start of GL_VERSION instead
      // ("2.1 Mesa 22.3.6"), and the renderer draws on it.
      const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
      int major = 0, minor = 0;
      if (text && std::sscanf(text, "%d.%d", &major, &minor) == 2 && major >= 2) return {};
      return unexpected(fmt::format("the OpenGL context ({}) is older than OpenGL 2.0", text ? text : "no version"));
    }
    default:
      return unexpected(std::string("the OpenGL functions could not be loaded"));
  }
}

}  // namespace orbisk
