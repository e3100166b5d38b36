#pragma once
// Bytes that do not compress and that no decoder or protocol takes for
// anything of its own, the same for the same seed: payloads for transfers
// and garbage for readers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbisk::test {

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed);

}  // namespace orbisk::test
