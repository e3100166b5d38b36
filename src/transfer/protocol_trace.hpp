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

// One session's way into the trace: where it records (none: nowhere) and
// under which profile number. Cheap to copy; the trace outlives the session.
class SessionTrace {
 public:
  SessionTrace() = default;
  SessionTrace(ProtocolTrace* trace, std::size_t profile_number) : trace_(trace), profile_number_(profile_number) {}

  // Whether anything is recorded: callers skip building a text otherwise.
  explicit operator bool() const { return trace_ != nullptr; }

  void record(ProtocolTrace::Direction direction, std::string_view text) const {
    if (trace_ != nullptr) trace_->record(profile_number_, direction, text);
  }

 private:
  ProtocolTrace* trace_ = nullptr;
  std::size_t profile_number_ = 0;
};

}  // namespace orbisk
