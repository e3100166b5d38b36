/*
 * Creates, fills and deletes RGBA textures in the current OpenGL context: create only reserves
 * storage, fill uploads the pixels, and both clear old errors first so their closing check judges
 * their own calls.
 */
#include "shell/gl_texture_store.hpp"

#include <GL/gl.h>
#include <GL/glext.h>  // GL_CLAMP_TO_EDGE: Windows' gl.h stops at OpenGL 1.1

namespace orbisk {

namespace {

void clear_gl_errors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

}  // namespace

TextureHandle GlTextureStore::create(int width, int height) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (width <= 0 || height <= 0 || width > max_size || height > max_size) return 0;
  clear_gl_errors();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  // Only level 0 exists, and OpenGL's default minifying filter expects mipmaps, so without
  // GL_LINEAR here the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    return 0;
  }
  return TextureHandle(texture);
}

bool GlTextureStore::fill(TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) {
  clear_gl_errors();
  glBindTexture(GL_TEXTURE_2D, GLuint(texture));
  // Rows are read with no padding and no leftover row length, so `rgba` must hold width * height *
  // 4 bytes: 3 x 2 pixels need 24.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return glGetError() == GL_NO_ERROR;
}

void GlTextureStore::destroy(TextureHandle texture) {
  const GLuint name = GLuint(texture);
  glDeleteTextures(1, &name);
}

}  // namespace orbisk
