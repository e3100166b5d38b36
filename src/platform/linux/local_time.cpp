#include "platform/local_time.hpp"

namespace orbisk::platform {

std::tm local_time(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);  // reads TZ each time, like the rest of the system
  return local;
}

}  // namespace orbisk::platform
