/*
 * Construction and destruction are defaulted, so no console call is made.
 */
#include "platform/console.hpp"

namespace orbisk::platform {

ParentConsole::ParentConsole() = default;
ParentConsole::~ParentConsole() = default;

}  // namespace orbisk::platform
