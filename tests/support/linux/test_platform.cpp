#include "support/test_platform.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// From the sanitizers' allocator interface (g++ does not install its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orbisk::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) setenv("TZ", previous_->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// glibc's figure (every arena plus mmapped blocks), or a sanitizer's, which
// replaces glibc's allocator and leaves mallinfo2 at zero.
std::optional<std::size_t> heap_bytes_in_use() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace orbisk::testing
