#pragma once
// What the background tasks tell the window.

#include <cstddef>
#include <string>
#include <variant>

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

using UiMessage = std::variant<Log, ImageUpdated, UpdateFinished>;

}  // namespace orbisk
