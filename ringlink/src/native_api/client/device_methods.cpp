/*
 * Implements the device method bodies of the native client API. Each body awaits a connected core
 * from NativeRingClientApi and converts JavaScript numbers with to_int32 or to_i64_saturating. It
 * then builds a CommandRequest and either writes it or awaits a typed reply through request_reply.
 * Every command carries a link generation, taken from app_connect_handshake (identity, battery,
 * HID, format) or read directly with current_link (the rest). Connection and N-API argument
 * failures leave through napi_failure and device, protocol or link failures through ring_failure.
 * get_battery_status also emits a BatteryStatus event under the state lock, and
 * initialize_gesture_recording resets the session and runs its own APP_CONNECT under the handshake
 * lock.
 */
#include "ringlink/src/native_api/client/device_methods.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ring-core/src/async/mutex.h"
#include "ring-core/src/client/commands.h"
#include "ring-core/src/protocol/codec.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring {

using napi::NapiResult;
using napi::StatusError;

namespace device_args {

// Wraps a JavaScript number into the signed 32-bit range, returned widened to int64. NaN,
// infinities and both zeros give 0. Otherwise the value is truncated, reduced modulo 2^32 into
// 0..2^32-1 and the low 32 bits are read as signed. Examples: 4294967297.9 truncates to
// 4294967297, reduces to 1; -1 gives fmod -1, plus 2^32 is 4294967295, read as -1; 3000000000
// stays 3000000000 and reads as -1294967296.
std::int64_t to_int32(double value) {
  if (!std::isfinite(value) || value == 0.0) return 0;
  constexpr double kTwo32 = 4294967296.0;
  double m = std::fmod(std::trunc(value), kTwo32);
  // fmod keeps the sign of the dividend, so a negative remainder is shifted up into 0..2^32-1
  // before the unsigned cast.
  if (m < 0) m += kTwo32;
  const auto bits = static_cast<std::uint32_t>(m);
  return static_cast<std::int32_t>(bits);
}

// Truncates toward zero and clamps to the int64 range instead of wrapping. NaN gives 0. Examples:
// -3.7 gives -3, 1e19 gives INT64_MAX, -1e19 gives INT64_MIN.
std::int64_t to_i64_saturating(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself is not representable as int64, so it and anything above saturate; the largest
  // double below 2^63 (2^63-1024) converts exactly in the final cast.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly INT64_MIN, so returning min here for the boundary gives the same value as the
  // cast would.
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace device_args

namespace {

using device_args::to_int32;

using js_error::napi_failure;
using js_error::ring_failure;
// An N-API invalid-argument status error, delivered through napi_failure; used for checks reported
// like JavaScript argument errors rather than as ring errors.
Err<CodedError> invalid_arg(std::string_view text) {
  return napi_failure(napi::status_error(napi_invalid_arg, std::string(text)).error);
}
// A ring-side InvalidArgument error, delivered through ring_failure, unlike invalid_arg above.
RingError invalid_argument(std::string text) { return RingError(RingErrorKind::InvalidArgument, std::move(text)); }

using CoreResult = NapiResult<std::shared_ptr<RingClientCore>>;

// Sends `request` and takes the reply as kind `Reply` ("expected <kind> response, got <other>"
// for another kind). `kind` is a literal: it outlives the call.
template <class Reply>
asio::awaitable<RingResult<Reply>> request_reply(std::shared_ptr<RingClientCore> core, CommandRequest request,
                                                 std::string_view kind, std::uint64_t generation,
                                                 std::optional<std::uint8_t> subtype) {
  // send_command takes an owned string, so the kind is copied here while the view is still used
  // below for the mismatch message.
  std::string expected(kind);
  RING_CO_TRY(answer, co_await core->send_command(std::move(request), expected, generation, subtype));
  // The parsed answer may hold any reply kind; get returns null when it is not Reply, which
  // becomes an expected_kind error naming both kinds.
  const Reply* reply = answer.value().template get<Reply>();
  if (reply == nullptr) co_return Err(RingError::expected_kind(kind, answer.value().kind_name()));
  // Returns a copy of the reply, so the answer object may go out of scope when the coroutine
  // finishes.
  co_return *reply;
}

// The link a body that skips the handshake uses.
std::uint64_t current_link(const std::shared_ptr<RingClientCore>& core) { return core->state()->current_link(); }

// A write-only command on the current link.
asio::awaitable<MethodResult<Done>> write_only(std::shared_ptr<NativeRingClientApi> self, CommandRequest request) {
  // The body runs only after connected_client succeeds; its failure is passed on unchanged as an
  // N-API failure.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  // Only the write result is checked; no reply is awaited, so success means the command was
  // written, not that the device acted on it.
  RingResult<void> written = co_await (*core)->write_command(std::move(request), generation);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Done{};
}

// The time a time-sync method sends: the given number (truncated, saturating, NaN 0) or now.
std::int64_t sync_time_ms(const OptNum& given, RingClientCore& core) {
  // An explicit time wins, even when it is negative or saturated; only an absent argument falls
  // back to the frame context's clock.
  if (given) return device_args::to_i64_saturating(*given);
  const std::uint64_t now = core.frame_context()->now();
  // now() is unsigned, so a value above INT64_MAX is clamped rather than turned negative by the
  // cast.
  return now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(now);
}

// 0x00, sequence, 0x10, then 0x00, the time as the 8 bytes of a signed 64-bit integer, the zone.
std::vector<std::uint8_t> time_frame(std::uint8_t sequence, std::int64_t time_ms, std::int8_t zone) {
  std::vector<std::uint8_t> frame{0x00, sequence, 0x10};
  // A negative time is passed as its two's-complement bit pattern, e.g. -1 becomes
  // 0xFFFFFFFFFFFFFFFF.
  std::vector<std::uint8_t> payload = codec::time_payload(static_cast<std::uint64_t>(time_ms), zone);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Writes a raw time frame instead of a CommandRequest, so the frame header and sequence number are
// built here.
asio::awaitable<MethodResult<Done>> write_time_frame(std::shared_ptr<RingClientCore> core, std::int64_t time_ms,
                                                     std::int8_t zone, std::uint64_t generation) {
  // Each frame takes a fresh sequence number from the shared frame context before the frame is
  // built.
  const std::uint8_t sequence = core->frame_context()->next_sequence();
  std::vector<std::uint8_t> frame = time_frame(sequence, time_ms, zone);
  // The write is bound to the given generation; no reply is awaited.
  RingResult<void> written = co_await core->write_frame(std::move(frame), generation);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Done{};
}

// ---- SET_HID checks ---------------------------------------------------------------------------

// A touch or gesture value whose byte would be 0xFF (255, or -1 written as 0xFF) does not close the
// vendor switch; a value outside the byte field is left to the field check.
bool is_close_byte(std::int64_t value) { return codec::fits_field(value, 8) && (value & 0xFF) == 0xFF; }

// The checks before anything is written: the 0xFF modes, the system, the screen size.
RingResult<void> set_hid_precheck(std::int64_t touch, std::int64_t gesture, std::int64_t system, ClientState& state) {
  // The close-byte check runs first, so a 0xFF touch value is reported with kSetHidCloseText even
  // when system is also invalid.
  if (is_close_byte(touch) || is_close_byte(gesture)) return Err(invalid_argument(std::string(kSetHidCloseText)));
  // Only 0..3 pass; e.g. system 4 fails with a message ending "got 4". This range is what makes
  // the later uint8 cast of system lossless.
  if (system < 0 || system > 3) {
    return Err(invalid_argument("SET_HID system must be 0 (Android), 1 (iOS), 2 (HarmonyOS), or 3 (Windows); got " +
                                std::to_string(system)));
  }
  // The last check depends on client state rather than the arguments; its result is returned as
  // is.
  return state.hid_screen_size_check();
}

// The field check of the SET_HID encoding (touch, then gesture), then the frame itself.
asio::awaitable<RingResult<void>> write_set_hid(std::shared_ptr<RingClientCore> core, std::int64_t touch,
                                                std::int64_t gesture, std::int64_t system, std::uint64_t generation) {
  for (std::int64_t value : {touch, gesture}) {
    // The first value that does not fit an 8-bit field stops the write, touch checked before
    // gesture; nothing is sent in that case.
    if (!codec::fits_field(value, 8)) co_return Err(RingError(CommandArgError::value_out_of_range(value, 8)));
  }
  co_return co_await core->set_hid(static_cast<std::uint8_t>(touch), static_cast<std::uint8_t>(gesture),
                                   static_cast<std::uint8_t>(system), generation);
}

// ---- System control ---------------------------------------------------------------------------

asio::awaitable<MethodResult<Json>> system_control_request(std::shared_ptr<NativeRingClientApi> self,
                                                           CommandRequest request) {
  // Shared by the system-control, bind, connect and refresh bodies: each reply must be a
  // system-control record, whose info is returned serialized.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // No generation is passed here; expect_system_control is handed the core and the request and
  // chooses the link itself.
  RingResult<reply::SystemControl> control = co_await commands::expect_system_control(*core, std::move(request));
  if (!control) co_return ring_failure(std::move(control).error());
  co_return control.value().info.serialize();
}

}  // namespace

// ---- Identity and information ----------------------------------------------------------------

asio::awaitable<MethodResult<Done>> hello_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // Write-only on the current link; Hello does not go through the app handshake.
  CommandRequest request = cmd::Hello{};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<std::string>> get_sn_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The handshake runs first and yields the generation the query is sent on, so the reply is tied
  // to the handshaken link.
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::QuerySerialNumber{};
  auto sn = co_await request_reply<reply::Sn>(*core, std::move(request), "sn", *generation, std::nullopt);
  if (!sn) co_return ring_failure(std::move(sn).error());
  // An empty serial number counts as a protocol mismatch, not as a valid result.
  if (sn.value().text.empty()) co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch, std::string(kEmptySnText)));
  co_return std::move(sn.value().text);
}

asio::awaitable<MethodResult<std::vector<std::uint8_t>>> mcu_id_fd_body(std::shared_ptr<NativeRingClientApi> self,
                                                                        NoArgs) {
  // Unlike the serial-number query, this runs on the current link without the app handshake.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryFdMcuId{};
  auto id = co_await request_reply<reply::FdMcuId>(*core, std::move(request), "fdMcuId", generation, std::nullopt);
  if (!id) co_return ring_failure(std::move(id).error());
  co_return std::move(id.value().mcu_id);
}

asio::awaitable<MethodResult<bool>> set_serial_body(std::shared_ptr<NativeRingClientApi> self,
                                                    std::tuple<std::vector<std::uint8_t>> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // A shorter serial is filled with 0x00 up to 15 bytes; a longer one is refused by the encoder.
  cmd::SetSerial serial{std::move(std::get<0>(args))};
  // Padding happens before the handshake, so the request is final before any traffic. Example: a
  // 10-byte serial gets five 0x00 bytes appended.
  if (serial.serial.size() < kSerialBytes) serial.serial.resize(kSerialBytes, 0x00);
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = std::move(serial);
  auto ack = co_await request_reply<reply::SerialAck>(*core, std::move(request), "serialAck", *generation, std::nullopt);
  if (!ack) co_return ring_failure(std::move(ack).error());
  // A negative ack is returned as false rather than as an error, unlike set_bt_name_body.
  co_return ack.value().ok;
}

asio::awaitable<MethodResult<std::string>> get_bt_name_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::QueryBtName{};
  auto name = co_await request_reply<reply::BtName>(*core, std::move(request), "btName", *generation, std::nullopt);
  if (!name) co_return ring_failure(std::move(name).error());
  // An empty name is refused as a protocol mismatch, as in get_sn_body.
  if (name.value().text.empty()) {
    co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch, std::string(kEmptyBtNameText)));
  }
  co_return std::move(name.value().text);
}

asio::awaitable<MethodResult<Done>> set_bt_name_body(std::shared_ptr<NativeRingClientApi> self,
                                                     std::tuple<std::string> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  std::string name = std::move(std::get<0>(args));
  // size() counts bytes, not characters, so a multi-byte UTF-8 name reaches the limit sooner. The
  // check runs before the handshake, so a refused name sends nothing.
  if (name.empty() || name.size() > kBtNameMaxBytes) {
    co_return ring_failure(invalid_argument("bluetooth name must contain 1..=" + std::to_string(kBtNameMaxBytes) +
                                            " UTF-8 bytes; got " + std::to_string(name.size())));
  }
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::SetBtName{std::move(name)};
  auto ack = co_await request_reply<reply::BtNameAck>(*core, std::move(request), "btNameAck", *generation, std::nullopt);
  if (!ack) co_return ring_failure(std::move(ack).error());
  // A negative ack becomes a DeviceFailure error instead of a false result.
  if (!ack.value().ok) co_return ring_failure(RingError(RingErrorKind::DeviceFailure, std::string(kBtNameRejectedText)));
  co_return Done{};
}

namespace {

// The version text of the type asked for (0 firmware, 1 hardware); an empty hardware version is
// refused, an empty firmware version is a result.
asio::awaitable<MethodResult<std::string>> version_request(std::shared_ptr<NativeRingClientApi> self, bool firmware) {
  // Runs on the current link without the app handshake.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryVersion{firmware};
  // The subtype given to send_command matches the query type, 0 for firmware and 1 for hardware.
  const std::optional<std::uint8_t> type = firmware ? 0 : 1;
  auto version = co_await request_reply<reply::Version>(*core, std::move(request), "version", generation, type);
  if (!version) co_return ring_failure(std::move(version).error());
  // Only the hardware query treats empty text as a mismatch; an empty firmware version is returned
  // as an empty string.
  if (!firmware && version.value().text.empty()) {
    co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch, std::string(kEmptyHardwareVersionText)));
  }
  co_return std::move(version.value().text);
}

}  // namespace

// Firmware version, via version_request with firmware set.
asio::awaitable<MethodResult<std::string>> get_version_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  co_return co_await version_request(std::move(self), true);
}

// Hardware version, via version_request with firmware cleared; empty text is an error here.
asio::awaitable<MethodResult<std::string>> get_hardware_version_body(std::shared_ptr<NativeRingClientApi> self,
                                                                     NoArgs) {
  co_return co_await version_request(std::move(self), false);
}

// Two battery queries on one handshaken link, the level (type 0) first and the charging state
// (type 1) second; the result combines the percent from the first reply with the charging state
// from the second.
asio::awaitable<MethodResult<BatteryStatusResult>> get_battery_status_body(std::shared_ptr<NativeRingClientApi> self,
                                                                           NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());

  CommandRequest level_query = cmd::QueryBattery{0};
  const std::optional<std::uint8_t> level_type = 0;
  // Both replies have kind "battery", so the subtype is what separates the level reply from the
  // state reply.
  auto level = co_await request_reply<reply::Battery>(*core, std::move(level_query), "battery", *generation, level_type);
  if (!level) co_return ring_failure(std::move(level).error());

  CommandRequest state_query = cmd::QueryBattery{1};
  const std::optional<std::uint8_t> state_type = 1;
  auto state = co_await request_reply<reply::Battery>(*core, std::move(state_query), "battery", *generation, state_type);
  if (!state) co_return ring_failure(std::move(state).error());
  // charging_state is optional in the reply; a type-1 reply without it is a protocol mismatch.
  if (!state.value().charging_state) {
    co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch, std::string(kBatteryStateMissingText)));
  }

  // The link is checked again after both awaits, so nothing is emitted or returned if the link
  // changed since the handshake.
  if (auto same = (*core)->state()->ensure_same_link(*generation); !same) co_return ring_failure(std::move(same).error());
  BatteryStatusResult result{*state.value().charging_state, level.value().percent};
  {
    // The event is emitted while holding the client-state lock, and the guard is released before
    // returning.
    ClientStateGuard g = (*core)->state()->lock();
    g->emit(events::BatteryStatus{result.percent, result.charging_state});
    g.release();
  }
  co_return result;
}

// Write-only on the current link, without the app handshake.
asio::awaitable<MethodResult<Done>> reset_device_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CommandRequest request = cmd::ResetDevice{};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Done>> format_fs_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // Unlike reset_device_body, formatting first runs the app handshake and writes on the generation
  // it returns.
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::FormatFs{};
  // Write-only: no reply is awaited after the handshake.
  RingResult<void> written = co_await (*core)->write_command(std::move(request), *generation);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Done{};
}

// ---- Device control and link tests -----------------------------------------------------------

asio::awaitable<MethodResult<Json>> get_hard_line_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // Runs on the current link; the reply's info is returned serialized as Json.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryHardLine{};
  auto line = co_await request_reply<reply::HardLine>(*core, std::move(request), "hardLine", generation, std::nullopt);
  if (!line) co_return ring_failure(std::move(line).error());
  co_return line.value().info.serialize();
}

asio::awaitable<MethodResult<bool>> clear_hard_line_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::ClearHardLine{};
  auto cleared =
      co_await request_reply<reply::HardLineClear>(*core, std::move(request), "hardLineClear", generation, std::nullopt);
  if (!cleared) co_return ring_failure(std::move(cleared).error());
  // Returns the device's ok flag; a negative ack is false, not an error.
  co_return cleared.value().ok;
}

asio::awaitable<MethodResult<Done>> communication_upload_speed_body(std::shared_ptr<NativeRingClientApi> self,
                                                                    std::tuple<Num, Num> args) {
  // Both numbers are wrapped to int32 without a further range check here, e.g. -1 passes on as -1.
  CommandRequest request = cmd::UploadSpeed{to_int32(std::get<0>(args)), to_int32(std::get<1>(args))};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Json>> communication_loopback_rate_body(
    std::shared_ptr<NativeRingClientApi> self, std::tuple<Num, std::vector<std::uint8_t>> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The request is built after connecting but before reading the generation; the byte vector is
  // moved into it.
  CommandRequest request = cmd::LoopbackRate{to_int32(std::get<0>(args)), std::move(std::get<1>(args))};
  const std::uint64_t generation = current_link(*core);
  auto echo =
      co_await request_reply<reply::LoopbackRate>(*core, std::move(request), "loopbackRate", generation, std::nullopt);
  if (!echo) co_return ring_failure(std::move(echo).error());
  Json data = Json::array();
  // Each echoed byte becomes a JSON number 0..255.
  for (std::uint8_t b : echo.value().data) data.push_back(b);
  Json result = Json::object();
  // length comes from the reply field, not from the size of data.
  result["length"] = echo.value().length;
  result["data"] = std::move(data);
  co_return result;
}

asio::awaitable<MethodResult<Done>> set_led_body(std::shared_ptr<NativeRingClientApi> self, std::tuple<bool> args) {
  // true maps to 0x01 and false to 0x00.
  CommandRequest request = cmd::SetLed{static_cast<std::uint8_t>(std::get<0>(args) ? 0x01 : 0x00)};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Done>> set_breath_light_body(std::shared_ptr<NativeRingClientApi> self,
                                                          std::tuple<Num> args) {
  // Write-only on the current link; the number is only wrapped to int32.
  CommandRequest request = cmd::SetBreathLight{to_int32(std::get<0>(args))};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Done>> set_motor_param_body(std::shared_ptr<NativeRingClientApi> self,
                                                         std::tuple<Num, Num, Num, Num> args) {
  // The four numbers are each wrapped to int32, in argument order.
  CommandRequest request = cmd::SetMotorParam{to_int32(std::get<0>(args)), to_int32(std::get<1>(args)),
                                              to_int32(std::get<2>(args)), to_int32(std::get<3>(args))};
  co_return co_await write_only(std::move(self), std::move(request));
}

// ---- Time, alarm, holiday, scheduled start-up ---------------------------------------------------

asio::awaitable<MethodResult<Done>> sync_time_body(std::shared_ptr<NativeRingClientApi> self,
                                                   std::tuple<OptNum> args) {
  // The time zone is derived from the local offset at the chosen time, not passed in by the
  // caller.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // sync_time_ms is called with the connected core, since the fallback time comes from its frame
  // context.
  const std::int64_t time_ms = sync_time_ms(std::get<0>(args), **core);
  const std::uint64_t generation = current_link(*core);
  // The offset of a time before 1970 is looked up at 1970-01-01.
  const std::uint64_t offset_at = time_ms < 0 ? 0 : static_cast<std::uint64_t>(time_ms);
  // Offset lookup can fail; the error is returned and no frame is written. Example: time_ms -5
  // looks up the offset at 0.
  RingResult<std::int8_t> hours = codec::local_offset_hours(*(*core)->frame_context(), offset_at);
  if (!hours) co_return ring_failure(std::move(hours).error());
  co_return co_await write_time_frame(*core, time_ms, *hours, generation);
}

asio::awaitable<MethodResult<Done>> sync_time_zone_body(std::shared_ptr<NativeRingClientApi> self,
                                                        std::tuple<std::int32_t, OptNum> args) {
  // The zone arrives as an int32 and must fit the signed byte of the time frame.
  const std::int32_t zone = std::get<0>(args);
  // Checked before connecting, so an out-of-range zone such as 200 fails as an N-API invalid
  // argument with no traffic.
  if (zone < -128 || zone > 127) co_return invalid_arg(kZoneRangeText);
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // Unlike sync_time_body, no local offset is looked up; the given zone is sent with the time.
  const std::int64_t time_ms = sync_time_ms(std::get<1>(args), **core);
  const std::uint64_t generation = current_link(*core);
  co_return co_await write_time_frame(*core, time_ms, static_cast<std::int8_t>(zone), generation);
}

asio::awaitable<MethodResult<std::optional<Json>>> get_alarm_clock_body(std::shared_ptr<NativeRingClientApi> self,
                                                                        NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryAlarmClock{};
  auto alarms =
      co_await request_reply<reply::AlarmClock>(*core, std::move(request), "alarmClock", generation, std::nullopt);
  if (!alarms) co_return ring_failure(std::move(alarms).error());
  // An absent alarm list gives an empty optional, while a present but empty list gives an empty
  // Json array.
  if (!alarms.value().alarms) co_return std::optional<Json>{};
  Json list = Json::array();
  // Each alarm record is serialized in the order the reply holds them.
  for (const AlarmClockRecord& alarm : *alarms.value().alarms) list.push_back(alarm.serialize());
  co_return std::optional<Json>(std::move(list));
}

asio::awaitable<MethodResult<std::optional<Json>>> get_holiday_setting_body(std::shared_ptr<NativeRingClientApi> self,
                                                                            std::tuple<Num> args) {
  // The year is wrapped to int32 before connecting, then passed on widened to int64 with no
  // further range check here.
  const std::int64_t year = to_int32(std::get<0>(args));
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryHolidaySetting{year};
  auto holidays = co_await request_reply<reply::HolidaySetting>(*core, std::move(request), "holidaySetting",
                                                                generation, std::nullopt);
  if (!holidays) co_return ring_failure(std::move(holidays).error());
  // An absent setting gives an empty optional, not an error.
  if (!holidays.value().setting) co_return std::optional<Json>{};
  co_return std::optional<Json>(holidays.value().setting->serialize());
}

asio::awaitable<MethodResult<bool>> set_holiday_setting_body(std::shared_ptr<NativeRingClientApi> self,
                                                             std::tuple<NativeHolidaySetting> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The checks below run after connecting but before anything is sent; each bound is 65535, the
  // largest uint16.
  const NativeHolidaySetting& setting = std::get<0>(args);
  constexpr std::uint32_t kU16Max = 65535;
  // Fields are uint32, so only the upper bound needs checking; e.g. year 70000 is refused.
  if (setting.year > kU16Max) co_return invalid_arg("year is outside the u16 range");
  cmd::SetHolidaySetting command;
  command.year = static_cast<std::uint16_t>(setting.year);
  // Days are copied in order; the first out-of-range day stops the method with nothing sent.
  for (std::uint32_t day : setting.non_weekend_holidays) {
    if (day > kU16Max) co_return invalid_arg("nonWeekendHolidays contains an out-of-range value");
    command.non_weekend_holidays.push_back(static_cast<std::uint16_t>(day));
  }
  for (std::uint32_t day : setting.working_days_on_weekends) {
    if (day > kU16Max) co_return invalid_arg("workingDaysOnWeekends contains an out-of-range value");
    command.working_days_on_weekends.push_back(static_cast<std::uint16_t>(day));
  }
  // The generation is read only after all checks pass, just before sending.
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = std::move(command);
  auto ack = co_await request_reply<reply::HolidayAck>(*core, std::move(request), "holidayAck", generation, std::nullopt);
  if (!ack) co_return ring_failure(std::move(ack).error());
  // A negative ack becomes false.
  co_return ack.value().ok;
}

asio::awaitable<MethodResult<Json>> get_scheduled_startup_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryScheduledStartup{};
  auto startup = co_await request_reply<reply::ScheduledStartup>(*core, std::move(request), "scheduledStartup",
                                                                 generation, std::nullopt);
  if (!startup) co_return ring_failure(std::move(startup).error());
  Json result = Json::object();
  // The reply's three fields become the Json keys model, startTime and endTime.
  result["model"] = startup.value().model;
  result["startTime"] = startup.value().start_time;
  result["endTime"] = startup.value().end_time;
  co_return result;
}

asio::awaitable<MethodResult<bool>> set_scheduled_startup_body(std::shared_ptr<NativeRingClientApi> self,
                                                               std::tuple<Num, Num, Num> args) {
  // The request is built from the wrapped numbers before connecting.
  CommandRequest request = cmd::SetScheduledStartup{to_int32(std::get<0>(args)), to_int32(std::get<1>(args)),
                                                    to_int32(std::get<2>(args))};
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The ack comes from expect_collection_ack, which is handed the core and request without a
  // generation from this body.
  RingResult<reply::CollectionAck> ack = co_await commands::expect_collection_ack(*core, std::move(request));
  if (!ack) co_return ring_failure(std::move(ack).error());
  co_return ack.value().ok;
}

// ---- HID and gestures --------------------------------------------------------------------------

asio::awaitable<MethodResult<HidModeResult>> get_hid_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // HID reads run after the app handshake, on the generation it returns.
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::QueryHidMode{};
  auto mode = co_await request_reply<reply::HidMode>(*core, std::move(request), "hidMode", *generation, std::nullopt);
  if (!mode) co_return ring_failure(std::move(mode).error());
  // The three reply fields are copied into the result unchanged.
  co_return HidModeResult{mode.value().touch, mode.value().gesture, mode.value().system};
}

asio::awaitable<MethodResult<Done>> set_hid_body(std::shared_ptr<NativeRingClientApi> self,
                                                 std::tuple<Num, Num, OptNum> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::int64_t touch = to_int32(std::get<0>(args));
  const std::int64_t gesture = to_int32(std::get<1>(args));
  // An absent system argument defaults to 0.
  const std::int64_t system = std::get<2>(args) ? to_int32(*std::get<2>(args)) : 0;
  // All precheck rules run before the handshake, so a refused value causes no handshake traffic.
  if (auto checked = set_hid_precheck(touch, gesture, system, *(*core)->state()); !checked) {
    co_return ring_failure(std::move(checked).error());
  }
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  // The field checks in write_set_hid still apply; the write is bound to the handshaken
  // generation.
  RingResult<void> written = co_await write_set_hid(*core, touch, gesture, system, *generation);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Done{};
}

asio::awaitable<MethodResult<reply::HidCode>> get_hid_code_body(std::shared_ptr<NativeRingClientApi> self,
                                                                std::tuple<Num> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The code argument is wrapped to int32 and the request built before the handshake.
  CommandRequest request = cmd::QueryHidCode{to_int32(std::get<0>(args))};
  RingResult<std::uint64_t> generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  auto code = co_await request_reply<reply::HidCode>(*core, std::move(request), "hidCode", *generation, std::nullopt);
  if (!code) co_return ring_failure(std::move(code).error());
  // The whole HidCode reply is returned as the result.
  co_return std::move(code).value();
}

asio::awaitable<MethodResult<Json>> get_hid_fenda_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // Runs on the current link without the app handshake.
  const std::uint64_t generation = current_link(*core);
  CommandRequest request = cmd::QueryHidFenda{};
  auto fenda = co_await request_reply<reply::HidFendaSetting>(*core, std::move(request), "hidFendaSetting", generation,
                                                              std::nullopt);
  if (!fenda) co_return ring_failure(std::move(fenda).error());
  co_return fenda.value().setting.serialize();
}

asio::awaitable<MethodResult<bool>> set_hid_fenda_body(std::shared_ptr<NativeRingClientApi> self,
                                                       std::tuple<Num, Num, Num, Num> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // Four numbers wrapped to int32 in argument order, with no range check here.
  CommandRequest request = cmd::SetHidFenda{to_int32(std::get<0>(args)), to_int32(std::get<1>(args)),
                                            to_int32(std::get<2>(args)), to_int32(std::get<3>(args))};
  const std::uint64_t generation = current_link(*core);
  auto ack =
      co_await request_reply<reply::HidFendaAck>(*core, std::move(request), "hidFendaAck", generation, std::nullopt);
  if (!ack) co_return ring_failure(std::move(ack).error());
  // A negative ack becomes false.
  co_return ack.value().ok;
}

asio::awaitable<MethodResult<Json>> initialize_gesture_recording_body(std::shared_ptr<NativeRingClientApi> self,
                                                                      std::tuple<OptNum, OptNum, OptNum> args) {
  // 1-3. The client, the numbers (4, 0, 0 when absent), the link every later step uses.
  CoreResult core = co_await self->connected_client();
  // A connection failure ends the method before any argument is converted.
  if (!core) co_return napi_failure(std::move(core).error());
  // Defaults when an argument is absent: touch 4, gesture 0, system 0.
  const std::int64_t touch = std::get<0>(args) ? to_int32(*std::get<0>(args)) : 4;
  const std::int64_t gesture = std::get<1>(args) ? to_int32(*std::get<1>(args)) : 0;
  const std::int64_t system = std::get<2>(args) ? to_int32(*std::get<2>(args)) : 0;
  const std::shared_ptr<ClientState>& state = (*core)->state();
  // The generation is read once here and used for every later write and check, so a link change is
  // caught at ensure_same_link below.
  const std::uint64_t generation = state->current_link();
  // 4. The SET_HID checks, before anything is written.
  if (auto checked = set_hid_precheck(touch, gesture, system, *state); !checked) {
    co_return ring_failure(std::move(checked).error());
  }
  // 5. A new session for the recording.
  {
    // The session is reset under the state lock, and the guard is released before any await.
    ClientStateGuard g = state->lock();
    g->reset_session();
    g.release();
  }
  // 6-7. The recording start, then SET_HID.
  CommandRequest start = cmd::RecordingSub03{};
  // The recording start is write-only; its failure stops the method before SET_HID is sent.
  RingResult<void> started = co_await (*core)->write_command(std::move(start), generation);
  if (!started) co_return ring_failure(std::move(started).error());
  // SET_HID goes out on the same generation, after the recording start.
  RingResult<void> hid = co_await write_set_hid(*core, touch, gesture, system, generation);
  if (!hid) co_return ring_failure(std::move(hid).error());
  // 8-13. APP_CONNECT under the handshake lock (the regular handshake's, so the two never
  // overlap), whether or not the link had it; only a system-control record is accepted.
  async::AsyncMutexGuard handshake = co_await (*core)->handshake_lock().lock();
  // Checked after taking the lock, since the link may have changed while waiting for it.
  if (auto same = state->ensure_same_link(generation); !same) co_return ring_failure(std::move(same).error());
  CommandRequest app_connect = cmd::AppConnect{0};
  std::string kind = "appConnect";
  RingResult<ParsedResponse> answer =
      co_await (*core)->send_command(std::move(app_connect), std::move(kind), generation, std::nullopt);
  if (!answer) co_return ring_failure(std::move(answer).error());
  const auto* control = answer.value().get<reply::SystemControl>();
  // Any reply other than a system-control record is refused with an expected_kind error naming
  // systemControl.
  if (control == nullptr) {
    co_return ring_failure(RingError::expected_kind("systemControl", answer.value().kind_name()));
  }
  // finish_app_connect is called for the same generation; its failure is returned instead of the
  // control info.
  if (auto finished = state->finish_app_connect(generation); !finished) {
    co_return ring_failure(std::move(finished).error());
  }
  // A second link check after finish_app_connect, so control info from a link that changed is not
  // returned.
  if (auto same = state->ensure_same_link(generation); !same) co_return ring_failure(std::move(same).error());
  // The handshake lock is released before returning the serialized control info.
  handshake.unlock();
  co_return control->info.serialize();
}

asio::awaitable<MethodResult<Done>> open_touch_test_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // Write-only on the current link, as is close_touch_test_body.
  CommandRequest request = cmd::OpenTouchTest{};
  co_return co_await write_only(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Done>> close_touch_test_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CommandRequest request = cmd::CloseTouchTest{};
  co_return co_await write_only(std::move(self), std::move(request));
}

// ---- System control and binding ----------------------------------------------------------------

asio::awaitable<MethodResult<Json>> system_control_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // No arguments; the reply is handled by system_control_request.
  CommandRequest request = cmd::SystemControl{};
  co_return co_await system_control_request(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Json>> app_bind_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                         std::tuple<Num> args) {
  // The single number is wrapped to int32 for the bind request.
  CommandRequest request = cmd::AppBindDevice{to_int32(std::get<0>(args))};
  co_return co_await system_control_request(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Json>> app_connect_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                            std::tuple<Num, OptNum> args) {
  // The optional second number is converted with saturation, not wrapped, and defaults to 0; e.g.
  // 1e20 becomes INT64_MAX.
  const std::int64_t extra = std::get<1>(args) ? device_args::to_i64_saturating(*std::get<1>(args)) : 0;
  CommandRequest request = cmd::AppConnectDevice{to_int32(std::get<0>(args)), extra};
  co_return co_await system_control_request(std::move(self), std::move(request));
}

asio::awaitable<MethodResult<Json>> app_refresh_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                            std::tuple<Num, OptNum> args) {
  // Same conversions as app_connect_device_body: first number wrapped to int32, second saturated
  // to int64, default 0.
  const std::int64_t extra = std::get<1>(args) ? device_args::to_i64_saturating(*std::get<1>(args)) : 0;
  CommandRequest request = cmd::AppRefreshDevice{to_int32(std::get<0>(args)), extra};
  co_return co_await system_control_request(std::move(self), std::move(request));
}

}  // namespace ring
