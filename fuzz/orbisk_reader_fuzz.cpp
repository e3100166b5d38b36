// Feeds arbitrary bytes to the Orbisk.xml reader. Beyond "no crash, no
// sanitizer report" it checks the reader's promises: whatever is accepted
// holds only addresses the writer takes, in valid UTF-8, and survives being
// written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "config/orbisk_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = orbisk::read_orbisk_text(text);
  if (!read) {
    if (read.error().empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const auto& profile : read->profiles) {
    if (!orbisk::is_valid_utf8(profile.web_address)) __builtin_trap();
    if (!orbisk::is_acceptable_web_address(profile.web_address)) __builtin_trap();
  }
  const auto xml = orbisk::orbisk_to_xml(*read);
  if (!xml) __builtin_trap();
  const auto again = orbisk::read_orbisk_text(*xml);
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
