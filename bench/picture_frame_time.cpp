// Window-thread time per frame while pictures load: the picture cache's
// poll and lookup plus the texture upload, with glFinish so the GPU work is
// counted, for 320x256, 800x616 and 1920x1080 JPEGs forgotten and reloaded
// over and over (as ImageUpdated does). Needs a display (run under Xvfb).
// Goal: no frame over 20 ms because of loading.
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "pictures/picture_cache.hpp"
#include "pictures/picture_encoder.hpp"
#include "pictures/picture_loader.hpp"
#include "pictures/recycling_texture_store.hpp"
#include "shell/gl_texture_store.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace {

// Times each call of the GL store, so a slow frame can be put down to
// making, filling or freeing a texture.
class TimedTextures final : public orbisk::TextureStore {
 public:
  explicit TimedTextures(orbisk::TextureStore& inner) : inner_(inner) {}
  template <typename Call>
  auto timed(double& slowest, Call call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    glFinish();
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
  }
  orbisk::TextureHandle create(int width, int height) override {
    return timed(create_max_ms, [&] { return inner_.create(width, height); });
  }
  bool fill(orbisk::TextureHandle texture, int width, int height, std::span<const std::uint8_t> rgba) override {
    return timed(fill_max_ms, [&] { return inner_.fill(texture, width, height, rgba); });
  }
  void destroy(orbisk::TextureHandle texture) override {
    timed(destroy_max_ms, [&] {
      inner_.destroy(texture);
      return 0;
    });
  }
  void reset() { create_max_ms = fill_max_ms = destroy_max_ms = 0; }

  double create_max_ms = 0;
  double fill_max_ms = 0;
  double destroy_max_ms = 0;

 private:
  orbisk::TextureStore& inner_;
};

}  // namespace

int main() {
  using namespace orbisk;
  using clock = std::chrono::steady_clock;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  GLFWwindow* window = glfwCreateWindow(460, 820, "frame time", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);

  // A folder of this run's own: two runs side by side must not share one.
  const orbisk::testing::ScratchDir scratch("orbisk-frame-bench");
  if (scratch.path().empty()) return 1;
  const auto& folder = scratch.path();
  const int sizes[][2] = {{320, 256}, {800, 616}, {1920, 1080}};
  {
    GlTextureStore gl_textures;
    TimedTextures timed_textures(gl_textures);
    // As the program runs: freed textures are kept for the next picture of
    // the same size, so only each size's first load makes a texture.
    RecyclingTextureStore textures(timed_textures, std::size_t{32} << 20);
    PictureCache cache(textures, std::make_unique<PictureLoader>());
    for (const auto& size : sizes) {
      const auto jpeg = encode_jpeg(make_test_picture(size[0], size[1]));
      if (!jpeg) return 1;
      const auto path = folder / "picture.jpg";
      if (!orbisk::test::write_file(path, *jpeg)) return 1;
      const std::string uri = "file://" + path.string();
      std::vector<double> frames_ms;
      timed_textures.reset();
      int loads = 0;
      const auto end = clock::now() + std::chrono::seconds(5);
      while (clock::now() < end) {
        const auto start = clock::now();
        cache.poll();
        const PictureState state = cache.lookup(uri, path);
        glFinish();
        frames_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
        if (std::holds_alternative<PictureReady>(state)) {
          cache.forget(uri);  // the next frame starts a new load, as after ImageUpdated
          ++loads;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
      std::sort(frames_ms.begin(), frames_ms.end());
      std::printf("%4dx%-4d  %4d loads  %5zu frames  median %.3f ms  p99 %.3f ms  max %.3f ms\n", size[0], size[1],
                  loads, frames_ms.size(), frames_ms[frames_ms.size() / 2],
                  frames_ms[std::min(frames_ms.size() - 1, frames_ms.size() * 99 / 100)], frames_ms.back());
      std::printf("           slowest call: create %.3f ms (first load of this size only), fill %.3f ms, destroy %.3f ms\n",
                  timed_textures.create_max_ms, timed_textures.fill_max_ms, timed_textures.destroy_max_ms);
    }
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
