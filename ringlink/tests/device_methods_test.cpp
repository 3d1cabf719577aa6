// RingClient's identity, device-control, time, HID and system-control bodies over FakeTransport,
// a scripted frame context and a manual clock: the frames they write, their errors (and what was
// written before them), the values they take from replies, and the APP_CONNECT exchange of
// initializeGestureRecording against the other system-control commands.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/src/util/hex.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/tests/client_fixture.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/client/device_methods.h"

namespace ring {
namespace {

using test::FakeTransport;
using Frame = std::vector<std::uint8_t>;

using test::kRingId;
// The frame context's current time, set in SetUp; bodies that stamp the time (syncTimeZone without
// a time, systemControl and the APP_* commands) write it as 8 little-endian bytes, which the
// expected frames rebuild with le_bytes(kNow, 8).
constexpr std::uint64_t kNow = 1700000000123;
using test::kNaN;

using test::joined;
using test::le_bytes;
// A 64-byte device information frame: firmware "FW9", hardware "HW2", battery 57.
Frame system_control_frame(std::uint8_t seq, std::uint8_t cmd, std::uint8_t sub) {
  // Every byte not set below stays zero. Byte 0 stays 0x00, the lead byte that reply_to,
  // unsequenced and written_heads treat as the mark of a command frame.
  Frame f(64, 0x00);
  f[1] = seq;
  f[2] = cmd;
  f[3] = sub;
  // The comma operator puts three byte writes in one statement. The firmware text sits at byte 4,
  // the hardware text at byte 14 and the battery at byte 24; the tests later read "FW9" and
  // battery 57 back from parsed replies.
  f[4] = 'F', f[5] = 'W', f[6] = '9';
  f[14] = 'H', f[15] = 'W', f[16] = '2';
  f[24] = 57;
  return f;
}
// Frames are compared as hex strings, so a failing EXPECT_EQ prints both sides readably.
std::string hex(const Frame& f) { return ring::to_hex(f); }
// The frame without its sequence byte (byte 1).
Frame unsequenced(Frame f) {
  // Only a frame that starts with 0x00 and has at least two bytes loses byte 1. Hello's {0x01,
  // 0x00} comes back unchanged, which is why its expected frame keeps both bytes.
  if (f.size() >= 2 && f[0] == 0x00) f.erase(f.begin() + 1);
  return f;
}

// Each test connects a client through fake links whose replies come from reply_to. It then looks
// only at the frames written after the connection, which are counted from written_base.
class DeviceMethodsTest : public test::ClientBodyTest {
 public:
  void SetUp() override {
    // SetUp calls the host fixture's SetUp directly and pins "now" before any body runs, so every
    // time-bearing frame carries kNow.
    FakeNapiTest::SetUp();
    context->set_now(kNow);
  }
  void TearDown() override {
    // The client goes first, so its core and link are dropped before the base TearDown clears
    // links and settles what they left queued.
    client.reset();
    ClientBodyTest::TearDown();
  }

  // ---- Replies: a tail per (command, sub-command), after 0x00, the sequence, command, sub.
  // APP_CONNECT is acknowledged unless `hold_app_connect`; 0xA0 0x00-0x02 and 0x37 0xA0 answer
  // with the device information frame.
  Frame reply_to(const Frame& w) {
    // The fake's responder calls this while answer() may be changing tails, so both take
    // replies_mu.
    std::lock_guard lock(replies_mu);
    // Frames that are not 0x00-led or are shorter than the four header bytes get no reply. Hello's
    // frame is one of these, and hello still resolves.
    if (w.size() < 4 || w[0] != 0x00) return {};
    const std::uint8_t seq = w[1], cmd = w[2], sub = w[3];
    if (cmd == 0xA0) {
      // With hold_app_connect set, every 0xA0 frame stays unanswered until a test injects the
      // reply itself, which keeps an APP_CONNECT exchange open.
      if (hold_app_connect) return {};
      // By default APP_CONNECT (0xA0 0x01) is acknowledged with an app ack. With
      // device_info_for_app_connect set it gets the device information frame instead, which
      // initializeGestureRecording needs: the "appAck" error case shows it fails with a protocol
      // mismatch otherwise.
      if (sub == 0x01 && !device_info_for_app_connect) return test::app_ack_reply(seq);
      return system_control_frame(seq, 0xA0, sub);
    }
    if (cmd == 0x37 && sub == 0xA0) return system_control_frame(seq, 0x37, 0xA0);
    // Loopback echoes everything after the header. For a write of length 2 with data {7, 9}, the
    // reply tail is {0x02, 7, 9}, which the body reports as {"data":[7,9],"length":2}.
    if (cmd == 0xF2 && sub == 0x3A) return joined({{0x00, seq, 0xF2, 0x3A}, Frame(w.begin() + 4, w.end())});
    // Any pair with no scripted tail gets no reply, so its body waits for its reply time limit on
    // the manual clock.
    auto it = tails.find({cmd, sub});
    if (it == tails.end()) return {};
    return joined({{0x00, seq, cmd, sub}, it->second});
  }
  // Replaces the tail for that pair. Tests may rescript it between calls, as clear_hard_line does
  // by switching from 0x00 to 0x01.
  void answer(std::uint8_t cmd, std::uint8_t sub, Frame tail) {
    std::lock_guard lock(replies_mu);
    tails[{cmd, sub}] = std::move(tail);
  }

  ClientPlatform platform() {
    // An empty reply becomes zero frames; otherwise the fake delivers exactly one frame.
    return fake_link_platform([this](std::span<const std::uint8_t> written) -> std::vector<FakeTransport::Frame> {
      Frame reply = reply_to(Frame(written.begin(), written.end()));
      if (reply.empty()) return {};
      return {reply};
    });
  }

  // A connected client with a 1920x1080 screen (or the options given), its events recorded.
  void connected(std::optional<NativeRingClientOptions> given = std::nullopt) {
    // Options that are passed are used as given, with no screen size filled in. The "without a
    // width" case relies on this to leave the width at 0.
    NativeRingClientOptions options;
    if (given) {
      options = *given;
    } else {
      options.hid_width = 1920;
      options.hid_height = 1080;
    }
    client = std::make_shared<NativeRingClientApi>(std::move(options), nullptr, platform());
    // Connecting runs on the test context and must finish within one settle, since nothing here
    // advances the clock.
    auto done = start(connect_body(client, std::tuple<std::string>(kRingId)));
    ASSERT_TRUE(done->done());
    ASSERT_TRUE(done->result->ok()) << done->result->error().message;
    core = client->session->get();
    // The recorder is attached only after the connection, so battery_status_events counts what the
    // bodies under test raise, not the connection's own events.
    recorder = std::make_unique<test::EventRecorder>(core->state());
    core->state()->push_handle(recorder->listener());
    // Frames written during the connection are skipped from here on, so written() and
    // written_heads start with the body's first frame.
    written_base = link()->written().size();
  }

  // The cases clear links before reconnecting, so the newly connected client's link is again the
  // first entry.
  FakeTransport* link() { return links.at(0); }
  // The frames written since the client connected.
  std::vector<Frame> written() {
    std::vector<Frame> all = link()->written();
    // std::min keeps the start index within the list if the link holds fewer frames than
    // written_base.
    return std::vector<Frame>(all.begin() + static_cast<std::ptrdiff_t>(std::min(written_base, all.size())), all.end());
  }
  // Command bytes (and sub-commands) of what was written, as hex: "7103 8501".
  std::string written_heads() {
    std::string out;
    for (const Frame& f : written()) {
      if (!out.empty()) out += ' ';
      // Command frames are shown by their command and sub-command bytes: {0x00, seq, 0x71, 0x03,
      // ...} becomes "7103". Any other frame is shown whole.
      out += f.size() >= 4 && f[0] == 0x00 ? hex(Frame(f.begin() + 2, f.begin() + 4)) : hex(f);
    }
    return out;
  }
  // The heads written from index `from` on, in any order.
  std::multiset<std::string> tail_heads(std::size_t from) {
    std::multiset<std::string> out;
    std::vector<Frame> all = written();
    // A multiset because frames written at the same time, such as a handshake's a001 and getSn's
    // f246, may land in either order. Every frame from `from` on is read at bytes 2 and 3.
    for (std::size_t i = from; i < all.size(); ++i) out.insert(hex(Frame(all[i].begin() + 2, all[i].begin() + 4)));
    return out;
  }
  // The newest written frame whose command byte (index 2) is `cmd`, or an empty frame if there is
  // none. Tests read its byte 1 to answer a pending APP_CONNECT by its sequence number.
  Frame last_with(std::uint8_t cmd) {
    std::vector<Frame> all = written();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->size() >= 3 && (*it)[2] == cmd) return *it;
    }
    return {};
  }
  std::size_t battery_status_events() {
    std::size_t n = 0;
    // Counts only the BatteryStatus events among everything the recorder saw since connected().
    for (const auto& e : recorder->events()) n += std::holds_alternative<events::BatteryStatus>(e) ? 1 : 0;
    return n;
  }

  // Runs a body to its end: its value, or its error.
  template <class R>
  MethodResult<R> run(asio::awaitable<MethodResult<R>> work) {
    auto task = start(std::move(work));
    // A body that is still waiting after settle, for example on a reply that was never scripted,
    // yields NOT_DONE instead of hanging, because the manual clock never moves on its own.
    if (!task->done()) return Err{CodedError("NOT_DONE", "the body did not finish")};
    return std::move(*task->result);
  }
  template <class R>
  std::optional<CodedError> failure_of(asio::awaitable<MethodResult<R>> work) {
    MethodResult<R> result = run(std::move(work));
    if (result) return std::nullopt;
    return std::move(result).error();
  }


  using ClientBodyTest::context;  // the case table scripts the frame context
  // Frames the link held once connected() returned.
  std::size_t written_base = 0;
  std::unique_ptr<test::EventRecorder> recorder;
  std::shared_ptr<NativeRingClientApi> client;
  std::shared_ptr<RingClientCore> core;
  std::mutex replies_mu;
  // Reply tails keyed by (command, sub-command). They persist across the cases of a test because
  // nothing clears them.
  std::map<std::pair<std::uint8_t, std::uint8_t>, Frame> tails;
  std::atomic<bool> hold_app_connect = false;  // read on the fake's thread
  // Read by reply_to on the fake's thread, like hold_app_connect.
  std::atomic<bool> device_info_for_app_connect = false;
};

using Call = std::function<std::optional<CodedError>(DeviceMethodsTest&)>;

// ---- Frames -------------------------------------------------------------------------------------

TEST_F(DeviceMethodsTest, EachMethodWritesItsFrame) {
  // Each case is one body call; the expected frame is compared after unsequenced strips the
  // sequence byte.
  struct Case {
    const char* name;
    Call call;
    Frame last;  // the last frame written, without its sequence byte
  };
  // Returns a copy of the fixture's client pointer, so each lambda uses whichever client the
  // current case connected.
  auto client_of = [](DeviceMethodsTest& t) { return t.client; };
  const Frame desktop = {'d', 'e', 's', 'k', 't', 'o', 'p'};
  const Case cases[] = {
      {"hello", [&](auto& t) { return t.failure_of(hello_body(client_of(t), {})); }, {0x01, 0x00}},
      {"setBreathLight 255", [&](auto& t) { return t.failure_of(set_breath_light_body(client_of(t), {255.0})); },
       {0x00, 0x91, 0x00, 0xFF}},
      {"setBreathLight -1", [&](auto& t) { return t.failure_of(set_breath_light_body(client_of(t), {-1.0})); },
       {0x00, 0x91, 0x00, 0xFF}},
      {"setBreathLight 4294967295",
       [&](auto& t) { return t.failure_of(set_breath_light_body(client_of(t), {4294967295.0})); },
       {0x00, 0x91, 0x00, 0xFF}},
      {"setBreathLight 3.9", [&](auto& t) { return t.failure_of(set_breath_light_body(client_of(t), {3.9})); },
       {0x00, 0x91, 0x00, 0x03}},
      {"setBreathLight NaN", [&](auto& t) { return t.failure_of(set_breath_light_body(client_of(t), {kNaN})); },
       {0x00, 0x91, 0x00, 0x00}},
      {"setMotorParam", [&](auto& t) { return t.failure_of(set_motor_param_body(client_of(t), {1, 300, 2, 65535})); },
       {0x00, 0xF2, 0x31, 0x01, 0x2C, 0x01, 0x02, 0xFF, 0xFF}},
      {"setMotorParam limits",
       [&](auto& t) { return t.failure_of(set_motor_param_body(client_of(t), {1, 65535, 255, -32768})); },
       {0x00, 0xF2, 0x31, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x80}},
      {"communicationUploadSpeed",
       [&](auto& t) { return t.failure_of(communication_upload_speed_body(client_of(t), {7, -2})); },
       {0x00, 0xF2, 0x3B, 0x07, 0xFE}},
      {"setLed true", [&](auto& t) { return t.failure_of(set_led_body(client_of(t), {true})); },
       {0x00, 0xF2, 0x3D, 0x01}},
      {"openTouchTest", [&](auto& t) { return t.failure_of(open_touch_test_body(client_of(t), {})); },
       {0x00, 0xF2, 0x25}},
      {"closeTouchTest", [&](auto& t) { return t.failure_of(close_touch_test_body(client_of(t), {})); },
       {0x00, 0xF2, 0x26}},
      {"resetDevice", [&](auto& t) { return t.failure_of(reset_device_body(client_of(t), {})); }, {0x00, 0x37, 0x02}},
      {"formatFs", [&](auto& t) { return t.failure_of(format_fs_body(client_of(t), {})); }, {0x00, 0x36, 0x13}},
      {"loopback 3 bytes",
       [&](auto& t) { return t.failure_of(communication_loopback_rate_body(client_of(t), {3, Frame{9, 8, 7}})); },
       {0x00, 0xF2, 0x3A, 0x03, 9, 8, 7}},
      {"loopback 0 bytes",
       [&](auto& t) { return t.failure_of(communication_loopback_rate_body(client_of(t), {0, Frame{}})); },
       {0x00, 0xF2, 0x3A, 0x00}},
      {"setSerial 15 bytes", [&](auto& t) { return t.failure_of(set_serial_body(client_of(t), {Frame(15, 0x41)})); },
       joined({{0x00, 0x37, 0x09}, Frame(15, 0x41)})},
      {"setSerial 3 bytes", [&](auto& t) { return t.failure_of(set_serial_body(client_of(t), {Frame{1, 2, 3}})); },
       joined({{0x00, 0x37, 0x09, 1, 2, 3}, Frame(12, 0x00)})},
      {"setSerial 0 bytes", [&](auto& t) { return t.failure_of(set_serial_body(client_of(t), {Frame{}})); },
       joined({{0x00, 0x37, 0x09}, Frame(15, 0x00)})},
      {"setHolidaySetting",
       [&](auto& t) {
         // Year 2026 is 0x07EA, written as EA 07. Then come count 2, the holidays 10 and 11 as 0A
         // 00 and 0B 00, and count 0 for the empty working-day list.
         return t.failure_of(set_holiday_setting_body(client_of(t), {NativeHolidaySetting{2026, {10, 11}, {}}}));
       },
       {0x00, 0x87, 0x04, 0xEA, 0x07, 0x02, 0x0A, 0x00, 0x0B, 0x00, 0x00}},
      {"getHolidaySetting 2024", [&](auto& t) { return t.failure_of(get_holiday_setting_body(client_of(t), {2024})); },
       {0x00, 0x87, 0x05, 0xE8, 0x07}},
      {"setScheduledStartup",
       [&](auto& t) { return t.failure_of(set_scheduled_startup_body(client_of(t), {1, -1, 5})); },
       {0x00, 0x38, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00}},
      {"setHid 4 0 at 1920x1080", [&](auto& t) { return t.failure_of(set_hid_body(client_of(t), {4, 0, std::nullopt})); },
       joined({{0x00, 0x85, 0x01, 0x04, 0x00, 0x00}, desktop, Frame(13, 0x00), {0x38, 0x04, 0x80, 0x07}})},
      {"setHid 3.9 -0.5 system 3", [&](auto& t) { return t.failure_of(set_hid_body(client_of(t), {3.9, -0.5, 3.0})); },
       joined({{0x00, 0x85, 0x01, 0x03, 0x00, 0x03}, desktop, Frame(13, 0x00), {0x38, 0x04, 0x80, 0x07}})},
      {"getHidCode", [&](auto& t) { return t.failure_of(get_hid_code_body(client_of(t), {-1})); },
       {0x00, 0x85, 0x03, 0xFF}},
      {"setHidFenda", [&](auto& t) { return t.failure_of(set_hid_fenda_body(client_of(t), {1, 2, 3, 4})); },
       {0x00, 0x85, 0x04, 1, 2, 3, 4}},
      {"syncTimeZone -8 at 0", [&](auto& t) { return t.failure_of(sync_time_zone_body(client_of(t), {-8, 0.0})); },
       joined({{0x00, 0x10, 0x00}, Frame(8, 0x00), {0xF8}})},
      {"syncTimeZone 127 now", [&](auto& t) { return t.failure_of(sync_time_zone_body(client_of(t), {127, std::nullopt})); },
       joined({{0x00, 0x10, 0x00}, le_bytes(kNow, 8), {0x7F}})},
      {"syncTime at UTC+8",
       [&](auto& t) { return t.failure_of(sync_time_body(client_of(t), {static_cast<double>(0x0102030405)})); },
       joined({{0x00, 0x10, 0x00}, le_bytes(0x0102030405, 8), {0x08}})},
      {"syncTime NaN", [&](auto& t) { return t.failure_of(sync_time_body(client_of(t), {kNaN})); },
       joined({{0x00, 0x10, 0x00}, Frame(8, 0x00), {0x08}})},
      {"syncTime -1", [&](auto& t) { return t.failure_of(sync_time_body(client_of(t), {-1.0})); },
       joined({{0x00, 0x10, 0x00}, Frame(8, 0xFF), {0x08}})},
      {"systemControl", [&](auto& t) { return t.failure_of(system_control_body(client_of(t), {})); },
       joined({{0x00, 0x37, 0xA0}, le_bytes(kNow, 8), {0x08, 0x00}})},
      {"appBindDevice -1", [&](auto& t) { return t.failure_of(app_bind_device_body(client_of(t), {-1})); },
       joined({{0x00, 0xA0, 0x00}, le_bytes(kNow, 8), {0x08, 0xFF}})},
      {"appBindDevice 4294967297", [&](auto& t) { return t.failure_of(app_bind_device_body(client_of(t), {4294967297.0})); },
       joined({{0x00, 0xA0, 0x00}, le_bytes(kNow, 8), {0x08, 0x01}})},
      {"appConnectDevice extra absent",
       [&](auto& t) { return t.failure_of(app_connect_device_body(client_of(t), {5, std::nullopt})); },
       joined({{0x00, 0xA0, 0x01}, le_bytes(kNow, 8), {0x08, 0x05, 0x00, 0x00, 0x00, 0x00}})},
      {"appConnectDevice extra -1",
       [&](auto& t) { return t.failure_of(app_connect_device_body(client_of(t), {5, -1.0})); },
       joined({{0x00, 0xA0, 0x01}, le_bytes(kNow, 8), {0x08, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"appConnectDevice extra 2.9",
       [&](auto& t) { return t.failure_of(app_connect_device_body(client_of(t), {5, 2.9})); },
       joined({{0x00, 0xA0, 0x01}, le_bytes(kNow, 8), {0x08, 0x05, 0x02, 0x00, 0x00, 0x00}})},
      {"appRefreshDevice", [&](auto& t) { return t.failure_of(app_refresh_device_body(client_of(t), {2, 4294967295.0})); },
       joined({{0x00, 0xA0, 0x02}, le_bytes(kNow, 8), {0x08, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}})},
  };
  // Every case gets a fresh connection and the replies its body waits for. An offset of 480
  // minutes gives the trailing 0x08 hour byte in the time frames. Numbers pass through
  // JavaScript-style conversion: 3.9 becomes 0x03, -1 and 4294967295 become 0xFF, 4294967297
  // becomes 0x01, and -8 becomes 0xF8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected();
    answer(0x37, 0x09, {0x01});
    answer(0x87, 0x04, {0x01});
    answer(0x87, 0x05, {0x00, 0x00});
    answer(0x38, 0x05, {0x01});
    answer(0x85, 0x03, Frame(17, 0x00));
    answer(0x85, 0x04, {0x01});
    context->set_utc_offset_minutes(480);
    // Makes APP_CONNECT answer with the device information frame, which appConnectDevice and
    // appRefreshDevice resolve with.
    device_info_for_app_connect = true;
    std::optional<CodedError> failed = c.call(*this);
    // gtest only streams the message when the check fails, so failed is dereferenced only when it
    // holds an error.
    EXPECT_FALSE(failed) << failed->code << ": " << failed->message;
    ASSERT_FALSE(written().empty());
    EXPECT_EQ(hex(unsequenced(written().back())), hex(c.last));
    // Links are cleared before the client goes, so settle never drains a link whose core is being
    // dropped.
    links.clear();
    client.reset();
    settle();
  }
}

// ---- Errors -------------------------------------------------------------------------------------

TEST_F(DeviceMethodsTest, FailuresCarryTheirCodeAndTextAndWriteOnlyWhatPrecedesThem) {
  // heads "" means nothing was written. "a001" means the APP_CONNECT handshake went out before the
  // body rejected its argument. options replaces the default 1920x1080 screen.
  struct Case {
    const char* name;
    Call call;
    const char* code;
    std::string message;
    const char* heads;  // what was written (command and sub-command bytes)
    std::optional<NativeRingClientOptions> options = std::nullopt;
  };
  // Shared by every case whose first bad value is 300 in an 8-bit field.
  const std::string range300 = "value 300 does not fit in a 8-bit command field";
  const std::string close_text(kSetHidCloseText);
  // Each case appends the rejected system value, e.g. "4" or "-1".
  const std::string system_text = "SET_HID system must be 0 (Android), 1 (iOS), 2 (HarmonyOS), or 3 (Windows); got ";
  auto c = [](DeviceMethodsTest& t) { return t.client; };
  // The width is left unset, so the message reports the screen as "0x1080".
  NativeRingClientOptions height_only;
  height_only.hid_height = 1080;
  const Case cases[] = {
      {"setBreathLight 256", [&](auto& t) { return t.failure_of(set_breath_light_body(c(t), {256})); },
       "ERR_RING_INVALID_ARGUMENT", "value 256 does not fit in a 8-bit command field", ""},
      {"setBreathLight -129", [&](auto& t) { return t.failure_of(set_breath_light_body(c(t), {-129})); },
       "ERR_RING_INVALID_ARGUMENT", "value -129 does not fit in a 8-bit command field", ""},
      {"setMotorParam 65536", [&](auto& t) { return t.failure_of(set_motor_param_body(c(t), {1, 65536, 2, 0})); },
       "ERR_RING_INVALID_ARGUMENT", "value 65536 does not fit in a 16-bit command field", ""},
      {"setMotorParam first error only",
       [&](auto& t) { return t.failure_of(set_motor_param_body(c(t), {300, 70000, 1, 1})); },
       "ERR_RING_INVALID_ARGUMENT", range300, ""},
      {"loopback 2 vs 3",
       [&](auto& t) { return t.failure_of(communication_loopback_rate_body(c(t), {2, Frame{1, 2, 3}})); },
       "ERR_RING_INVALID_ARGUMENT", "loopback length 2 does not match data length 3", ""},
      {"loopback -1", [&](auto& t) { return t.failure_of(communication_loopback_rate_body(c(t), {-1, Frame{}})); },
       "ERR_RING_INVALID_ARGUMENT", "loopback length 18446744073709551615 does not match data length 0", ""},
      {"loopback 300", [&](auto& t) { return t.failure_of(communication_loopback_rate_body(c(t), {300, Frame(300, 1)})); },
       "ERR_RING_INVALID_ARGUMENT", range300, ""},
      {"setSerial 16 bytes", [&](auto& t) { return t.failure_of(set_serial_body(c(t), {Frame(16, 0x41)})); },
       "ERR_RING_INVALID_ARGUMENT", "serial number must be at most 15 bytes (actual 16)", "a001"},
      {"setBtName empty", [&](auto& t) { return t.failure_of(set_bt_name_body(c(t), {""})); },
       "ERR_RING_INVALID_ARGUMENT", "bluetooth name must contain 1..=12 UTF-8 bytes; got 0", ""},
      {"setBtName 13 bytes", [&](auto& t) { return t.failure_of(set_bt_name_body(c(t), {"abcdefghijklm"})); },
       "ERR_RING_INVALID_ARGUMENT", "bluetooth name must contain 1..=12 UTF-8 bytes; got 13", ""},
      {"setHid gesture 255", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {0, 255, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", close_text, ""},
      {"setHid touch -1", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {-1, 0, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", close_text, ""},
      {"setHid touch 4294967295", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {4294967295.0, 0, 0.0})); },
       "ERR_RING_INVALID_ARGUMENT", close_text, ""},
      {"setHid system 4", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {4, 0, 4.0})); },
       "ERR_RING_INVALID_ARGUMENT", system_text + "4", ""},
      {"setHid system -1", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {4, 0, -1.0})); },
       "ERR_RING_INVALID_ARGUMENT", system_text + "-1", ""},
      {"setHid without a width", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {4, 0, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT",
       "SET_HID screen size is not configured: got 0x1080; pass real screen pixels through client options (desktop: "
       "RingClientOptions.hidWidth / hidHeight)",
       "", height_only},
      {"setHid touch 300", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {300, 0, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", range300, "a001"},
      {"setHid touch -129", [&](auto& t) { return t.failure_of(set_hid_body(c(t), {-129, 0, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", "value -129 does not fit in a 8-bit command field", "a001"},
      {"initializeGestureRecording touch 255",
       [&](auto& t) { return t.failure_of(initialize_gesture_recording_body(c(t), {255.0, std::nullopt, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", close_text, ""},
      {"initializeGestureRecording touch -1",
       [&](auto& t) { return t.failure_of(initialize_gesture_recording_body(c(t), {-1.0, std::nullopt, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", close_text, ""},
      {"initializeGestureRecording system 4",
       [&](auto& t) { return t.failure_of(initialize_gesture_recording_body(c(t), {std::nullopt, std::nullopt, 4.0})); },
       "ERR_RING_INVALID_ARGUMENT", system_text + "4", ""},
      {"initializeGestureRecording touch 300",
       [&](auto& t) { return t.failure_of(initialize_gesture_recording_body(c(t), {300.0, std::nullopt, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", range300, "7103"},
      {"initializeGestureRecording appAck",
       [&](auto& t) {
         // Without the device information frame, APP_CONNECT gets an app ack. The gesture body
         // fails on it only after writing 7103, 8501 and its a001.
         t.device_info_for_app_connect = false;
         return t.failure_of(initialize_gesture_recording_body(c(t), {std::nullopt, std::nullopt, std::nullopt}));
       },
       "ERR_RING_PROTOCOL_MISMATCH", "expected systemControl response, got appAck", "7103 8501 a001"},
      {"syncTime at +5:30",
       [&](auto& t) {
         // 330 minutes is not a whole hour, so the one-byte zone cannot carry it and nothing is
         // written.
         t.context->set_utc_offset_minutes(330);
         return t.failure_of(sync_time_body(c(t), {std::nullopt}));
       },
       "ERR_RING_INVALID_ARGUMENT",
       "the device timezone byte only encodes whole hours; local UTC offset 330 minutes cannot be sent without loss", ""},
      {"syncTime offset unknown",
       [&](auto& t) {
         // Makes the context's offset lookup fail; the body passes its text through under
         // ERR_RING_INTERNAL.
         t.context->fail_utc_offset("cannot compute local UTC offset for the target time");
         return t.failure_of(sync_time_body(c(t), {0.0}));
       },
       "ERR_RING_INTERNAL", "cannot compute local UTC offset for the target time", ""},
      {"appConnectDevice at +5:30",
       [&](auto& t) {
         // appConnectDevice stamps the time zone too and refuses the same half-hour offset before
         // writing anything.
         t.context->set_utc_offset_minutes(330);
         return t.failure_of(app_connect_device_body(c(t), {1, std::nullopt}));
       },
       "ERR_RING_INVALID_ARGUMENT",
       "the device timezone byte only encodes whole hours; local UTC offset 330 minutes cannot be sent without loss", ""},
      {"appConnectDevice extra 2^32",
       [&](auto& t) { return t.failure_of(app_connect_device_body(c(t), {1, 4294967296.0})); },
       "ERR_RING_INVALID_ARGUMENT", "value 4294967296 does not fit in a 32-bit command field", ""},
      {"appBindDevice 256.7", [&](auto& t) { return t.failure_of(app_bind_device_body(c(t), {256.7})); },
       "ERR_RING_INVALID_ARGUMENT", "value 256 does not fit in a 8-bit command field", ""},
      {"syncTimeZone 128", [&](auto& t) { return t.failure_of(sync_time_zone_body(c(t), {128, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", std::string(kZoneRangeText), ""},
      {"syncTimeZone -129", [&](auto& t) { return t.failure_of(sync_time_zone_body(c(t), {-129, std::nullopt})); },
       "ERR_RING_INVALID_ARGUMENT", std::string(kZoneRangeText), ""},
      {"getHolidaySetting 70000", [&](auto& t) { return t.failure_of(get_holiday_setting_body(c(t), {70000})); },
       "ERR_RING_INVALID_ARGUMENT", "value 70000 does not fit in a 16-bit command field", ""},
      {"setHolidaySetting year 70000",
       [&](auto& t) { return t.failure_of(set_holiday_setting_body(c(t), {NativeHolidaySetting{70000, {}, {}}})); },
       "ERR_RING_INVALID_ARGUMENT", "year is outside the u16 range", ""},
      {"setHolidaySetting holiday 65536",
       [&](auto& t) {
         // Both lists are out of range, but only the first list's 65536 is reported.
         return t.failure_of(set_holiday_setting_body(c(t), {NativeHolidaySetting{2026, {1, 65536}, {70000}}}));
       },
       "ERR_RING_INVALID_ARGUMENT", "nonWeekendHolidays contains an out-of-range value", ""},
      {"setHolidaySetting working day 65536",
       [&](auto& t) { return t.failure_of(set_holiday_setting_body(c(t), {NativeHolidaySetting{2026, {1}, {65536}}})); },
       "ERR_RING_INVALID_ARGUMENT", "workingDaysOnWeekends contains an out-of-range value", ""},
      {"setHolidaySetting 256 holidays",
       [&](auto& t) {
         // 256 entries in the working-day list, one over the limit of a one-byte count.
         return t.failure_of(
             set_holiday_setting_body(c(t), {NativeHolidaySetting{2026, {}, std::vector<std::uint32_t>(256, 1)}}));
       },
       "ERR_RING_INVALID_ARGUMENT", "holiday index lists must contain at most 255 items", ""},
      {"setScheduledStartup model 256", [&](auto& t) { return t.failure_of(set_scheduled_startup_body(c(t), {256, 0, 0})); },
       "ERR_RING_INVALID_ARGUMENT", "value 256 does not fit in a 8-bit command field", ""},
      {"getHidCode 300", [&](auto& t) { return t.failure_of(get_hid_code_body(c(t), {300})); },
       "ERR_RING_INVALID_ARGUMENT", range300, "a001"},
      {"setHidFenda 300", [&](auto& t) { return t.failure_of(set_hid_fenda_body(c(t), {1, 2, 3, 300})); },
       "ERR_RING_INVALID_ARGUMENT", range300, ""},
      {"getSn empty",
       [&](auto& t) {
         // An SN reply of eight zero bytes is reported as empty, after the handshake and the f246
         // query were written.
         t.answer(0xF2, 0x46, Frame(8, 0x00));
         return t.failure_of(get_sn_body(c(t), {}));
       },
       "ERR_RING_PROTOCOL_MISMATCH", "empty SN", "a001 f246"},
      {"getBtName empty",
       [&](auto& t) {
         // A name reply whose first byte is 0 carries no name.
         t.answer(0x37, 0x04, {0x00});
         return t.failure_of(get_bt_name_body(c(t), {}));
       },
       "ERR_RING_PROTOCOL_MISMATCH", "empty bluetooth name", "a001 3704"},
      {"getHardwareVersion empty",
       [&](auto& t) {
         // The hardware query is written with no APP_CONNECT before it, as its heads "1101" show.
         t.answer(0x11, 0x01, {0x01, 0x02});
         return t.failure_of(get_hardware_version_body(c(t), {}));
       },
       "ERR_RING_PROTOCOL_MISMATCH", "empty hardware version", "1101"},
      {"setBtName rejected",
       [&](auto& t) {
         t.answer(0x37, 0x03, {0x00});
         // Twelve UTF-8 bytes, at the upper limit, so the name passes validation. The scripted
         // status byte 0x00 is what makes the device reject it.
         return t.failure_of(set_bt_name_body(c(t), {"\xe6\x88\x92\xe6\x8c\x87\xe6\x88\x92\xe6\x8c\x87"}));
       },
       "ERR_RING_DEVICE_FAILURE", "device rejected bluetooth name", "a001 3703"},
  };
  // The offset is reset to 0 each case so only the cases that set 330 or a failure hit the
  // time-zone checks.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    connected(k.options);
    context->set_utc_offset_minutes(0);
    device_info_for_app_connect = true;
    std::optional<CodedError> failed = k.call(*this);
    // Stops the test at the first case whose body unexpectedly succeeds, since the lines below
    // dereference failed.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, k.code);
    EXPECT_EQ(failed->message, k.message);
    EXPECT_EQ(written_heads(), k.heads);
    links.clear();
    client.reset();
    core.reset();
    settle();
  }
}

// Once closed, the time-zone range check still reports its invalid argument. The other bodies
// report the closed client even when their arguments are also out of range (year 70000, gesture
// 255, breath light 256). Nothing is written.
TEST_F(DeviceMethodsTest, ZoneIsCheckedBeforeTheClosedClientAndHolidaysAfterIt) {
  connected();
  ASSERT_TRUE(run(close_body(client, {})));
  auto zone = failure_of(sync_time_zone_body(client, {128, std::nullopt}));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->code, "ERR_RING_INVALID_ARGUMENT");
  EXPECT_EQ(zone->message, kZoneRangeText);
  std::vector<std::optional<CodedError>> failures;
  failures.push_back(failure_of(set_holiday_setting_body(client, {NativeHolidaySetting{70000, {}, {}}})));
  failures.push_back(failure_of(set_hid_body(client, {255, 0, std::nullopt})));
  failures.push_back(failure_of(set_breath_light_body(client, {256})));
  failures.push_back(failure_of(get_sn_body(client, {})));
  for (const auto& failed : failures) {
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "ERR_RING_CANCELLED");
    EXPECT_EQ(failed->message, "RingClient is closed");
  }
  EXPECT_TRUE(written().empty());
}

// ---- Replies ------------------------------------------------------------------------------------

TEST_F(DeviceMethodsTest, ValuesAreTakenFromTheReplies) {
  // Each reply below is parsed into the value the body returns. Trailing spaces and zero bytes
  // around the version texts are dropped ("1.2 " gives "1.2", " HW3" gives "HW3"). The name tail
  // starts with its length, 7. Only 8 of the 9 MCU id bytes come back.
  connected();
  answer(0x11, 0x00, {'1', '.', '2', ' '});
  answer(0x11, 0x01, {' ', 'H', 'W', '3', 0x00});
  answer(0xF2, 0x46, {'S', 'N', '4', '2', 0x00});
  answer(0x37, 0x04, {0x07, 'R', 'I', 'N', 'G', '-', 'T', '1'});
  answer(0xF2, 0x16, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  answer(0x37, 0x09, {0x02});
  answer(0x85, 0x02, {0x01, 0x02, 0x03});
  answer(0x85, 0x05, {0x0A, 0x0B, 0x0C, 0x0D});
  answer(0x85, 0x04, {0x02});
  answer(0x71, 0x06, joined({le_bytes(10, 4), le_bytes(3, 4), le_bytes(600, 4), {0x01}}));
  answer(0x71, 0x07, {0x00});
  answer(0x38, 0x06, joined({{0x02}, le_bytes(100, 4), le_bytes(200, 4)}));
  answer(0x38, 0x05, {0x00});
  answer(0x87, 0x04, {0x01});

  EXPECT_EQ(run(get_version_body(client, {})).value(), "1.2");
  EXPECT_EQ(run(get_hardware_version_body(client, {})).value(), "HW3");
  EXPECT_EQ(run(get_sn_body(client, {})).value(), "SN42");
  EXPECT_EQ(run(get_bt_name_body(client, {})).value(), "RING-T1");
  EXPECT_EQ(run(mcu_id_fd_body(client, {})).value(), (Frame{1, 2, 3, 4, 5, 6, 7, 8}));
  // A status reply of 0x02 yields false for setSerial; the same goes for setHidFenda below.
  EXPECT_FALSE(run(set_serial_body(client, {Frame{1}})).value());
  EXPECT_EQ(run(get_hid_body(client, {})).value(), (HidModeResult{1, 2, 3}));
  // The four fenda bytes 0x0A-0x0D map to sh, xh, dxz and nyn, in that order.
  EXPECT_EQ(run(get_hid_fenda_body(client, {})).value().dump(), R"({"dxz":12,"nyn":13,"sh":10,"xh":11})");
  EXPECT_FALSE(run(set_hid_fenda_body(client, {1, 2, 3, 4})).value());
  // Three little-endian 32-bit values (total 10, current 3, time 600) and a status byte 1.
  EXPECT_EQ(run(get_hard_line_body(client, {})).value().dump(), R"({"current":3,"status":1,"time":600,"total":10})");
  // clearHardLine reports true on status 0x00 and false once the tail is rescripted to 0x01.
  EXPECT_TRUE(run(clear_hard_line_body(client, {})).value());
  answer(0x71, 0x07, {0x01});
  EXPECT_FALSE(run(clear_hard_line_body(client, {})).value());
  EXPECT_EQ(run(get_scheduled_startup_body(client, {})).value().dump(), R"({"endTime":200,"model":2,"startTime":100})");
  EXPECT_FALSE(run(set_scheduled_startup_body(client, {1, 2, 3})).value());
  EXPECT_TRUE(run(set_holiday_setting_body(client, {NativeHolidaySetting{2024, {}, {}}})).value());
  EXPECT_EQ(run(communication_loopback_rate_body(client, {2, Frame{7, 9}})).value().dump(), R"({"data":[7,9],"length":2})");
  EXPECT_EQ(run(communication_loopback_rate_body(client, {0, Frame{}})).value().dump(), R"({"data":[],"length":0})");
  const std::string info = run(system_control_body(client, {})).value().dump();
  EXPECT_NE(info.find(R"("firmwareVersion":"FW9")"), std::string::npos) << info;
  // appBindDevice (0xA0 0x00) is answered with the same device information frame as systemControl,
  // so both dump the same JSON.
  EXPECT_EQ(run(app_bind_device_body(client, {1})).value().dump(), info);
  EXPECT_TRUE(run(hello_body(client, {})));  // resolves without any reply
}

TEST_F(DeviceMethodsTest, HidCodeBitsBecomeTheSwitches) {
  connected();
  // The tail starts at frame byte 4, so tail index 1 is frame byte 5 and tail index 9 is frame
  // byte 13.
  Frame tail(17, 0x00);
  tail[1] = 0x19;  // frame byte 5: touch bits
  tail[9] = 0xE0;  // frame byte 13: gesture bits
  answer(0x85, 0x03, tail);
  reply::HidCode code = run(get_hid_code_body(client, {7})).value();
  EXPECT_EQ(code.raw, tail);
  // 0x19 is 0b11001: bits 0, 3 and 4 are set, giving photograph, ppt and audio true and short
  // video and music false.
  EXPECT_EQ(code.touch_bits, 25);
  EXPECT_EQ(code.touch_photograph, true);
  EXPECT_EQ(code.touch_short_video, false);
  EXPECT_EQ(code.touch_music, false);
  EXPECT_EQ(code.touch_ppt, true);
  EXPECT_EQ(code.touch_audio, true);
  // 0xE0 sets only bits 5-7, so none of the five gesture switches, which come from bits 0-4, is
  // on.
  EXPECT_EQ(code.gesture_bits, 224);
  for (auto bit : {code.gesture_photograph, code.gesture_short_video, code.gesture_music, code.gesture_ppt,
                   code.gesture_snap_fingers}) {
    EXPECT_EQ(bit, false);
  }
}

TEST_F(DeviceMethodsTest, AlarmsAndHolidaysMayBeAbsent) {
  connected();
  // Forty zero bytes yield no alarms at all.
  answer(0x87, 0x01, Frame(40, 0x00));
  EXPECT_EQ(run(get_alarm_clock_body(client, {})).value(), std::nullopt);
  Frame slots(40, 0x00);
  // The second 8-byte slot holds time 300 (0x2C 0x01 little-endian) at bytes 8-9, vibration effect
  // 2 at byte 13 and week mask 0x7F at byte 15. Bytes 12 and 14 give the two fields of value 1.
  slots[8] = 0x2C, slots[9] = 0x01, slots[12] = 1, slots[13] = 2, slots[14] = 1, slots[15] = 0x7F;
  answer(0x87, 0x01, slots);
  std::optional<nlohmann::json> alarms = run(get_alarm_clock_body(client, {})).value();
  ASSERT_TRUE(alarms);
  // Once any slot is set, all five slots come back, including the all-zero first slot.
  ASSERT_EQ(alarms->size(), 5u);
  EXPECT_EQ((*alarms)[1].dump(), R"({"onOrOff":1,"repetitiveType":1,"time":300,"vibrationEffect":2,"weekBitmask":127})");
  EXPECT_EQ((*alarms)[0]["time"], 0);

  answer(0x87, 0x05, {0x00, 0x00});
  EXPECT_EQ(run(get_holiday_setting_body(client, {2026})).value(), std::nullopt);
  // Year EA 07 (2026), count 2 with holidays 10 and 11, then count 1 with working day 20.
  answer(0x87, 0x05, {0xEA, 0x07, 0x02, 0x0A, 0x00, 0x0B, 0x00, 0x01, 0x14, 0x00});
  std::optional<nlohmann::json> holidays = run(get_holiday_setting_body(client, {2026})).value();
  ASSERT_TRUE(holidays);
  EXPECT_EQ(holidays->dump(), R"({"nonWeekendHolidays":[10,11],"workingDaysOnWeekends":[20],"year":2026})");
}

TEST_F(DeviceMethodsTest, BatteryStatusRaisesOneEventOnlyWhenItResolves) {
  struct Case {
    std::uint8_t level;
    std::uint8_t state;
    std::optional<BatteryStatusResult> expected;
  };
  // A type-1 state of 3 is no battery reply at all (the parser's rule): the call runs into the
  // reply time limit and raises nothing.
  const Case cases[] = {
      {57, 1, BatteryStatusResult{ChargingState::Charging, 57}},
      {102, 2, BatteryStatusResult{ChargingState::Full, std::nullopt}},
      {80, 3, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.state));
    connected();
    // Level and state answer the two battery queries, 0x12 0x00 and 0x12 0x01.
    answer(0x12, 0x00, {k.level});
    answer(0x12, 0x01, {k.state});
    auto status = start(get_battery_status_body(client, {}));
    // Level 102 with state 2 resolves as Full with no level.
    if (k.expected) {
      ASSERT_TRUE(status->done());
      ASSERT_TRUE(status->result->ok()) << status->result->error().message;
      EXPECT_EQ(status->result->value(), *k.expected);
      EXPECT_EQ(battery_status_events(), 1u);
    } else {
      EXPECT_FALSE(status->done());
      // The reply time limit is 5000 ms of the manual clock; advancing exactly that far lets the
      // timeout fire.
      advance_ms(5000);
      ASSERT_TRUE(status->done());
      ASSERT_FALSE(status->result->ok());
      EXPECT_EQ(status->result->error().code, "ERR_RING_TIMEOUT");
      EXPECT_EQ(status->result->error().message, "timed out waiting for battery response (5000ms)");
      EXPECT_EQ(battery_status_events(), 0u);
    }
    // The handshake first, then both battery queries in order, whether or not the body resolves.
    EXPECT_EQ(written_heads(), "a001 1200 1201");
    links.clear();
    client.reset();
    core.reset();
    settle();
  }
}

TEST_F(DeviceMethodsTest, RepliesOfAnotherTypeCompleteNothing) {
  connected();
  // A hardware version answers the firmware query; a type-0 battery answers the type-1 query.
  link()->set_auto_responder([](std::span<const std::uint8_t> w) -> std::vector<FakeTransport::Frame> {
    if (w.size() >= 4 && w[2] == 0x11) return {test::version_reply(w[1], 0x01, "HW")};
    if (w.size() >= 4 && w[2] == 0xA0) return {test::app_ack_reply(w[1])};
    if (w.size() >= 4 && w[2] == 0x12) return {test::battery_reply(w[1], 50)};
    return {};
  });
  // Neither body can complete: after 5000 ms both time out, and no battery event is raised.
  auto version = start(get_version_body(client, {}));
  auto battery = start(get_battery_status_body(client, {}));
  EXPECT_FALSE(version->done());
  EXPECT_FALSE(battery->done());
  advance_ms(5000);
  ASSERT_TRUE(version->done() && battery->done());
  EXPECT_EQ(version->result->error().code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(version->result->error().message, "timed out waiting for version response (5000ms)");
  EXPECT_EQ(battery->result->error().message, "timed out waiting for battery response (5000ms)");
  EXPECT_EQ(battery_status_events(), 0u);
}

// ---- initializeGestureRecording and the APP_CONNECT exchanges -------------------------------------

TEST_F(DeviceMethodsTest, GestureRecordingOwnsTheAppConnectExchangeAndMarksTheLink) {
  connected();
  answer(0xF2, 0x46, {'S', 'N', '1'});
  // The gesture body's APP_CONNECT stays unanswered, so the tests can see what waits behind it.
  hold_app_connect = true;
  auto gesture = start(initialize_gesture_recording_body(client, {std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_FALSE(gesture->done());
  ASSERT_EQ(written_heads(), "7103 8501 a001");
  const Frame hid = unsequenced(written()[1]);
  // With no arguments given, the HID frame carries touch 4, gesture 0 and system 0 in bytes 3-5
  // after unsequenced.
  EXPECT_EQ(hex(Frame(hid.begin() + 3, hid.begin() + 6)), "040000");  // touch 4, gesture 0, system 0
  // The sequence number the injected reply must carry to complete the gesture's APP_CONNECT.
  const std::uint8_t gesture_seq = written()[2][1];

  // Neither a regular handshake nor another system-control command runs meanwhile.
  auto sn = start(get_sn_body(client, {}));
  // getSn and appConnectDevice are queued behind the open exchange; the check below shows neither
  // writes anything yet.
  auto bind = start(app_connect_device_body(client, {1, std::nullopt}));
  EXPECT_EQ(written_heads(), "7103 8501 a001");

  // hold_app_connect drops the automatic reply, so the device information frame is injected with
  // the gesture's sequence number.
  link()->inject_notification(system_control_frame(gesture_seq, 0xA0, 0x01));
  settle();
  ASSERT_TRUE(gesture->done());
  ASSERT_TRUE(gesture->result->ok()) << gesture->result->error().message;
  // Battery 57 comes from byte 24 of the injected frame.
  EXPECT_EQ(gesture->result->value()["battery"], 57);
  // The link counts as handshaken: getSn sends no APP_CONNECT of its own.
  ASSERT_TRUE(sn->done());
  EXPECT_EQ(sn->result->value(), "SN1");
  ASSERT_FALSE(bind->done());
  // After the gesture's three frames come the bind's a001 and getSn's f246, in either order.
  EXPECT_EQ(written().size(), 5u);
  EXPECT_EQ(tail_heads(3), (std::multiset<std::string>{"a001", "f246"}));
  // hold_app_connect is still set, so the bind's APP_CONNECT is also answered by hand, found by
  // its sequence number.
  link()->inject_notification(system_control_frame(last_with(0xA0)[1], 0xA0, 0x01));
  settle();
  ASSERT_TRUE(bind->done());
  EXPECT_TRUE(bind->result->ok());
}

TEST_F(DeviceMethodsTest, GestureRecordingSendsAppConnectOnAHandshakenLinkAndWaitsForAHandshake) {
  connected();
  device_info_for_app_connect = true;
  // device_info_for_app_connect is set, so the regular handshake's APP_CONNECT is answered with
  // the device information frame.
  ASSERT_TRUE(run(format_fs_body(client, {})));  // the regular handshake, then 0x36 0x13
  EXPECT_EQ(written_heads(), "a001 3613");
  auto again = run(initialize_gesture_recording_body(client, {1.0, 2.0, 3.0}));
  ASSERT_TRUE(again) << again.error().message;
  // On an already handshaken link, the gesture body still writes its own full 7103, 8501, a001
  // sequence.
  EXPECT_EQ(written_heads(), "a001 3613 7103 8501 a001");

  // On a fresh link, a regular handshake in flight keeps the gesture exchange waiting.
  links.clear();
  client.reset();
  core.reset();
  settle();
  connected();
  hold_app_connect = true;
  auto sn = start(get_sn_body(client, {}));
  EXPECT_EQ(written_heads(), "a001");
  const std::uint8_t handshake_seq = written()[0][1];
  auto gesture = start(initialize_gesture_recording_body(client, {std::nullopt, std::nullopt, std::nullopt}));
  // The gesture body writes 7103 and 8501 but holds its a001 while getSn's handshake is open.
  EXPECT_EQ(written_heads(), "a001 7103 8501");
  link()->inject_notification(test::app_ack_reply(handshake_seq));
  settle();
  // Acknowledging the handshake releases both the gesture's a001 and getSn's f246.
  EXPECT_EQ(written().size(), 5u);
  EXPECT_EQ(tail_heads(3), (std::multiset<std::string>{"a001", "f246"}));
  link()->inject_notification(system_control_frame(last_with(0xA0)[1], 0xA0, 0x01));
  settle();
  ASSERT_TRUE(gesture->done());
  EXPECT_TRUE(gesture->result->ok());
  EXPECT_FALSE(sn->done());  // its reply was never scripted
}

TEST(DeviceArgs, JavaScriptIntegerConversions) {
  // to_int32 truncates toward zero and wraps modulo 2^32 into the signed range (4294967295 gives
  // -1, 2147483648 gives -2147483648); NaN and infinities give 0.
  const std::pair<double, std::int64_t> int32_rows[] = {
      {0.0, 0}, {-0.0, 0}, {kNaN, 0}, {INFINITY, 0}, {-INFINITY, 0}, {3.9, 3}, {-0.5, 0}, {-1.9, -1},
      {4294967295.0, -1}, {4294967297.0, 1}, {2147483648.0, -2147483648LL}, {-2147483649.0, 2147483647}, {256.7, 256},
  };
  for (auto [in, out] : int32_rows) EXPECT_EQ(device_args::to_int32(in), out) << in;
  // to_i64_saturating truncates toward zero and clamps to the int64 range instead of wrapping; NaN
  // gives 0.
  const std::pair<double, std::int64_t> i64_rows[] = {
      {kNaN, 0}, {2.9, 2}, {-2.9, -2}, {4294967296.0, 4294967296LL}, {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()}, {INFINITY, std::numeric_limits<std::int64_t>::max()},
  };
  for (auto [in, out] : i64_rows) EXPECT_EQ(device_args::to_i64_saturating(in), out) << in;
}

}  // namespace
}  // namespace ring
