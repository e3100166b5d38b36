/*
 * Carries each picture from its first request to textures. A lookup adds an entry and submits it
 * to the source; each poll then collects finished decodes, cuts their pixels into strips within a
 * byte budget, and submits again the entries the source did not accept. An entry leaves
 * PictureLoading only inside poll. The entry owns its textures until release_textures gives them
 * back.
 */
#include "pictures/picture_cache.hpp"

#include <algorithm>
#include <utility>

namespace orbisk {

PictureCache::PictureCache(TextureStore& textures, std::unique_ptr<PictureSource> source)
    : textures_(textures), source_(std::move(source)) {}

PictureCache::~PictureCache() {
  for (auto& [uri, entry] : entries_) release_textures(entry);
}

const PictureState& PictureCache::lookup(std::string_view uri, const std::filesystem::path& path) {
  if (auto found = entries_.find(uri); found != entries_.end()) return found->second.state;

  auto [inserted, added] =
      entries_.emplace(std::string(uri), Entry{next_generation_++, path, false, PictureLoading{}, std::nullopt});
  // A false answer leaves the entry in PictureLoading, and each poll submits it again until the
  // source accepts it.
  inserted->second.submitted = submit(inserted->first, inserted->second);
  return inserted->second.state;
}

void PictureCache::poll() {
  // Collecting comes before uploading, so a decode that arrives in this call can get its first
  // strip in the same call.
  take_finished_decodes();
  upload_within_budget();
  for (auto& [uri, entry] : entries_) {
    if (!entry.submitted) entry.submitted = submit(uri, entry);
  }
}

void PictureCache::take_finished_decodes() {
  for (LoadResult& result : source_->take_finished()) {
    auto found = entries_.find(result.key);
    // Forgotten since the request, or forgotten and asked again (a newer
    // generation is on its way): this picture must not come back.
    if (found == entries_.end() || found->second.generation != result.generation ||
        !std::holds_alternative<PictureLoading>(found->second.state) || found->second.upload) {
      // An upload in progress is left alone too: replacing it would lose the handles of the strips
      // already made.
      continue;
    }
    Entry& entry = found->second;
    if (!result.picture) {
      entry.state = PictureFailed{result.picture.error().kind, std::move(result.picture.error().detail)};
      continue;
    }
    entry.upload = Upload{std::move(*result.picture), {}, 0};
  }
}

void PictureCache::upload_within_budget() {
  // Oldest request first, so a big picture cannot keep a smaller one waiting
  // for frame after frame just by coming first in the map.
  std::vector<Entry*> waiting;
  for (auto& [uri, entry] : entries_) {
    if (entry.upload) waiting.push_back(&entry);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Entry* a, const Entry* b) { return a->generation < b->generation; });

  std::size_t spent = 0;
  for (Entry* waiting_entry : waiting) {
    Entry& entry = *waiting_entry;
    Upload& upload = *entry.upload;
    const std::size_t row_bytes = static_cast<std::size_t>(upload.picture.width()) * 4;
    // A row 1920 pixels wide takes 7,680 bytes, so 273 rows fit in 2 MiB and 1080 rows go as 273,
    // 273, 273 and 261. The minimum of 1 keeps a row larger than the whole budget moving.
    const int strip_rows = static_cast<int>(std::max<std::size_t>(1, upload_budget_bytes / row_bytes));
    while (upload.next_row < upload.picture.height()) {
      const int rows = std::min(strip_rows, upload.picture.height() - upload.next_row);
      const std::size_t bytes = static_cast<std::size_t>(rows) * row_bytes;
      // The first strip of a call passes whatever its size. Returning, rather than trying the next
      // entry, keeps newer pictures from overtaking this one.
      if (spent > 0 && spent + bytes > upload_budget_bytes) return;  // the rest next frame
      if (!upload_strip(upload, rows)) {
        // This also resets entry.upload, so `upload` must not be used afterwards; the test after
        // the loop checks entry.upload first.
        release_textures(entry);
        entry.state = PictureFailed{PictureErrorKind::texture_refused, "the texture could not be created"};
        break;
      }
      spent += bytes;
    }
    if (entry.upload && entry.upload->next_row == entry.upload->picture.height()) {
      // The strips move into the state before the upload is reset, so the reset frees pixels and
      // loses no texture handle.
      entry.state = PictureReady{std::move(upload.strips), upload.picture.width(), upload.picture.height()};
      entry.upload.reset();  // the pixels live on in the textures only
    }
  }
}

bool PictureCache::upload_strip(Upload& upload, int rows) {
  const int width = upload.picture.width();
  const TextureHandle texture = textures_.create(width, rows);
  if (texture == 0) return false;
  upload.strips.push_back(TextureStrip{texture, rows});  // given back with the others if the fill fails
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const auto band = upload.picture.rgba().subspan(static_cast<std::size_t>(upload.next_row) * row_bytes,
                                                  static_cast<std::size_t>(rows) * row_bytes);
  if (!textures_.fill(texture, width, rows, band)) return false;
  // Advances only after a successful fill, so next_row equals the rows held by the finished
  // strips.
  upload.next_row += rows;
  return true;
}

void PictureCache::forget(std::string_view uri) {
  auto found = entries_.find(uri);
  if (found == entries_.end()) return;
  // Erasing an entry does not destroy its textures, so they are given back first.
  release_textures(found->second);
  entries_.erase(found);
  source_->cancel(uri);
}

// Handles live either in a ready state or in an unfinished upload, and both are covered. The state
// itself is not changed: a ready entry still lists destroyed handles, so the caller must drop the
// entry or replace its state.
void PictureCache::release_textures(Entry& entry) {
  if (const auto* ready = std::get_if<PictureReady>(&entry.state)) {
    for (const TextureStrip& strip : ready->strips) textures_.destroy(strip.texture);
  }
  if (entry.upload) {
    for (const TextureStrip& strip : entry.upload->strips) textures_.destroy(strip.texture);
  }
  entry.upload.reset();
}

bool PictureCache::submit(const std::string& uri, const Entry& entry) {
  return source_->submit(LoadRequest{uri, entry.generation, entry.path});
}

}  // namespace orbisk
