#pragma once
// What the background tasks tell the window.

#include <cstddef>
#include <string>
#include <variant>

#include "coordination/profile_health.hpp"

namespace orbisk {

struct Log {
  std::string text;  // one journal text, without time stamp
  bool operator==(const Log&) const = default;
};

struct ImageUpdated {
  std::size_t profile_number;
  bool operator==(const ImageUpdated&) const = default;
};

struct UpdateFinished {
  bool operator==(const UpdateFinished&) const = default;
};

// ProfileHealth and SiteHealth (profile_health.hpp) say no journal line:
// the station keeps them for the status file.
using UiMessage = std::variant<Log, ImageUpdated, UpdateFinished, ProfileHealth, SiteHealth>;

}  // namespace orbisk
