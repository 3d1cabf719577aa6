// DfuLink: the byte-level interface through which the Secure DFU object transfer talks to a
// bootloader. The Bluetooth implementation sits over a DFU connection (control point and packet
// characteristics); tests put a scripted or model device behind it.
//
// Every wait of an implementation ends promptly when the awaiting coroutine is cancelled (the
// transfer is dropped when it loses the race against link loss).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ring-core/src/util/result.h"

namespace ring {

using DfuBytes = std::vector<std::uint8_t>;

class DfuLink {
 public:
  virtual ~DfuLink() = default;

  // Writes a control-point request (with response).
  virtual asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) = 0;
  // Writes one data packet (without response).
  virtual asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) = 0;
  // The next control-point notification's value bytes, waiting at most `limit_ms`.
  virtual asio::awaitable<Result<DfuBytes, std::string>> read_response(std::uint64_t limit_ms) = 0;
  // Drops the control-point notifications already queued.
  virtual void clear_responses() = 0;
};

}  // namespace ring
