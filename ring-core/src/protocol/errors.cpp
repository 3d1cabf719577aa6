/*
 * Turns ring and transport errors into readable text and builds derived errors. Kind names come
 * from fixed arrays indexed by the enum's numeric value, so their order must match the enum
 * declarations. RingError::to_string and kind() dispatch on whichever of the three variant
 * alternatives is held.
 */
#include "ring-core/src/protocol/errors.h"

#include <array>

namespace ring {

std::string_view ring_error_kind_name(RingErrorKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Timeout",        "Cancelled",       "StateConflict", "ProtocolMismatch", "DeviceFailure",
      "InvalidArgument", "DataIntegrity", "Internal",      "Transport"};
  // .at throws std::out_of_range for a cast value past the nine names instead of reading outside
  // the array.
  return kNames.at(static_cast<std::size_t>(kind));
}

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "PermissionDenied", "RadioOff", "SessionInvalid", "GattTransient", "Unsupported", "ConnectRejected", "Other"};
  return kNames.at(static_cast<std::size_t>(kind));
}

std::string CommandArgError::to_string() const {
  using std::to_string;
  switch (variant) {
    case Variant::SequenceOutOfRange:
      return "random byte must be in 0x00..=0xfd";
    case Variant::SerialTooLong:
      return "serial number must be at most 15 bytes (actual " + to_string(a) + ")";
    case Variant::WeekdayListInvalid:
      return "weekday must contain at most 7 values in 0..=1";
    case Variant::LoopbackLengthMismatch:
      return "loopback length " + to_string(a) + " does not match data length " + to_string(b);
    case Variant::HolidayListTooLong:
      return "holiday index lists must contain at most 255 items";
    case Variant::ValueOutOfRange:
      // For example, value 300 with width 8 gives "value 300 does not fit in a 8-bit command
      // field".
      return "value " + to_string(value) + " does not fit in a " + to_string(unsigned{width}) +
             "-bit command field";
    case Variant::HidNameTooLong:
      return "HID device name must be at most " + to_string(a) + " bytes when UTF-8 encoded (actual " +
             to_string(b) + ")";
  }
  // Reached only if variant holds a value outside the listed enumerators; the text is then empty.
  return {};
}

std::string TransportError::to_string() const {
  // For example, of(RadioOff, "x") prints "RadioOff: x", while plain("x") prints "x".
  if (!classified) return message;
  std::string out(transport_error_kind_name(kind));
  out += ": ";
  out += message;
  return out;
}

RingError RingError::expected_kind(std::string_view wanted, std::string_view received) {
  std::string text = "expected ";
  text += wanted;
  text += " response, got ";
  text += received;
  return {RingErrorKind::ProtocolMismatch, std::move(text)};
}

RingError RingError::with_operation(RingError error) {
  // Transport errors keep their alternative and kind Transport.
  if (error.is_transport()) return error;
  std::string text(kDeleteFileOperation);
  text += ": ";
  text += error.to_string();
  // The result is always a Failure, so an argument error becomes kind InvalidArgument and loses
  // its a/b/value/width fields.
  return {error.kind(), std::move(text)};
}

RingErrorKind RingError::kind() const {
  if (const auto* f = as_failure()) return f->kind;
  if (is_argument()) return RingErrorKind::InvalidArgument;
  return RingErrorKind::Transport;
}

std::string RingError::to_string() const {
  if (const auto* f = as_failure()) return f->message;
  if (const auto* a = as_argument()) return a->to_string();
  // Neither failure nor argument, so the variant must hold a TransportError.
  return as_transport()->to_string();
}

}  // namespace ring
