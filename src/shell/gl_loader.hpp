#pragma once
// Loads the OpenGL functions Dear ImGui's renderer draws with, for the
// context current on the calling thread. The renderer is built without a
// loader call of its own (cmake/imgui/opengl3_backend.cpp): this is that call,
// made once the window has a context, before ImGui_ImplOpenGL3_Init.

#include <string>

#include "common/expected.hpp"

namespace orbisk {

// Fails when the system's OpenGL library cannot be opened, or when the
// context is older than OpenGL 2.0 / OpenGL ES 3.0, with the reason.
Expected<void, std::string> load_gl_functions();

}  // namespace orbisk
