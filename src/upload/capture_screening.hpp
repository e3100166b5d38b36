#pragma once
// Whether a capture is a real picture before it may join the rolling set:
// a picture cut short (its bottom rows empty) or lost in noise is held back
// by the profile's two settings (Orbisk.xml's LignesMin and BruitMax; see
// screening/row_screen.hpp for the measure). Each capture is decoded and
// judged once: the verdict is kept while the capture stays as it was
// listed, so a publication retried at later passes costs no second decode.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/orbisk_file.hpp"
#include "screening/row_screen.hpp"
#include "upload/capture_queue.hpp"
#include "upload/file_source.hpp"

namespace orbisk {

// The profile's rules, from its settings.
ScreeningRules screening_rules(const ProfileSettings& site);

// Captures already judged fit, so that a retry skips the decode; those no
// longer listed are forgotten at each look.
struct ScreeningMemo {
  std::vector<CaptureIdentity> kept;
};

// The verdict on `capture` (kept at once when the rules are off or it was
// kept before). A capture that cannot be read or decoded at all counts as
// every row empty: a picture nobody can see is no picture for the set.
asio::awaitable<ScreeningVerdict> screen_capture(ScreeningMemo& memo, const Capture& capture,
                                                 const std::vector<Capture>& listed, const ScreeningRules& rules,
                                                 FileAccess files);

// "FTP{n}: [ACTION] {name} écartée ({p} % des lignes vides)" or
// "… ({p} % de bruit)".
std::string held_back_line(std::size_t profile_number, const std::string& file_name,
                           const ScreeningVerdict& verdict);

}  // namespace orbisk
