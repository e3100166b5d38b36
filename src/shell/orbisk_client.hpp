#pragma once
// The product's window client: builds the App with the real runtime, workers,
// configuration file and picture cache, and draws it every frame.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "shell/window.hpp"

namespace orbisk {

std::unique_ptr<WindowClient> create_orbisk_client(ShellContext& shell, asio::any_io_executor runtime);

}  // namespace orbisk
