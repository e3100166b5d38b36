#pragma once
// The window's pictures, keyed by address ("file://..." from picture_uri).
//
// A picture is read once per address and kept, as a texture, until its address
// is forgotten: a file replaced on disk keeps showing the old picture until
// then. Used only from the window's thread; the reading and decoding happen in
// the PictureSource, and poll() turns finished decodes into textures.
//
// A big picture is cut into horizontal strips, each a texture of its own,
// made one per frame: making one texture for a whole 1920 x 1080 picture
// costs a software renderer about 30 ms, more than a frame may take.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pictures/picture_decoder.hpp"
#include "pictures/picture_loader.hpp"
#include "pictures/texture_store.hpp"

namespace orbisk {

// Still being read, decoded or sent to the GPU.
struct PictureLoading {
  bool operator==(const PictureLoading&) const = default;
};

// One horizontal band of a picture, its full width.
struct TextureStrip {
  TextureHandle texture;
  int rows;
  bool operator==(const TextureStrip&) const = default;
};

struct PictureReady {
  std::vector<TextureStrip> strips;  // top to bottom; their rows add up to `height`
  int width;
  int height;
  bool operator==(const PictureReady&) const = default;
};

struct PictureFailed {
  // Set by the decoder, or texture_refused when the TextureStore gave 0.
  PictureErrorKind kind;
  std::string detail;
  bool operator==(const PictureFailed&) const = default;
};

using PictureState = std::variant<PictureLoading, PictureReady, PictureFailed>;

class PictureCache {
 public:
  // `textures` must outlive the cache: the destructor gives every texture back.
  PictureCache(TextureStore& textures, std::unique_ptr<PictureSource> source);
  ~PictureCache();

  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  // The state of the picture at `uri`. The first lookup of an address (or the
  // first after forget) starts loading `path` and answers PictureLoading;
  // later lookups ignore `path` and answer from the cache. Never waits.
  // The answer stays valid until this address is forgotten or the next poll.
  const PictureState& lookup(std::string_view uri, const std::filesystem::path& path);

  // Once per frame: makes strips of finished decodes into textures, up to
  // `upload_budget_bytes` of them (at least one strip, so every picture gets
  // there), and hands requests the loader had no room for to it again.
  // Results for forgotten addresses are dropped without making a texture.
  void poll();

  // Also the largest strip: as many whole rows as fit, one row at least.
  // About 8 ms to make on a software renderer, far less on a GPU; a
  // 1920 x 1080 picture takes four frames.
  static constexpr std::size_t upload_budget_bytes = std::size_t{2} << 20;

  // Drops the address and frees its texture; the next lookup reads the file
  // again. Forgetting an address that holds nothing does nothing.
  void forget(std::string_view uri);

  // Addresses currently held (loading, ready or failed).
  std::size_t size() const { return entries_.size(); }

 private:
  // A decoded picture on its way to the GPU, a strip at a time.
  struct Upload {
    DecodedPicture picture;
    std::vector<TextureStrip> strips;  // made so far, top first
    int next_row = 0;
  };

  struct Entry {
    // Distinguishes this load from an earlier one of the same address whose
    // result may still arrive after a forget.
    std::uint64_t generation;
    std::filesystem::path path;
    bool submitted;
    PictureState state;
    std::optional<Upload> upload;  // only while `state` is PictureLoading
  };

  struct AddressHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  bool submit(const std::string& uri, const Entry& entry);
  void take_finished_decodes();
  void upload_within_budget();
  void release_textures(Entry& entry);
  // Makes the next strip of `upload`; false when the store refused it.
  bool upload_strip(Upload& upload, int rows);

  TextureStore& textures_;
  std::unique_ptr<PictureSource> source_;
  std::unordered_map<std::string, Entry, AddressHash, std::equal_to<>> entries_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace orbisk
