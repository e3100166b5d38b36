#include "support/test_platform.hpp"

#include <malloc.h>

#include <cstdlib>
#include <ctime>

namespace orbisk::testing {

// The C runtime reads TZ when _tzset is called, and then it takes precedence
// over the zone Windows is set to.
ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  _putenv_s("TZ", tz);
  _tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  _putenv_s("TZ", previous_ ? previous_->c_str() : "");  // an empty value removes the variable
  _tzset();
}

bool make_fifo(const std::filesystem::path&) { return false; }

// The C runtime's heap, walked block by block.
std::optional<std::size_t> heap_bytes_in_use() {
  _HEAPINFO entry{};
  std::size_t in_use = 0;
  int status = _HEAPOK;
  while ((status = _heapwalk(&entry)) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) in_use += entry._size;
  }
  if (status != _HEAPEND && status != _HEAPEMPTY) return std::nullopt;
  return in_use;
}

}  // namespace orbisk::testing
