// FuzzInput: reads numbers and byte strings off the front of a fuzzer's input; once the input is
// used up every read gives zeros or empty strings, so a target never reads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ring::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
  bool flag() { return (byte() & 1) != 0; }

  // Up to `n` bytes (fewer at the end of the input).
  std::vector<std::uint8_t> bytes(std::size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  // A length byte, then that many bytes.
  std::vector<std::uint8_t> short_bytes() { return bytes(byte()); }
  std::string short_text() {
    const std::vector<std::uint8_t> b = short_bytes();
    return std::string(b.begin(), b.end());
  }
  // Everything left.
  std::vector<std::uint8_t> rest() { return bytes(remaining()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Little-endian helpers for building frames.
inline void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace ring::fuzz
