// Error values of the ring protocol core.
//
// RingError is the one error of the core, the BLE link (through the transport interface) and the
// client method bodies. It has three shapes: a failure with a kind and a message, an argument
// error of the command encoder, and a transport error as the link reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ring-core/src/util/result.h"

namespace ring {

// The index of each kind selects the JavaScript error code.
enum class RingErrorKind : std::uint8_t {
  Timeout = 0,
  Cancelled = 1,
  StateConflict = 2,
  ProtocolMismatch = 3,
  DeviceFailure = 4,
  InvalidArgument = 5,
  DataIntegrity = 6,
  Internal = 7,
  Transport = 8,
};

std::string_view ring_error_kind_name(RingErrorKind kind);

// Argument errors of the command encoder.
struct CommandArgError {
  enum class Variant : std::uint8_t {
    SequenceOutOfRange,
    SerialTooLong,
    WeekdayListInvalid,
    LoopbackLengthMismatch,
    HolidayListTooLong,
    ValueOutOfRange,
    HidNameTooLong,
  };

  Variant variant;
  // Fields in the order of the variant's text; unused ones stay 0.
  std::uint64_t a = 0;  // SerialTooLong: actual; LoopbackLengthMismatch: declared; HidNameTooLong: maximum
  std::uint64_t b = 0;  // LoopbackLengthMismatch: data length; HidNameTooLong: actual
  std::int64_t value = 0;  // ValueOutOfRange: value
  std::uint8_t width = 0;  // ValueOutOfRange: field width in bits

  static CommandArgError sequence_out_of_range() { return {Variant::SequenceOutOfRange}; }
  static CommandArgError serial_too_long(std::uint64_t actual) { return {Variant::SerialTooLong, actual}; }
  static CommandArgError weekday_list_invalid() { return {Variant::WeekdayListInvalid}; }
  static CommandArgError loopback_length_mismatch(std::uint64_t declared, std::uint64_t data) {
    return {Variant::LoopbackLengthMismatch, declared, data};
  }
  static CommandArgError holiday_list_too_long() { return {Variant::HolidayListTooLong}; }
  static CommandArgError value_out_of_range(std::int64_t value, std::uint8_t width) {
    return {Variant::ValueOutOfRange, 0, 0, value, width};
  }
  static CommandArgError hid_name_too_long(std::uint64_t actual) {
    return {Variant::HidNameTooLong, 20, actual};
  }

  std::string to_string() const;
  bool operator==(const CommandArgError&) const = default;
};

enum class TransportErrorKind : std::uint8_t {
  PermissionDenied,
  RadioOff,
  SessionInvalid,
  GattTransient,
  Unsupported,
  ConnectRejected,
  Other,
};

std::string_view transport_error_kind_name(TransportErrorKind kind);

// The failure of a transport operation: a classified failure or a plain message.
struct TransportError {
  bool classified = false;
  TransportErrorKind kind = TransportErrorKind::Other;
  std::string message;

  static TransportError plain(std::string message) { return {false, TransportErrorKind::Other, std::move(message)}; }
  static TransportError of(TransportErrorKind kind, std::string message) { return {true, kind, std::move(message)}; }

  // "<Kind>: <message>" for a classified failure, the message alone otherwise.
  std::string to_string() const;
  bool operator==(const TransportError&) const = default;
};

class RingError {
 public:
  struct Failure {
    RingErrorKind kind;
    std::string message;
    bool operator==(const Failure&) const = default;
  };

  RingError(RingErrorKind kind, std::string message) : v_(Failure{kind, std::move(message)}) {}
  RingError(CommandArgError e) : v_(std::move(e)) {}  // NOLINT: an argument error is a RingError
  RingError(TransportError e) : v_(std::move(e)) {}   // NOLINT: so is a transport error

  static RingError failure(RingErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  // "expected <wanted> response, got <received>", kind ProtocolMismatch.
  static RingError expected_kind(std::string_view wanted, std::string_view received);
  // Prefixes a failure or argument error with the operation name; transport errors pass through.
  static RingError with_operation(RingError error);

  RingErrorKind kind() const;
  std::string to_string() const;

  bool is_failure() const { return v_.index() == 0; }
  bool is_argument() const { return v_.index() == 1; }
  bool is_transport() const { return v_.index() == 2; }
  const Failure* as_failure() const { return std::get_if<Failure>(&v_); }
  const CommandArgError* as_argument() const { return std::get_if<CommandArgError>(&v_); }
  const TransportError* as_transport() const { return std::get_if<TransportError>(&v_); }

  bool operator==(const RingError&) const = default;

 private:
  std::variant<Failure, CommandArgError, TransportError> v_;
};

// The only operation name that `with_operation` adds.
inline constexpr std::string_view kDeleteFileOperation = "delete file";

template <class T>
using RingResult = Result<T, RingError>;

}  // namespace ring
