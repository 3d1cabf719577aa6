// The wire of the virtual radio: JSON objects, one per line ending in "\n", bytes in lower-case
// hexadecimal (`ring::to_hex`, read with `ring::parse_hex`). The simulator's field list is in tools/virtual-radio/README.md.
//
// Lines from the simulator are outside input: `LineReader` bounds what it buffers and
// `parse_message` checks every field it hands on, so a malformed line is an error value, never a
// crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring-core/src/util/result.h"

namespace ring::ble::virtual_radio {

// The wire version this backend speaks; the simulator's hello reply must carry the same.
inline constexpr int kWireVersion = 1;
// Longest line accepted (a GATT table or a long notification fits many times over).
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Splits a byte stream into lines. Bytes of a line split across reads are kept until its "\n";
// a line longer than kMaxLineBytes is an error, after which the reader gives nothing more.
class LineReader {
 public:
  // Appends received bytes; the complete lines are returned by `next`.
  void feed(std::string_view bytes);
  // The next complete line without its "\n" (a trailing "\r" is dropped too), none when no
  // complete line is buffered, or an error text once the buffered line grew too long.
  Result<std::optional<std::string>, std::string> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool failed_ = false;
};

// A reply to one request.
struct WireReply {
  std::uint64_t id = 0;
  bool ok = false;
  std::string error_kind;  // when !ok: a central error class name ("NotConnected", ...)
  std::string error_text;
  nlohmann::json body;     // the whole object (fields beyond id/ok/error)
};

// An unsolicited event.
struct WireEvent {
  enum class Kind { State, Discovered, Updated, Connected, Disconnected, Notification };
  Kind kind = Kind::State;
  std::uint32_t adapter = 0;
  std::string state;       // State: "on", "off", "unknown"
  std::string peripheral;  // every kind but State: the peripheral's UUID text
  std::string characteristic;  // Notification
  std::vector<std::uint8_t> value;  // Notification
};

struct WireMessage {
  std::optional<WireReply> reply;
  std::optional<WireEvent> event;
};

// Parses one line; an error text names what is wrong with it.
Result<WireMessage, std::string> parse_message(std::string_view line);

}  // namespace ring::ble::virtual_radio
