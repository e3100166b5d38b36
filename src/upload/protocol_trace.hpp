#pragma once
// What sessions say and hear, written down for support when the operator
// asks for it (ORBISK_TRACE=<file>); off otherwise. Sessions are handed a
// ProtocolTrace (or none) when they are opened and record each command,
// reply and data connection with their profile number.
//
// Passwords, keys and other secrets never reach a trace: the session masks
// them before recording (PASS shows "****").

#include <cstddef>
#include <string_view>

namespace orbisk {

class ProtocolTrace {
 public:
  enum class Direction { sent, received, event };

  virtual ~ProtocolTrace() = default;
  // Thread-safe: every profile's sessions write to the same trace.
  virtual void record(std::size_t profile_number, Direction direction, std::string_view text) = 0;
};

}  // namespace orbisk
