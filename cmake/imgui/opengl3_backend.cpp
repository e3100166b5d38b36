// Dear ImGui's OpenGL renderer, with its function loader left to the window.
//
// The renderer draws on OpenGL 3.0 ("#version 130"), OpenGL ES 3.0 ("#version
// 300 es") and OpenGL 2.1 ("#version 120") alike when it is given the
// matching shader version, but the loader it brings (imgl3w) refuses every
// context that does not answer GL_MAJOR_VERSION with 3 or more, which no
// OpenGL 2.x context does. Built with IMGUI_IMPL_OPENGL_LOADER_CUSTOM, the
// renderer no longer calls that loader: the window does, through
// src/shell/gl_loader.cpp, and judges the version itself. The loader's code
// (IMGL3W_IMPL) stays in this file, beside the renderer that uses its
// function table; the renderer's sources are untouched.
#define IMGUI_IMPL_OPENGL_LOADER_CUSTOM
#define IMGL3W_IMPL
#include "imgui_impl_opengl3_loader.h"
#include "imgui_impl_opengl3.cpp"
