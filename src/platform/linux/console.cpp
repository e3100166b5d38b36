#include "platform/console.hpp"

namespace orbisk::platform {

void use_parent_console() {}

}  // namespace orbisk::platform
