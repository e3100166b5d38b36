// A slow link into a network namespace, for end-to-end checks of the real
// program on a far-away server (tests/e2e): a program started in the
// namespace reaches 127.0.0.1:<port> of this one through a relay that
// delays every byte and limits the rate (see relay/delay_relay.hpp).
//
//   slow_link_bridge <namespace file> <one-way ms> <bytes per second, 0: no limit> <port|low-high>... 
//
// Prints "ready" once every port listens in the namespace, then relays
// until its standard input closes or 600 s have passed.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "end_of_input.hpp"
#include "relay/delay_relay.hpp"

using orbisk::test::wait_for_end_of_input;

namespace {

// "2121" or "30000-30015", appended to `ports`; false when unreadable.
bool add_ports(const std::string& text, std::vector<std::uint16_t>& ports) {
  try {
    const auto dash = text.find('-');
    const unsigned long low = std::stoul(text.substr(0, dash));
    const unsigned long high = dash == std::string::npos ? low : std::stoul(text.substr(dash + 1));
    if (low == 0 || high > 65535 || low > high || high - low > 1000) return false;
    for (unsigned long port = low; port <= high; ++port) ports.push_back(static_cast<std::uint16_t>(port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: " << argv[0] << " <namespace file> <one-way ms> <bytes per second> <port|low-high>...\n";
    return 2;
  }
  orbisk::test::DelayRelay::Bridge bridge;
  bridge.listen_namespace = argv[1];
  orbisk::test::DelayRelay::Link link;
  link.one_way = std::chrono::milliseconds(std::atol(argv[2]));
  link.bytes_per_second = static_cast<std::size_t>(std::atoll(argv[3]));
  for (int i = 4; i < argc; ++i) {
    if (!add_ports(argv[i], bridge.ports)) {
      std::cerr << "not a port or a range: " << argv[i] << "\n";
      return 2;
    }
  }
  try {
    orbisk::test::DelayRelay relay(bridge, link);
    std::cout << "ready" << std::endl;
    wait_for_end_of_input(std::chrono::seconds(600));
  } catch (const std::exception& error) {
    std::cerr << "slow_link_bridge: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
