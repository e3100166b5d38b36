#include "pictures/picture_cache.hpp"

#include <utility>

namespace orbisk {

PictureCache::PictureCache(TextureStore& textures, std::unique_ptr<PictureSource> source)
    : textures_(textures), source_(std::move(source)) {}

PictureCache::~PictureCache() {
  for (auto& [uri, entry] : entries_) {
    if (const auto* ready = std::get_if<PictureReady>(&entry.state)) textures_.destroy(ready->texture);
  }
}

PictureState PictureCache::lookup(std::string_view uri, const std::filesystem::path& path) {
  if (auto found = entries_.find(uri); found != entries_.end()) return found->second.state;

  auto [inserted, added] =
      entries_.emplace(std::string(uri), Entry{next_generation_++, path, false, PictureLoading{}});
  inserted->second.submitted = submit(inserted->first, inserted->second);
  return inserted->second.state;
}

void PictureCache::poll() {
  for (LoadResult& result : source_->take_finished()) {
    auto found = entries_.find(result.key);
    // Forgotten since the request, or forgotten and asked again (a newer
    // generation is on its way): this picture must not come back.
    if (found == entries_.end() || found->second.generation != result.generation ||
        !std::holds_alternative<PictureLoading>(found->second.state)) {
      continue;
    }
    Entry& entry = found->second;
    if (!result.picture) {
      entry.state = PictureFailed{result.picture.error().kind, std::move(result.picture.error().detail)};
      continue;
    }
    const DecodedPicture& picture = *result.picture;
    const TextureHandle texture = textures_.create(picture.rgba(), picture.width(), picture.height());
    if (texture == 0) {
      entry.state = PictureFailed{PictureErrorKind::texture_refused, "the texture could not be created"};
    } else {
      entry.state = PictureReady{texture, picture.width(), picture.height()};
    }
  }

  for (auto& [uri, entry] : entries_) {
    if (!entry.submitted) entry.submitted = submit(uri, entry);
  }
}

void PictureCache::forget(std::string_view uri) {
  auto found = entries_.find(uri);
  if (found == entries_.end()) return;
  if (const auto* ready = std::get_if<PictureReady>(&found->second.state)) textures_.destroy(ready->texture);
  entries_.erase(found);
  source_->cancel(uri);
}

bool PictureCache::submit(const std::string& uri, const Entry& entry) {
  return source_->submit(LoadRequest{uri, entry.generation, entry.path});
}

}  // namespace orbisk
