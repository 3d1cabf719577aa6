/*
 * Checks the text and kind of every error type in the protocol layer. Each CommandArgError variant
 * prints a fixed message and, once turned into a RingError, keeps that text under kind
 * InvalidArgument. Transport errors built with a kind print as "Kind: message", while plain ones
 * print the message alone; both report kind Transport. The builders expected_kind and
 * with_operation, and RingResult holding either a value or an Err, are checked last.
 */
#include "ring-core/src/protocol/errors.h"

#include <gtest/gtest.h>

namespace ring {
namespace {

// The table reaches the extremes of each numeric argument: the largest 64-bit length, -129 just
// below any 8-bit field and 4294967296 just above any 32-bit field. The text must print all of
// them without truncation or sign change.
TEST(CommandArgErrorText, EveryVariant) {
  struct Case {
    CommandArgError error;
    const char* text;
  };
  const Case cases[] = {
      {CommandArgError::sequence_out_of_range(), "random byte must be in 0x00..=0xfd"},
      {CommandArgError::serial_too_long(16), "serial number must be at most 15 bytes (actual 16)"},
      {CommandArgError::weekday_list_invalid(), "weekday must contain at most 7 values in 0..=1"},
      {CommandArgError::loopback_length_mismatch(18446744073709551615ull, 3),
       "loopback length 18446744073709551615 does not match data length 3"},
      {CommandArgError::holiday_list_too_long(), "holiday index lists must contain at most 255 items"},
      {CommandArgError::value_out_of_range(-129, 8), "value -129 does not fit in a 8-bit command field"},
      {CommandArgError::value_out_of_range(4294967296, 32), "value 4294967296 does not fit in a 32-bit command field"},
      {CommandArgError::hid_name_too_long(21), "HID device name must be at most 20 bytes when UTF-8 encoded (actual 21)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // Converting to RingError must not alter the message, so the same expected text is compared
    // twice.
    RingError e = c.error;
    EXPECT_EQ(e.kind(), RingErrorKind::InvalidArgument);
    EXPECT_EQ(e.to_string(), c.text);
  }
}

TEST(RingErrorDisplay, ShapesAndKinds) {
  RingError failure(RingErrorKind::DeviceFailure, "battery percentage is unavailable while charging");
  EXPECT_EQ(failure.kind(), RingErrorKind::DeviceFailure);
  EXPECT_EQ(failure.to_string(), "battery percentage is unavailable while charging");

  RingError classified = TransportError::of(TransportErrorKind::GattTransient, "link busy");
  EXPECT_EQ(classified.kind(), RingErrorKind::Transport);
  EXPECT_EQ(classified.to_string(), "GattTransient: link busy");

  RingError plain = TransportError::plain("socket closed");
  EXPECT_EQ(plain.kind(), RingErrorKind::Transport);
  EXPECT_EQ(plain.to_string(), "socket closed");
}

TEST(RingErrorDisplay, TransportKindNames) {
  const std::pair<TransportErrorKind, const char*> names[] = {
      {TransportErrorKind::PermissionDenied, "PermissionDenied"}, {TransportErrorKind::RadioOff, "RadioOff"},
      {TransportErrorKind::SessionInvalid, "SessionInvalid"},     {TransportErrorKind::GattTransient, "GattTransient"},
      {TransportErrorKind::Unsupported, "Unsupported"},           {TransportErrorKind::ConnectRejected, "ConnectRejected"},
      {TransportErrorKind::Other, "Other"},
  };
  // Each kind prints under its enumerator name, so "m" with RadioOff gives "RadioOff: m".
  for (auto [kind, name] : names) EXPECT_EQ(TransportError::of(kind, "m").to_string(), std::string(name) + ": m");
}

TEST(RingErrorBuilders, ExpectedKind) {
  auto e = RingError::expected_kind("battery", "version");
  EXPECT_EQ(e.kind(), RingErrorKind::ProtocolMismatch);
  EXPECT_EQ(e.to_string(), "expected battery response, got version");
}

// with_operation prefixes "delete file: " to argument and timeout errors and keeps their kind. A
// transport error comes back equal to the input, with no prefix.
TEST(RingErrorBuilders, WithOperation) {
  auto arg = RingError::with_operation(CommandArgError::serial_too_long(16));
  ASSERT_TRUE(arg.is_failure());
  EXPECT_EQ(arg.kind(), RingErrorKind::InvalidArgument);
  EXPECT_EQ(arg.to_string(), "delete file: serial number must be at most 15 bytes (actual 16)");

  auto timeout = RingError::with_operation(RingError(RingErrorKind::Timeout, "timed out"));
  EXPECT_EQ(timeout.kind(), RingErrorKind::Timeout);
  EXPECT_EQ(timeout.to_string(), "delete file: timed out");

  RingError transport = TransportError::of(TransportErrorKind::RadioOff, "adapter off");
  auto same = RingError::with_operation(transport);
  EXPECT_TRUE(same.is_transport());
  EXPECT_EQ(same, transport);
  EXPECT_EQ(same.to_string(), "RadioOff: adapter off");
}

// RingResult<int> takes a plain value or an Err wrapper, and value_or yields the fallback only
// when an error is held. ok_v is the success value for RingResult<void>.
TEST(ResultType, ValueAndError) {
  RingResult<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  RingResult<int> bad = Err{RingError(RingErrorKind::Internal, "x")};
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), RingErrorKind::Internal);
  EXPECT_EQ(bad.value_or(3), 3);
  RingResult<void> none = ok_v;
  EXPECT_TRUE(none.ok());
  RingResult<void> failed = Err{RingError(RingErrorKind::Timeout, "t")};
  EXPECT_EQ(failed.error().to_string(), "t");
}

}  // namespace
}  // namespace ring
