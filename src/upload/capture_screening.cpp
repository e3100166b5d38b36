#include "upload/capture_screening.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "upload/capture_queue.hpp"

namespace orbisk {
namespace {

// No SSTV picture comes near this; a bigger file is judged on what it
// announces (the decoder's own pixel limit refuses the rest).
constexpr std::size_t largest_capture_read = 64 * 1024 * 1024;

bool is_among(const std::vector<CaptureIdentity>& identities, const CaptureIdentity& identity) {
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

}  // namespace

ScreeningRules screening_rules(const ProfileSettings& site) {
  return ScreeningRules{.min_content_percent = site.min_content_percent,
                        .max_noise_percent = site.max_noise_percent};
}

asio::awaitable<ScreeningVerdict> screen_capture(ScreeningMemo& memo, const Capture& capture,
                                                 const std::vector<Capture>& listed, const ScreeningRules& rules,
                                                 FileAccess files) {
  std::erase_if(memo.kept, [&](const CaptureIdentity& identity) {
    return std::none_of(listed.begin(), listed.end(), [&](const Capture& c) { return identity_of(c) == identity; });
  });
  const CaptureIdentity identity = identity_of(capture);
  if (!rules.active() || is_among(memo.kept, identity)) co_return ScreeningVerdict{};
  // Read and decoded on a blocking thread: a large picture's decode is
  // file-system-sized work, never the worker's strand's.
  auto judge_file = [path = capture.path, rules]() -> ScreeningVerdict {
    auto bytes = platform::read_file(path, largest_capture_read);
    if (!bytes) return judge(RowCensus{}, rules);
    auto census = census_of_jpeg(*bytes);
    return judge(census ? *census : RowCensus{}, rules);
  };
  auto judged = co_await files.work.run(std::move(judge_file), files.limit);
  // Not judged in time (a file system that stopped answering): kept, so
  // the publication goes its usual way and meets the same trouble there.
  if (!judged) co_return ScreeningVerdict{};
  if (judged->kind == ScreeningVerdict::Kind::kept) memo.kept.push_back(identity);
  co_return *judged;
}

std::string held_back_line(std::size_t profile_number, const std::string& file_name,
                           const ScreeningVerdict& verdict) {
  const std::string why = verdict.kind == ScreeningVerdict::Kind::too_noisy
                              ? fmt::format("{} % de bruit", verdict.percent)
                              : fmt::format("{} % des lignes vides", verdict.percent);
  return fmt::format("FTP{}: [ACTION] {} écartée ({})", profile_number, display_name(file_name), why);
}

}  // namespace orbisk
