// The reply parser: every notification of the ring becomes one `ParsedResponse`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ring-core/src/protocol/response.h"

namespace ring::parser {

// Parses the bytes of one notification. Never fails: a frame that fits no kind becomes `unknown`
// or its command's acknowledgement fall-back, with the bytes kept.
ParsedResponse parse_response(std::span<const std::uint8_t> frame);

// The minimum frame length for (cmd, sub), or nullopt when the pair has no row.
std::optional<std::size_t> response_min_length(std::uint8_t cmd, std::uint8_t sub);

// Reserves a zero-filled byte buffer of `size` bytes; nullopt when the memory cannot be had.
// A size of 0 gives an empty buffer.
std::optional<Bytes> alloc_bytes(std::size_t size);

}  // namespace ring::parser
