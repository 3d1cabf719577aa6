// The command encoder: turns one CommandRequest into the bytes of one write to the ring.
//
// Integer parameters are checked against the width of their field: an N-bit field (N = 8, 16 or
// 32) accepts -2^(N-1) .. 2^N - 1, i.e. any value that fits as signed or as unsigned, and
// receives its low N bits. Checks run in the order in which the bytes are written (a few
// commands check in another order); the first failing check ends the encoding with its
// CommandArgError and nothing is produced.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ring-core/src/protocol/commands.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/frame.h"
#include "ring-core/src/protocol/frame_context.h"
#include "ring-core/src/util/result.h"

namespace ring::codec {

// Encodes one request with a given context: 0x00, the context's sequence, the command byte and
// the payload, or the fixed byte string of Hello, StartExercise and StopExercise. A context
// sequence above 253 fails with SequenceOutOfRange before the request is looked at.
Result<std::vector<std::uint8_t>, CommandArgError> encode_command(const CommandRequest& request,
                                                                  const FrameContext& context);

// The normal way to encode: stamps the time, the local UTC offset (for the commands that carry
// it) and the next sequence number from the source, then encodes. A battery query never takes
// the sequence number 42. The request is consumed in every outcome.
RingResult<std::vector<std::uint8_t>> encode_with_context(FrameContextSource& source, CommandRequest request);

// The local UTC offset at `time_ms` in whole hours, from the source: a failed conversion is an
// Internal error with the source's text; an offset that is not whole hours is an InvalidArgument
// error. The time-sync methods that build their own context use the same rule.
RingResult<std::int8_t> local_offset_hours(FrameContextSource& source, std::uint64_t time_ms);

// The time-sync payload, 10 bytes: 0x00, the time as unsigned 64-bit little-endian, the hours.
std::vector<std::uint8_t> time_payload(std::uint64_t time_ms, std::int8_t hours);

// The payload of the application-session commands (command byte 0xA0): sub-command, time (u64
// little-endian), hours, parameter and, when given, the value as a 32-bit little-endian field
// after its width check. 11 bytes without a value, 15 with one.
Result<std::vector<std::uint8_t>, CommandArgError> app_session_payload(std::uint8_t sub, std::uint64_t time_ms,
                                                                       std::int8_t hours, std::uint8_t parameter,
                                                                       std::optional<std::int64_t> value);

// True when `value` fits an N-bit command field (N = 8, 16 or 32) as a signed or unsigned number.
constexpr bool fits_field(std::int64_t value, unsigned bits) {
  const std::int64_t low = -(std::int64_t{1} << (bits - 1));
  const std::int64_t high = (std::int64_t{1} << bits) - 1;
  return value >= low && value <= high;
}

}  // namespace ring::codec
