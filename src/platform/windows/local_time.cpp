#include "platform/local_time.hpp"

namespace orbisk::platform {

std::tm local_time(std::time_t at) {
  std::tm local{};
  localtime_s(&local, &at);  // the C runtime's zone: Windows' own setting unless TZ overrides it
  return local;
}

}  // namespace orbisk::platform
