// Firmware-like test bytes: a repeatable pseudo-random image of the given length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ring::test {

inline std::vector<std::uint8_t> image(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace ring::test
