/*
 * Turns one CommandRequest into the bytes of one write to the ring. encode_command hands the
 * request's variant to an Encoder, which has one overload per command; each overload writes the
 * frame head (head byte, sequence, command byte) and then the payload through a single Writer into
 * one output vector. The Writer is the shared state: it keeps the first CommandArgError, and after
 * that every write and check does nothing, so encode_command looks at the error only once, at the
 * end, and drops the partial frame. encode_with_context fills a FrameContext from the source in a
 * fixed order (time, then the local offset for the commands that carry it, then the sequence) and
 * only then encodes. time_payload and app_session_payload reuse the same Writer and payload
 * helpers outside a frame.
 */
#include "ring-core/src/protocol/codec.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

namespace ring::codec {
namespace {

// Only the 16-bit writers take a byte order; 32- and 64-bit fields are always little-endian.
enum class Endian { Little, Big };

// Appends payload bytes and runs the parameter checks in write order. The first failing check
// is kept; every later write and check is skipped, so the first failure is the one reported.
class Writer {
 public:
  // Holds a reference to the caller's vector, which must outlive the Writer. Bytes are only
  // appended, so anything already in the vector stays in front.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  bool failed() const { return error_.has_value(); }
  std::optional<CommandArgError>& error() { return error_; }

  // Only the first error is kept and later calls are ignored. The reported error is therefore the
  // first in write order, even when later steps fail too.
  void fail(CommandArgError error) {
    if (!error_) error_ = std::move(error);
  }

  // Checks a value against an N-bit field without writing it.
  bool check(std::int64_t value, unsigned bits) {
    // After a failure the check returns false without testing. Callers such as i8 then skip their
    // write, and no second error is built.
    if (failed()) return false;
    // The range is -2^(N-1) to 2^N-1, so for 8 bits it is -128 through 255. Both -1 and 255 pass,
    // and both are written as 0xFF.
    if (fits_field(value, bits)) return true;
    fail(CommandArgError::value_out_of_range(value, static_cast<std::uint8_t>(bits)));
    return false;
  }

  void u8(std::uint8_t b) {
    if (!failed()) out_.push_back(b);
  }
  void bytes(const std::uint8_t* data, std::size_t size) {
    if (!failed()) out_.insert(out_.end(), data, data + size);
  }
  void bytes(const std::vector<std::uint8_t>& data) { bytes(data.data(), data.size()); }
  // Writes the string's bytes with no length prefix and no terminator. The cast only views char as
  // uint8_t.
  void text(const std::string& s) { bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

  // These unsigned writers do no width check; the parameter type already bounds the value.
  void u16(std::uint16_t v, Endian endian = Endian::Little) { uint(v, 2, endian); }
  void u32(std::uint32_t v) { uint(v, 4, Endian::Little); }
  void u64(std::uint64_t v) { uint(v, 8, Endian::Little); }

  // Width-checked integer fields: the low N bits of the value.
  void i8(std::int64_t v) {
    // The cast keeps the low byte: -1 becomes 0xFF and 200 becomes 0xC8. A value of 256 fails the
    // check and writes nothing.
    if (check(v, 8)) u8(static_cast<std::uint8_t>(v));
  }
  void i16(std::int64_t v, Endian endian = Endian::Little) {
    // For example, -2 goes out as FE FF little-endian or FF FE big-endian.
    if (check(v, 16)) u16(static_cast<std::uint16_t>(v), endian);
  }
  void i32(std::int64_t v) {
    // Both -1 and 4294967295 write FF FF FF FF, while 4294967296 fails the 32-bit check.
    if (check(v, 32)) u32(static_cast<std::uint32_t>(v));
  }

 private:
  void uint(std::uint64_t v, unsigned width, Endian endian) {
    // Emits `width` bytes from the low end of v. Little-endian shifts by 0, 8, 16 and so on;
    // big-endian uses the reverse order. For example, 0x1234 in 2 bytes is 34 12 or 12 34, and
    // bits above 8*width are dropped.
    if (failed()) return;
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = endian == Endian::Little ? 8 * i : 8 * (width - 1 - i);
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  std::vector<std::uint8_t>& out_;
  std::optional<CommandArgError> error_;
};

// Produces 10 bytes in all. The hours go out as a two's-complement byte, so -5 is written as 0xFB;
// no check can fail here.
void write_time_payload(Writer& w, std::uint64_t time_ms, std::int8_t hours) {
  w.u8(0x00);
  w.u64(time_ms);
  w.u8(static_cast<std::uint8_t>(hours));
}

// Sub-command, time and hours: the part that every application-session payload shares.
void write_app_session_head(Writer& w, std::uint8_t sub, std::uint64_t time_ms, std::int8_t hours) {
  w.u8(sub);
  w.u64(time_ms);
  w.u8(static_cast<std::uint8_t>(hours));
}

// These are the limits for SetSerial, the SetHid name (padded to exactly this size), each
// SetHolidaySetting list (its count goes in one byte) and SetAlarms weekday flags (one bit each in
// a byte).
constexpr std::size_t kSerialMaxBytes = 15;
constexpr std::size_t kHidNameBytes = 20;
constexpr std::size_t kHolidayListMax = 255;
constexpr std::size_t kWeekdayFlagsMax = 7;

// One overload per command. Each writes the frame head (or the fixed string) and the payload.
class Encoder {
 public:
  // Borrows both the context and the output vector, so it must not outlive either. Every overload
  // appends through the same Writer.
  Encoder(const FrameContext& context, std::vector<std::uint8_t>& out) : ctx_(context), w_(out) {}

  // Exposes the Writer's kept error so that encode_command can move it out.
  std::optional<CommandArgError>& error() { return w_.error(); }

  void operator()(const cmd::QueryBattery& c) { head(0x12); w_.i8(c.type); }
  // A set `soft` maps to 0x00 and a cleared one to 0x01, the inverse of the boolean.
  void operator()(const cmd::QueryVersion& c) { head(0x11); w_.u8(c.soft ? 0x00 : 0x01); }
  void operator()(const cmd::TimeSub01&) { simple(0x10, 0x01); }
  // ctx_.utc_offset_hours is filled only by encode_with_context, and only for commands that carry
  // the local offset. A caller of encode_command must set it in the context.
  void operator()(const cmd::SyncTime&) { head(0x10); write_time_payload(w_, ctx_.time, ctx_.utc_offset_hours); }
  void operator()(const cmd::QuerySerialNumber&) { simple(0xF2, 0x46); }
  void operator()(const cmd::QueryBtName&) { simple(0x37, 0x04); }
  // All three app_session forms pass parameter 0; only AppBind leaves out the 32-bit value.
  void operator()(const cmd::AppConnect& c) { app_session(0x01, 0x00, c.value); }
  void operator()(const cmd::AppBind&) { app_session(0x00, 0x00, std::nullopt); }
  void operator()(const cmd::AppRefresh& c) { app_session(0x02, 0x00, c.value); }
  void operator()(const cmd::RecordingSub02& c) { head(0x71); w_.u8(0x02); w_.u8(c.value); }
  void operator()(const cmd::RecordingSub01& c) { head(0x71); w_.u8(0x01); w_.i8(c.value); }
  void operator()(const cmd::RecordingSub01Byte& c) { head(0x71); w_.u8(0x01); w_.u8(c.value); }
  void operator()(const cmd::RecordingSub03&) { simple(0x71, 0x03); }
  void operator()(const cmd::ListFiles&) { simple(0x36, 0x10); }
  // There is no length byte: the name runs to the end of the write, and an empty name sends only
  // the sub-command.
  void operator()(const cmd::DownloadFile& c) { head(0x36); w_.u8(0x11); w_.text(c.name); }
  void operator()(const cmd::DeleteFile& c) { head(0x36); w_.u8(0x12); w_.text(c.name); }
  void operator()(const cmd::FormatFs&) { simple(0x36, 0x13); }
  void operator()(const cmd::QueryFileMemory&) { simple(0x36, 0x14); }
  void operator()(const cmd::QueryFileState&) { simple(0x36, 0x17); }
  void operator()(const cmd::DownloadAllFiles&) { simple(0x36, 0x1A, 0x01); }
  void operator()(const cmd::QueryHidMode&) { simple(0x85, 0x02); }
  void operator()(const cmd::QueryHidCode& c) { head(0x85); w_.u8(0x03); w_.i8(c.code); }

  void operator()(const cmd::SetHid& c) {
    head(0x85);
    w_.u8(0x01);
    w_.i8(c.touch);
    w_.i8(c.gesture);
    w_.i8(c.system);
    // Once a field has failed, the frame is dropped anyway, so the name-length test is skipped.
    if (w_.failed()) return;
    if (c.name.size() > kHidNameBytes) return w_.fail(CommandArgError::hid_name_too_long(c.name.size()));
    w_.text(c.name);
    // Pads the name to exactly 20 bytes: a 5-byte name gets 15 zeros. This keeps height and width
    // at fixed offsets.
    for (std::size_t i = c.name.size(); i < kHidNameBytes; ++i) w_.u8(0x00);
    w_.i16(c.height);
    w_.i16(c.width);
  }

  void operator()(const cmd::MeasureHeartRate& c) {
    // `b` is written (and so checked) before `a`.
    head(0x31);
    w_.u8(0x00);
    w_.i8(c.b);
    w_.u8(0x19);
    w_.i8(c.a);
    w_.u8(0x01);
    w_.u8(0x01);
  }
  void operator()(const cmd::HeartRateSub04&) { simple(0x31, 0x04); }
  void operator()(const cmd::MeasureSpo2& c) {
    head(0x32);
    fixed({0x00, 0x1E, 0x19});
    w_.i8(c.a);
    w_.u8(0x01);
  }
  void operator()(const cmd::Spo2Sub06&) { simple(0x32, 0x06); }
  void operator()(const cmd::MeasureTemperature&) { simple(0x34, 0x00, 0x00); }
  void operator()(const cmd::TemperatureSub01&) { simple(0x34, 0x01, 0x00); }

  void operator()(const cmd::BloodPressure3B& c) {
    // `d` is checked first of all; its low byte is then capped at 50.
    if (!w_.check(c.d, 8)) return;
    head(0x3B);
    w_.u8(0x00);
    w_.i8(c.a);
    w_.u8(0x64);
    w_.i8(c.b);
    w_.i8(c.c);
    // `d` has passed the 8-bit check, so the cast keeps its low byte and min caps it at 50. For
    // example, 40 stays 40, 200 becomes 50, and -1 becomes 0xFF and then 50.
    w_.u8(std::min<std::uint8_t>(static_cast<std::uint8_t>(c.d), 50));
    w_.i8(c.e);
    w_.i8(c.f);
  }
  void operator()(const cmd::BloodPressure3BSub03&) { simple(0x3B, 0x03); }

  void operator()(const cmd::BloodPressure3A& c) {
    // `a` below 1 is sent as 30; above 255 it does not fit.
    head(0x3A);
    w_.u8(0x00);
    // Here a negative value is never sent as two's complement. For example, -5 and 0 give 0x1E,
    // 200 gives 0xC8, and 256 gives ValueOutOfRange with 8 bits.
    if (c.a < 1) {
      w_.u8(0x1E);
    } else if (c.a > 255) {
      w_.fail(CommandArgError::value_out_of_range(c.a, 8));
    } else {
      w_.u8(static_cast<std::uint8_t>(c.a));
    }
    // After a failure on `a`, these checks return false at once, so the reported error stays the
    // one for `a`.
    w_.i8(c.b);
    w_.i8(c.c);
  }
  void operator()(const cmd::BloodPressure3ASub02&) { simple(0x3A, 0x02); }
  void operator()(const cmd::Command33& c) {
    head(0x33);
    w_.u8(0x00);
    w_.i8(c.a);
    w_.i8(c.b);
    w_.i8(c.c);
  }
  void operator()(const cmd::Command33Sub05&) { simple(0x33, 0x05); }
  void operator()(const cmd::QuerySteps&) { simple(0x35, 0x00); }
  void operator()(const cmd::StepsSub01&) { simple(0x35, 0x01); }
  void operator()(const cmd::StartSport&) { simple(0x38, 0x01, 0x02); }
  void operator()(const cmd::StopSport&) { simple(0x38, 0x03); }
  void operator()(const cmd::SportSub02&) { simple(0x38, 0x02); }
  void operator()(const cmd::SetBreathLight& c) { head(0x91); w_.u8(0x00); w_.i8(c.value); }
  void operator()(const cmd::SetLed& c) { head(0xF2); w_.u8(0x3D); w_.u8(c.value); }
  void operator()(const cmd::DeviceSub19&) { simple(0xF2, 0x19); }
  void operator()(const cmd::DeviceSub05&) { simple(0xF2, 0x05); }
  void operator()(const cmd::ResetDevice&) { simple(0x37, 0x02); }
  void operator()(const cmd::SetUserInfo& c) {
    head(0x37);
    w_.u8(0x10);
    w_.i8(c.a);
    w_.i8(c.b);
    w_.i16(c.c);
    w_.i16(c.d);
  }
  void operator()(const cmd::SettingsSub11&) { simple(0x37, 0x11); }

  void operator()(const cmd::SetBtName& c) {
    head(0x37);
    w_.u8(0x03);
    // The length byte goes through the 8-bit check, so a name longer than 255 bytes fails before
    // any name byte is written. For example, 300 bytes gives ValueOutOfRange(300, 8).
    w_.i8(static_cast<std::int64_t>(c.name.size()));
    w_.text(c.name);
  }
  void operator()(const cmd::SettingsSub1D& c) { head(0x37); w_.u8(0x1D); w_.u8(c.value); }
  void operator()(const cmd::SettingsSub17& c) { head(0x37); w_.u8(0x17); w_.u8(c.value); }
  void operator()(const cmd::SettingsSub19& c) { head(0x37); w_.u8(0x19); w_.u8(c.value); }
  void operator()(const cmd::SettingsSub1B& c) { head(0x37); w_.u8(0x1B); w_.u8(c.value); }
  void operator()(const cmd::SensorSub01&) { simple(0x40, 0x01); }
  void operator()(const cmd::SensorSub04&) { simple(0x40, 0x04); }
  void operator()(const cmd::SensorSub00&) { simple(0x40, 0x00); }
  void operator()(const cmd::SensorSub07& c) {
    head(0x40);
    w_.u8(0x07);
    w_.i16(c.a);
    w_.i16(c.b);
  }
  void operator()(const cmd::ReadHistory& c) {
    // The history type takes the place of the sub-command.
    head(0x36);
    w_.i8(c.type);
    w_.i32(c.since);
  }
  void operator()(const cmd::FileSub03&) { simple(0x36, 0x03, 0x00); }

  void operator()(const cmd::SetAlarms& c) {
    head(0x87);
    w_.u8(0x03);
    // Each alarm adds 8 bytes: a 4-byte time, three 1-byte fields and the weekday byte.
    for (const auto& alarm : c.alarms) {
      w_.i32(alarm.time);
      w_.i8(alarm.repetitive_type);
      w_.i8(alarm.vibration_effect);
      w_.i8(alarm.on_or_off);
      // Returns on the first failed field, so the weekday list of a rejected alarm is not
      // examined.
      if (w_.failed()) return;
      if (alarm.weekday.size() > kWeekdayFlagsMax) return w_.fail(CommandArgError::weekday_list_invalid());
      std::uint8_t bits = 0;
      for (std::size_t i = 0; i < alarm.weekday.size(); ++i) {
        // Each flag must be 0 or 1. The list {1,0,1} sets bits 0 and 2, giving 0x05; a flag of 2
        // rejects the whole command, and an empty list writes 0x00.
        if (alarm.weekday[i] > 1) return w_.fail(CommandArgError::weekday_list_invalid());
        bits |= static_cast<std::uint8_t>(alarm.weekday[i] << i);
      }
      w_.u8(bits);
    }
  }
  void operator()(const cmd::Command83& c) {
    head(0x83);
    w_.u8(0x03);
    w_.i32(c.a);
    w_.i8(c.b);
  }
  void operator()(const cmd::QueryOpenPpg&) { simple(0x37, 0x1E); }
  void operator()(const cmd::QueryOpenGyroscope&) { simple(0x37, 0x18); }
  void operator()(const cmd::QueryOpenAcceleration&) { simple(0x37, 0x1A); }
  void operator()(const cmd::QueryOpenTemperature&) { simple(0x37, 0x1C); }
  void operator()(const cmd::QuerySensorFrequency&) { simple(0x40, 0x08); }
  void operator()(const cmd::SetPpgFrequency& c) {
    head(0x37);
    w_.u8(0x15);
    // The two fixed 25s go out as 19 00 19 00, before the width-checked frequency.
    w_.u16(25);
    w_.u16(25);
    w_.i16(c.frequency);
  }
  void operator()(const cmd::QueryPpgFrequency&) { simple(0x37, 0x16); }
  void operator()(const cmd::SetScheduledStartup& c) {
    head(0x38);
    w_.u8(0x05);
    w_.i8(c.model);
    w_.i32(c.start_time);
    w_.i32(c.end_time);
  }
  void operator()(const cmd::QueryScheduledStartup&) { simple(0x38, 0x06); }
  void operator()(const cmd::SetOpenPpgRawData& c) { head(0x37); w_.u8(0x1F); w_.i32(c.value); }
  void operator()(const cmd::QueryPpgRawData&) { simple(0x37, 0x20); }
  void operator()(const cmd::SetOpenPpgAutomaticCollection& c) { head(0x37); w_.u8(0x21); w_.u8(c.value); }
  void operator()(const cmd::QueryPpgAutomaticCollection&) { simple(0x37, 0x22); }
  void operator()(const cmd::SetJmCollection& c) {
    head(0x37);
    w_.u8(0x27);
    w_.i8(c.night);
    w_.i8(c.morning);
    w_.i8(c.afternoon);
  }
  void operator()(const cmd::QueryJmCollection&) { simple(0x37, 0x28); }
  void operator()(const cmd::SetCollection& c) { head(0x37); w_.u8(0x00); w_.i32(c.bitmap); }
  void operator()(const cmd::QueryCollection&) { simple(0x37, 0x01); }
  // There is no frame head, so the context's sequence and time are not used.
  void operator()(const cmd::Hello&) { fixed({0x01, 0x00}); }
  // Unlike SyncTime, the zone byte comes from the command and is width-checked.
  // carries_local_offset does not list this command, so encode_with_context never looks up an
  // offset for it.
  void operator()(const cmd::SyncTimeZone& c) {
    head(0x10);
    w_.u8(0x00);
    w_.u64(ctx_.time);
    w_.i8(c.zone);
  }
  void operator()(const cmd::AppBindDevice& c) { app_session_device(0x00, c.parameter, std::nullopt); }
  void operator()(const cmd::AppConnectDevice& c) { app_session_device(0x01, c.parameter, c.value); }
  void operator()(const cmd::AppRefreshDevice& c) { app_session_device(0x02, c.parameter, c.value); }

  void operator()(const cmd::SetSerial& c) {
    head(0x37);
    w_.u8(0x09);
    // There is no length byte, so the serial runs to the end of the write. The check comes after
    // the head, but a failure drops the frame.
    if (c.serial.size() > kSerialMaxBytes) return w_.fail(CommandArgError::serial_too_long(c.serial.size()));
    w_.bytes(c.serial);
  }
  void operator()(const cmd::SystemControl&) {
    head(0x37);
    w_.u8(0xA0);
    w_.u64(ctx_.time);
    // Ends with the fixed 16-bit value 8, written as 08 00.
    w_.u16(8);
  }
  void operator()(const cmd::QueryAlarmClock&) { simple(0x87, 0x01); }

  void operator()(const cmd::SetHolidaySetting& c) {
    // Both list lengths are checked before anything is written.
    if (c.non_weekend_holidays.size() > kHolidayListMax || c.working_days_on_weekends.size() > kHolidayListMax) {
      return w_.fail(CommandArgError::holiday_list_too_long());
    }
    head(0x87);
    w_.u8(0x04);
    w_.u16(c.year);
    for (const auto* list : {&c.non_weekend_holidays, &c.working_days_on_weekends}) {
      // The count fits in a byte because of the check above. Each day follows as 2 little-endian
      // bytes, so 3 holidays add 1 + 6 bytes.
      w_.u8(static_cast<std::uint8_t>(list->size()));
      for (std::uint16_t day : *list) w_.u16(day);
    }
  }
  void operator()(const cmd::QueryHolidaySetting& c) { head(0x87); w_.u8(0x05); w_.i16(c.year); }
  void operator()(const cmd::SetMotorParam& c) { motor_param(c.a, c.b, c.c, c.d, Endian::Little); }
  void operator()(const cmd::OpenTouchTest&) { simple(0xF2, 0x25); }
  void operator()(const cmd::CloseTouchTest&) { simple(0xF2, 0x26); }
  void operator()(const cmd::SetLaohuaModel&) { simple(0xF2, 0x41); }
  void operator()(const cmd::QueryLaohuaModel&) { simple(0xF2, 0x42); }

  void operator()(const cmd::LoopbackRate& c) {
    // The declared length must match the data first (a negative length is shown as the largest
    // unsigned 64-bit value); only then is it checked against its byte field.
    const std::uint64_t declared =
        c.length < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(c.length);
    if (declared != c.data.size()) return w_.fail(CommandArgError::loopback_length_mismatch(declared, c.data.size()));
    // Reached only when the length equals the data size, so this check rejects 256 or more data
    // bytes. A negative length has already failed as a mismatch above.
    if (c.length > 255) return w_.fail(CommandArgError::value_out_of_range(c.length, 8));
    head(0xF2);
    w_.u8(0x3A);
    w_.u8(static_cast<std::uint8_t>(c.length));
    w_.bytes(c.data);
  }
  void operator()(const cmd::UploadSpeed& c) {
    head(0xF2);
    w_.u8(0x3B);
    w_.i8(c.a);
    w_.i8(c.b);
  }
  void operator()(const cmd::OpenWifi&) { simple(0xB1, 0x01, 0x01); }
  void operator()(const cmd::CloseWifi&) { simple(0xB1, 0x01, 0x00); }
  void operator()(const cmd::QueryHardLine&) { simple(0x71, 0x06, 0x00); }
  void operator()(const cmd::ClearHardLine&) { simple(0x71, 0x07, 0x00); }
  void operator()(const cmd::SetLocalRecording& c) {
    head(0x71);
    w_.u8(0x05);
    w_.u8(c.value);
    w_.i32(c.a);
    w_.i32(c.b);
  }
  void operator()(const cmd::FileSub1E& c) {
    head(0x36);
    w_.u8(0x1E);
    w_.i8(c.a);
    w_.bytes(c.data);
  }
  void operator()(const cmd::FileSub20& c) {
    head(0x36);
    w_.u8(0x20);
    w_.u8(0x00);
    w_.bytes(c.data);
  }
  void operator()(const cmd::StartExercise& c) {
    // The fixed prefix takes the place of the frame head, so ctx_.sequence is not written.
    fixed({0x00, 0x44, 0x38, 0x01, 0x01, 0x00});
    w_.i32(c.a);
    w_.i32(c.b);
  }
  void operator()(const cmd::StopExercise&) { fixed({0x00, 0x44, 0x38, 0x03}); }
  // Encodes byte for byte the same as DownloadFile.
  void operator()(const cmd::FileContent& c) { head(0x36); w_.u8(0x11); w_.text(c.name); }
  void operator()(const cmd::QueryGomoreSleep&) { simple(0x36, 0x05); }

  void operator()(const cmd::SetGomoreUser& c) {
    head(0x37);
    w_.u8(0x23);
    w_.i8(c.age);
    w_.i8(c.sex);
    // Height is at least 100: anything up to 100 is sent as 100.
    if (c.height > 255) {
      w_.fail(CommandArgError::value_out_of_range(c.height, 8));
    } else {
      w_.u8(static_cast<std::uint8_t>(std::max<std::int64_t>(c.height, 100)));
    }
    w_.i8(c.weight);
    // This field is big-endian while the other 16-bit fields are little-endian: 190 goes out as 00
    // BE.
    w_.i16(c.maximum_heart_rate, Endian::Big);
    w_.i8(c.normal_heart_rate);
    w_.i8(c.maximal_oxygen_uptake);
  }
  void operator()(const cmd::QueryGomoreUserInfo&) { simple(0x37, 0x24); }
  void operator()(const cmd::SetMotorParamBigEndian& c) { motor_param(c.a, c.b, c.c, c.d, Endian::Big); }
  void operator()(const cmd::SetHidFenda& c) {
    head(0x85);
    w_.u8(0x04);
    w_.i8(c.sh);
    w_.i8(c.xh);
    w_.i8(c.dxz);
    w_.i8(c.nyn);
  }
  void operator()(const cmd::QueryHidFenda&) { simple(0x85, 0x05); }
  void operator()(const cmd::QueryFdMcuId&) { simple(0xF2, 0x16); }
  void operator()(const cmd::Read6AxisShimi&) { simple(0x43, 0x00); }
  void operator()(const cmd::Read3AxisShimi&) { simple(0x43, 0x01); }
  void operator()(const cmd::StopPlayShimi&) { simple(0x43, 0x02); }
  void operator()(const cmd::AccelerationShimi&) { simple(0x43, 0x03); }

 private:
  // Every headed frame starts with these three bytes. encode_command has already checked that
  // ctx_.sequence is at most kMaxCommandSequence.
  void head(std::uint8_t command) {
    w_.u8(kFrameHeadByte);
    w_.u8(ctx_.sequence);
    w_.u8(command);
  }
  void fixed(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) w_.u8(b);
  }
  void simple(std::uint8_t command, std::uint8_t sub) {
    head(command);
    w_.u8(sub);
  }
  void simple(std::uint8_t command, std::uint8_t sub, std::uint8_t arg) {
    head(command);
    w_.u8(sub);
    w_.u8(arg);
  }
  // `parameter` is a raw byte here, whereas app_session_device width-checks it. A value adds 4
  // bytes after the 11-byte shared part.
  void app_session(std::uint8_t sub, std::uint8_t parameter, std::optional<std::int64_t> value) {
    head(0xA0);
    write_app_session_head(w_, sub, ctx_.time, ctx_.utc_offset_hours);
    w_.u8(parameter);
    if (value) w_.i32(*value);
  }
  void app_session_device(std::uint8_t sub, std::int64_t parameter, std::optional<std::int64_t> value) {
    head(0xA0);
    write_app_session_head(w_, sub, ctx_.time, ctx_.utc_offset_hours);
    w_.i8(parameter);
    if (value) w_.i32(*value);
  }
  // Only the two 16-bit fields follow `endian`; the byte fields come out the same either way.
  void motor_param(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, Endian endian) {
    head(0xF2);
    w_.u8(0x31);
    w_.i8(a);
    w_.i16(b, endian);
    w_.i8(c);
    w_.i16(d, endian);
  }

  const FrameContext& ctx_;
  Writer w_;
};

// For 330 minutes, the message names 330 as the offset that cannot be sent.
std::string whole_hours_text(std::int32_t minutes) {
  return "the device timezone byte only encodes whole hours; local UTC offset " + std::to_string(minutes) +
         " minutes cannot be sent without loss";
}

}  // namespace

Result<std::vector<std::uint8_t>, CommandArgError> encode_command(const CommandRequest& request,
                                                                  const FrameContext& context) {
  // Checked first, so a bad context fails before any overload runs. This applies even to Hello,
  // whose bytes never include the sequence.
  if (context.sequence > kMaxCommandSequence) return Err{CommandArgError::sequence_out_of_range()};
  std::vector<std::uint8_t> frame;
  frame.reserve(32);
  Encoder encoder(context, frame);
  // std::visit picks the overload for the command the request holds. Every alternative needs an
  // overload, or this line does not compile.
  std::visit(encoder, request.variant());
  // On failure only the error is returned, and the partly written frame is discarded.
  if (auto& error = encoder.error()) return Err{std::move(*error)};
  return frame;
}

RingResult<std::int8_t> local_offset_hours(FrameContextSource& source, std::uint64_t time_ms) {
  auto minutes = source.utc_offset_minutes(time_ms);
  if (!minutes.ok()) return Err{RingError(RingErrorKind::Internal, std::move(minutes).error())};
  // The offset must be whole hours: 330 minutes (UTC+5:30) fails, while -300 gives -5. In C++ -90
  // % 60 is -30, so a negative half-hour offset fails too.
  if (*minutes % 60 != 0) return Err{RingError(RingErrorKind::InvalidArgument, whole_hours_text(*minutes))};
  const std::int32_t hours = *minutes / 60;
  // No time zone is a hundred hours away from UTC; an offset that a signed byte cannot hold is a
  // conversion gone wrong, not a value to truncate.
  if (hours < std::numeric_limits<std::int8_t>::min() || hours > std::numeric_limits<std::int8_t>::max()) {
    return Err{RingError(RingErrorKind::Internal, std::string(kLocalOffsetFailureText))};
  }
  return static_cast<std::int8_t>(hours);
}

RingResult<std::vector<std::uint8_t>> encode_with_context(FrameContextSource& source, CommandRequest request) {
  FrameContext context;
  // Time is read first so that the offset is computed for the same instant the frame will carry.
  context.time = source.now();
  if (carries_local_offset(request)) {
    // RING_TRY returns here on a failed lookup, before any sequence number has been drawn from the
    // source.
    RING_TRY(hours, local_offset_hours(source, context.time));
    context.utc_offset_hours = *hours;
  }
  context.sequence = source.next_sequence();
  if (request.holds<cmd::QueryBattery>()) {
    // A battery frame numbered 42 is the ring's unsolicited battery report.
    while (context.sequence == kUnsolicitedBatterySequence) context.sequence = source.next_sequence();
  }
  // Also checked here so that the failure comes back as a RingError; encode_command would reject
  // the sequence as a CommandArgError.
  if (context.sequence > kMaxCommandSequence) return Err{RingError(CommandArgError::sequence_out_of_range())};
  RING_TRY(frame, encode_command(request, context));
  return std::move(frame).value();
}

std::vector<std::uint8_t> time_payload(std::uint64_t time_ms, std::int8_t hours) {
  std::vector<std::uint8_t> out;
  out.reserve(10);
  Writer w(out);
  // write_time_payload runs no width check, so this Writer never fails and its error is not
  // inspected.
  write_time_payload(w, time_ms, hours);
  return out;
}

Result<std::vector<std::uint8_t>, CommandArgError> app_session_payload(std::uint8_t sub, std::uint64_t time_ms,
                                                                       std::int8_t hours, std::uint8_t parameter,
                                                                       std::optional<std::int64_t> value) {
  std::vector<std::uint8_t> out;
  out.reserve(15);
  Writer w(out);
  write_app_session_head(w, sub, time_ms, hours);
  w.u8(parameter);
  // Only the optional value is width-checked; for example, 4294967296 fails while -1 writes FF FF
  // FF FF.
  if (value) w.i32(*value);
  if (auto& error = w.error()) return Err{std::move(*error)};
  return out;
}

}  // namespace ring::codec
