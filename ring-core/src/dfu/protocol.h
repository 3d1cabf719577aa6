// The Secure DFU object transfer: sends a DfuPackage (init packet as a command object, firmware
// as data objects) to a device already in its bootloader, over a DfuLink.
//
//   Result<void, std::string> r = co_await dfu_protocol::transfer_object(link, pkg, options, sink);
//
// It resumes where the device already holds valid data (Select), checks every object with
// CRC-32 (packet receipt notifications every `prnInterval` packets and a final checksum), retries
// an object after a receipt or checksum mismatch, and reports rising progress to the sink.
// Errors are texts; inside, every error also carries whether a retry of the object may help.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>

#include "ring-core/src/client/ota_progress.h"
#include "ring-core/src/dfu/link.h"
#include "ring-core/src/dfu/package.h"
#include "ring-core/src/util/result.h"

namespace ring {

// Transfer options; every update uses the defaults.
struct DfuOptions {
  std::uint64_t packetSize = 20;
  std::uint64_t requestTimeoutMs = 20000;
  std::uint32_t maxRetries = 3;
  std::uint16_t prnInterval = 12;
};

// Takes one report at a time; a plain call that must not wait.
using DfuProgressSink = std::function<void(const OtaProgress&)>;

namespace dfu_protocol {

inline constexpr std::uint8_t kResponseCode = 0x60;
inline constexpr std::uint8_t kOpCreate = 0x01;
inline constexpr std::uint8_t kOpSetPrn = 0x02;
inline constexpr std::uint8_t kOpChecksum = 0x03;
inline constexpr std::uint8_t kOpExecute = 0x04;
inline constexpr std::uint8_t kOpSelect = 0x06;
inline constexpr std::uint8_t kObjectCommand = 0x01;
inline constexpr std::uint8_t kObjectData = 0x02;

struct DfuError {
  std::string text;
  bool retry = false;
};

template <class T>
using DfuResult = Result<T, DfuError>;

// One transfer's state. The link must outlive the session.
struct DfuSession {
  DfuLink* link = nullptr;
  std::uint64_t packetSize = 20;
  std::uint64_t requestTimeoutMs = 20000;
  std::uint32_t maxRetries = 3;
  std::uint16_t prnInterval = 12;
  double percent = 0;
  DfuProgressSink sink;

  void report(double p, const char* phase);
};

struct SelectResult {
  std::uint32_t max_size = 0;
  std::uint32_t offset = 0;
  std::uint32_t crc = 0;
};

struct ObjectLabels {
  const char* long_label;
  const char* short_label;
};
inline constexpr ObjectLabels kInitLabels{"failed to write init packet", "init packet"};
inline constexpr ObjectLabels kFirmwareLabels{"failed to write firmware object", "firmware object"};

// CRC-32 (reflected 0xEDB88320, initial all ones, final inversion), continued from `crc`
// (0 starts afresh).
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// "0x" and the byte in lower-case hex without leading zeros.
std::string hex_byte(std::uint8_t b);

DfuBytes create_request(std::uint8_t type, std::uint32_t size);
DfuBytes set_prn_request(std::uint16_t interval);

Result<void, std::string> validate_lengths(std::uint64_t init_len, std::uint64_t firmware_len,
                                           std::uint64_t packet_size, std::uint64_t request_timeout_ms);

// Validates one answer to a request with opcode `op` (stray receipts already skipped): the
// payload after the three header bytes, or the error text.
DfuResult<DfuBytes> validate_response(std::uint8_t op, std::span<const std::uint8_t> frame);

asio::awaitable<DfuResult<DfuBytes>> check_response(DfuSession& s, DfuBytes request, std::uint8_t op);
asio::awaitable<DfuResult<SelectResult>> select(DfuSession& s, std::uint8_t type);
asio::awaitable<DfuResult<void>> execute(DfuSession& s);
// Writes `data` in packets, starting from `base_offset`/`base_crc`; checks every receipt.
asio::awaitable<DfuResult<void>> write_packets(DfuSession& s, std::span<const std::uint8_t> data,
                                               std::uint32_t base_offset, std::uint32_t base_crc);
asio::awaitable<DfuResult<void>> checksum_and_execute(DfuSession& s, std::uint32_t expected_offset,
                                                      std::uint32_t expected_crc, const char* label);
asio::awaitable<DfuResult<void>> send_object(DfuSession& s, std::uint8_t type, std::span<const std::uint8_t> data,
                                             std::uint32_t base_offset, std::uint32_t base_crc,
                                             std::uint32_t end_offset, std::uint32_t end_crc, ObjectLabels labels);

// The whole transfer. `link` and `pkg` must outlive the operation.
asio::awaitable<Result<void, std::string>> transfer_object(DfuLink& link, const DfuPackage& pkg, DfuOptions options,
                                                           DfuProgressSink sink);

}  // namespace dfu_protocol
}  // namespace ring
