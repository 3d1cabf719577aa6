// RingClient's health, exercise, sensor and collection bodies over FakeTransport on a manual
// clock: the frames they write (argument defaults, ToInt32, field checks), the replies they
// accept and shape, and the command gates they pass.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/tests/client_fixture.h"
#include "ringlink/src/native_api/client/health_methods.h"

namespace ring {
namespace {

using namespace health;  // NOLINT
using test::FakeTransport;
using Frame = std::vector<std::uint8_t>;

using test::kRingId;
using test::kNaN;
// Used where ToInt32 must give 0 for an infinite input, both directly and through setJmCollection.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The client's command timeout. Tests advance the manual clock by exactly this much to expire a
// waiting command, and the timeout messages end in "(1000ms)".
constexpr std::uint32_t kCommandTimeoutMs = 1000;

// What the ring answers, by command and sub-command (nothing for an empty result).
using Answer = std::function<std::optional<Frame>(std::uint8_t cmd, std::uint8_t sub)>;

// Connects one client to one fake link. Every frame the client writes is handed to `answer`, keyed
// by byte 2 (command) and byte 3 (sub-command), and any frame returned is fed back as the ring's
// reply.
class HealthMethodsTest : public test::ClientBodyTest {
 protected:
  // Builds the client with the short timeout and the answering platform, then runs the connect
  // body. Connect must already be finished and ok once `start` returns, and exactly one fake link
  // must exist, or the test stops here.
  void SetUp() override {
    FakeNapiTest::SetUp();
    NativeRingClientOptions options;
    options.command_timeout_ms = kCommandTimeoutMs;
    client = std::make_shared<NativeRingClientApi>(options, nullptr, platform());
    auto connected = start(connect_body(client, std::tuple<std::string>(kRingId)));
    ASSERT_TRUE(connected->done() && connected->result->ok());
    ASSERT_EQ(links.size(), 1u);
    link = links[0];
  }
  void TearDown() override {
    link = nullptr;  // goes with its core
    // The client is released before the base fixture's own teardown runs.
    client.reset();
    ClientBodyTest::TearDown();
  }

  // A written frame shorter than 3 bytes, or any write while `answer` is empty, gets no reply. A
  // 3-byte frame is looked up with sub-command 0. A nullopt answer also stays silent, which leaves
  // the awaiting command to run into its timeout.
  ClientPlatform platform() {
    return fake_link_platform([this](std::span<const std::uint8_t> w) -> std::vector<FakeTransport::Frame> {
      if (w.size() < 3 || !answer) return {};
      std::optional<Frame> reply = answer(w[2], w.size() > 3 ? w[3] : 0);
      if (!reply) return {};
      (*reply)[1] = w[1];  // echo the sequence number
      // At most one reply frame per write.
      return {*reply};
    });
  }

  // Runs a body to its end and gives its value.
  template <class T>
  T value_of(asio::awaitable<MethodResult<T>> body) {
    // Expects the body to have finished without any clock advance. An unfinished or failed body
    // records a test failure and yields a default T so the calling case can go on.
    auto task = start(std::move(body));
    EXPECT_TRUE(task->done());
    if (!task->done()) return T{};
    EXPECT_TRUE(task->result->ok()) << task->result->error().message;
    return task->result->ok() ? task->result->value() : T{};
  }
  template <class T>
  CodedError error_of(asio::awaitable<MethodResult<T>> body) {
    auto task = start(std::move(body));
    EXPECT_TRUE(task->done());
    // When the body did not fail, an empty error is returned so the caller's code and message
    // comparisons fail visibly.
    if (!task->done() || task->result->ok()) return CodedError{"", ""};
    return std::move(task->result->error());
  }

  // All frames written to the link so far, in order; tests compare its size before and after a
  // call.
  std::vector<Frame> written() { return link->written(); }
  // Delivers an unsolicited frame and settles, so any task waiting on it has reacted before the
  // next assertion.
  void inject(Frame frame) {
    link->inject_notification(std::move(frame));
    settle();
  }

  FakeTransport* link = nullptr;  // owned by the core
  // Reassigned within tests; the platform consults whatever is stored at the moment of each write.
  Answer answer;
  std::shared_ptr<NativeRingClientApi> client;
};

// Plausible answers to every awaited command of the family.
std::optional<Frame> ring_answer(std::uint8_t cmd, std::uint8_t sub) {
  // Worked values the reply tests rely on: heart rate 72 sits at byte 5, SpO2 98 at byte 6,
  // temperature bytes 0x6E 0x0E read little-endian as 0x0E6E = 3694 (36.94), and steps 0xD2 0x04
  // as 0x04D2 = 1234. Byte 1 is overwritten with the request's sequence number.
  switch (cmd) {
    case 0x31: return Frame{0x00, 0, 0x31, 0x00, 0x03, 72};
    case 0x32: return Frame{0x00, 0, 0x32, 0x00, 0x03, 0x00, 98};
    case 0x34: return Frame{0x00, 0, 0x34, 0x00, 0x00, 0x6E, 0x0E};
    case 0x35: return Frame{0x00, 0, 0x35, 0xD2, 0x04, 0x00, 0x00};
    case 0x37:
      // These sub-commands get a status byte of 1, while 0x23 (setGomoreUser) gets 0, which that
      // command reads as success.
      if (sub == 0x00 || sub == 0x15 || sub == 0x1F || sub == 0x21) return Frame{0x00, 0, 0x37, sub, 0x01};
      if (sub == 0x23) return Frame{0x00, 0, 0x37, 0x23, 0x00};
      if (sub == 0x27) return Frame{0x00, 0, 0x37, 0x27, 7, 8, 9};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// ---- ToInt32 ----------------------------------------------------------------------------------------

TEST(JsToInt32, FollowsTheJavaScriptRule) {
  // Fractions truncate toward zero, NaN and both infinities give 0, and large magnitudes wrap
  // modulo 2^32 before being read as signed. So 4294967295 gives -1, 2147483648 gives -2147483648
  // and -2147483649 gives 2147483647, while 1e300, a multiple of 2^32, gives 0.
  const std::pair<double, std::int64_t> cases[] = {
      {0.0, 0},          {-0.0, 0},          {kNaN, 0},           {kInf, 0},         {-kInf, 0},
      {1.9, 1},          {-1.5, -1},         {5.9, 5},            {4294967296.0, 0}, {4294967295.0, -1},
      {4294967297.0, 1}, {4294967303.0, 7}, {2147483648.0, -2147483648}, {-2147483649.0, 2147483647},
      {1e300, 0},        {65536.0, 65536},
  };
  for (auto [in, out] : cases) EXPECT_EQ(js_to_int32(in), out) << in;
}

// ---- Frames ------------------------------------------------------------------------------------------

// Each call writes exactly one frame; byte 1 (the sequence number) is compared only for the two
// headless exercise frames.
TEST_F(HealthMethodsTest, FramesFollowDefaultsConversionAndFieldWidths) {
  // Every awaited command of the family gets a reply, so each case completes without a clock
  // advance.
  answer = ring_answer;
  using Run = std::function<void()>;
  // Wraps a body factory so the body is only created, and its frame written, when the case runs
  // inside the loop below.
  auto ok = [this](auto body) { return [this, body]() mutable { (void)value_of(std::move(body)()); }; };
  // An absent argument, as for JavaScript undefined, so the method's default applies.
  const OptNumber none;
  struct Case {
    const char* name;
    Run run;
    // Expected bytes: 0x00, sequence number, command, sub-command, then the fields.
    Frame frame;
    // When true, the sequence byte is compared too; the exercise frames carry a fixed 0x44 there.
    bool exact = false;
  };
  // Heart rate defaults put 30 (0x1E) at byte 4 and 0 at byte 6, and (2, 15) puts them the other
  // way round. SpO2 -1 becomes 0xFF and 2^32+7 becomes 7 through ToInt32. setUserInfo writes
  // 16-bit little-endian fields: 170 is AA 00 and -1 is FF FF. The setGomoreUser height is raised
  // to at least 100 (0x64) while 101 stays, and its fifth field is big-endian, so 300 is 01 2C.
  // startExercise defaults are 300 (2C 01) and 60 as 32-bit little-endian.
  const Case cases[] = {
      {"getHeartRate()", ok([&] { return get_heart_rate_body(client, {none, none}); }),
       {0x00, 0, 0x31, 0x00, 0x1E, 0x19, 0x00, 0x01, 0x01}},
      {"getHeartRate(2, 15)", ok([&] { return get_heart_rate_body(client, {2.0, 15.0}); }),
       {0x00, 0, 0x31, 0x00, 0x0F, 0x19, 0x02, 0x01, 0x01}},
      {"getHeartRate(undefined, NaN)", ok([&] { return get_heart_rate_body(client, {none, kNaN}); }),
       {0x00, 0, 0x31, 0x00, 0x00, 0x19, 0x00, 0x01, 0x01}},
      {"getSpo2(-1)", ok([&] { return get_spo2_body(client, {-1.0}); }), {0x00, 0, 0x32, 0x00, 0x1E, 0x19, 0xFF, 0x01}},
      {"getSpo2(2^32+7)", ok([&] { return get_spo2_body(client, {4294967303.0}); }),
       {0x00, 0, 0x32, 0x00, 0x1E, 0x19, 0x07, 0x01}},
      {"getTemperature", ok([&] { return get_temperature_body(client, {}); }), {0x00, 0, 0x34, 0x00, 0x00}},
      {"getSteps", ok([&] { return get_steps_body(client, {}); }), {0x00, 0, 0x35, 0x00}},
      {"setUserInfo(1, 2, 170, 65)", ok([&] { return set_user_info_body(client, {1.0, 2.0, 170.0, 65.0}); }),
       {0x00, 0, 0x37, 0x10, 0x01, 0x02, 0xAA, 0x00, 0x41, 0x00}},
      {"setUserInfo(0, 0, -1)", ok([&] { return set_user_info_body(client, {0.0, 0.0, -1.0, none}); }),
       {0x00, 0, 0x37, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"setGomoreUser(height 95)",
       ok([&] { return set_gomore_user_body(client, {30.0, 1.0, 95.0, 70.0, 190.0, 60.0, 45.0}); }),
       {0x00, 0, 0x37, 0x23, 0x1E, 0x01, 0x64, 0x46, 0x00, 0xBE, 0x3C, 0x2D}},
      {"setGomoreUser(height 50, max 300)",
       ok([&] { return set_gomore_user_body(client, {30.0, 1.0, 50.0, 70.0, 300.0, 60.0, 45.0}); }),
       {0x00, 0, 0x37, 0x23, 0x1E, 0x01, 0x64, 0x46, 0x01, 0x2C, 0x3C, 0x2D}},
      {"setGomoreUser(height -7)",
       ok([&] { return set_gomore_user_body(client, {30.0, 1.0, -7.0, 70.0, 190.0, 60.0, 45.0}); }),
       {0x00, 0, 0x37, 0x23, 0x1E, 0x01, 0x64, 0x46, 0x00, 0xBE, 0x3C, 0x2D}},
      {"setGomoreUser(height 101)",
       ok([&] { return set_gomore_user_body(client, {30.0, 1.0, 101.0, 70.0, 190.0, 60.0, 45.0}); }),
       {0x00, 0, 0x37, 0x23, 0x1E, 0x01, 0x65, 0x46, 0x00, 0xBE, 0x3C, 0x2D}},
      {"startExercise()", ok([&] { return start_exercise_body(client, {none, none}); }),
       {0x00, 0x44, 0x38, 0x01, 0x01, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00}, true},
      {"startExercise(-1, 0)", ok([&] { return start_exercise_body(client, {-1.0, 0.0}); }),
       {0x00, 0x44, 0x38, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, true},
      {"stopExercise", ok([&] { return stop_exercise_body(client, {}); }), {0x00, 0x44, 0x38, 0x03}, true},
      {"startSport", ok([&] { return start_sport_body(client, {}); }), {0x00, 0, 0x38, 0x01, 0x02}},
      {"stopSport", ok([&] { return stop_sport_body(client, {}); }), {0x00, 0, 0x38, 0x03}},
      {"readHistory()", ok([&] { return read_history_body(client, {none, none}); }),
       {0x00, 0, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"readHistory(2, 0x01020304)", ok([&] { return read_history_body(client, {2.0, 16909060.0}); }),
       {0x00, 0, 0x36, 0x02, 0x04, 0x03, 0x02, 0x01}},
      {"setLaohuaModel", ok([&] { return set_laohua_model_body(client, {}); }), {0x00, 0, 0xF2, 0x41}},
      {"setCollection(4294967295)", ok([&] { return set_collection_body(client, {4294967295.0}); }),
       {0x00, 0, 0x37, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"setCollection(-1)", ok([&] { return set_collection_body(client, {-1.0}); }),
       {0x00, 0, 0x37, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"setCollection(4294967296)", ok([&] { return set_collection_body(client, {4294967296.0}); }),
       {0x00, 0, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"setCollection(NaN)", ok([&] { return set_collection_body(client, {kNaN}); }),
       {0x00, 0, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"setCollection(5.9)", ok([&] { return set_collection_body(client, {5.9}); }),
       {0x00, 0, 0x37, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"setOpenPpgRawData(-1)", ok([&] { return set_open_ppg_raw_data_body(client, {-1.0}); }),
       {0x00, 0, 0x37, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"setOpenPpgAutomaticCollection(false)",
       ok([&] { return set_open_ppg_automatic_collection_body(client, {false}); }), {0x00, 0, 0x37, 0x21, 0x00}},
      {"setPpgFrequency(100)", ok([&] { return set_ppg_frequency_body(client, {100.0}); }),
       {0x00, 0, 0x37, 0x15, 0x19, 0x00, 0x19, 0x00, 0x64, 0x00}},
      {"setPpgFrequency(65535)", ok([&] { return set_ppg_frequency_body(client, {65535.0}); }),
       {0x00, 0, 0x37, 0x15, 0x19, 0x00, 0x19, 0x00, 0xFF, 0xFF}},
      {"setPpgFrequency(-1)", ok([&] { return set_ppg_frequency_body(client, {-1.0}); }),
       {0x00, 0, 0x37, 0x15, 0x19, 0x00, 0x19, 0x00, 0xFF, 0xFF}},
      {"setJmCollection(1.9, -1, 255)", ok([&] { return set_jm_collection_body(client, {1.9, -1.0, 255.0}); }),
       {0x00, 0, 0x37, 0x27, 0x01, 0xFF, 0xFF}},
      {"setJmCollection(NaN, Infinity, -0)", ok([&] { return set_jm_collection_body(client, {kNaN, kInf, -0.0}); }),
       {0x00, 0, 0x37, 0x27, 0x00, 0x00, 0x00}},
      {"setJmCollection(4294967297, 0, 0)",
       ok([&] { return set_jm_collection_body(client, {4294967297.0, 0.0, 0.0}); }),
       {0x00, 0, 0x37, 0x27, 0x01, 0x00, 0x00}},
      {"read6AxisSensorsShimi", ok([&] { return read_6axis_sensors_shimi_body(client, {}); }), {0x00, 0, 0x43, 0x00}},
      {"read3AxisSensorsShimi", ok([&] { return read_3axis_sensors_shimi_body(client, {}); }), {0x00, 0, 0x43, 0x01}},
  };
  // Cases share one client in table order, so sequence numbers advance from case to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = written().size();
    c.run();
    auto frames = written();
    // Exactly one new frame per call; the loop stops at the first case that writes none or
    // several.
    ASSERT_EQ(frames.size(), before + 1);
    Frame got = frames.back();
    Frame want = c.frame;
    // Takes the written sequence byte so only the other bytes are compared; the size check keeps a
    // too-short frame from being indexed.
    if (!c.exact && got.size() > 1) want[1] = got[1];
    EXPECT_EQ(got, want);
  }
}

// Values that pass ToInt32 but not the field width are refused with ERR_RING_INVALID_ARGUMENT, and
// no frame is written.
TEST_F(HealthMethodsTest, FieldOverflowsRejectBeforeAnythingIsWritten) {
  answer = ring_answer;
  const OptNumber none;
  struct Case {
    const char* name;
    std::function<CodedError()> run;
    const char* message;
  };
  // For 8-bit fields -1 and 255 pass while -129 and 256 fail; for 16-bit fields -1 and 65535 pass
  // while 65536 fails. With several bad values, as in setJmCollection(0, 256, 300), the first one
  // is reported.
  const Case cases[] = {
      {"getSpo2(256)", [&] { return error_of(get_spo2_body(client, {256.0})); },
       "value 256 does not fit in a 8-bit command field"},
      {"setUserInfo third 65536", [&] { return error_of(set_user_info_body(client, {1.0, 2.0, 65536.0, none})); },
       "value 65536 does not fit in a 16-bit command field"},
      {"setGomoreUser height 256",
       [&] { return error_of(set_gomore_user_body(client, {30.0, 1.0, 256.0, 70.0, 190.0, 60.0, 45.0})); },
       "value 256 does not fit in a 8-bit command field"},
      {"setPpgFrequency(65536)", [&] { return error_of(set_ppg_frequency_body(client, {65536.0})); },
       "value 65536 does not fit in a 16-bit command field"},
      {"setJmCollection(0, 256, 300)", [&] { return error_of(set_jm_collection_body(client, {0.0, 256.0, 300.0})); },
       "value 256 does not fit in a 8-bit command field"},
      {"readHistory(-129)", [&] { return error_of(read_history_body(client, {-129.0, none})); },
       "value -129 does not fit in a 8-bit command field"},
      {"readHistory(256)", [&] { return error_of(read_history_body(client, {256.0, none})); },
       "value 256 does not fit in a 8-bit command field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = written().size();
    CodedError error = c.run();
    EXPECT_EQ(error.code, "ERR_RING_INVALID_ARGUMENT");
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(written().size(), before);
  }
  // -1 is in the byte range: readHistory has no check of its own beyond it.
  (void)value_of(read_history_body(client, {-1.0, none}));
  // -1 reaches the frame as 0xFF in the first readHistory byte.
  EXPECT_EQ(written().back()[3], 0xFF);
}

// ---- Replies -------------------------------------------------------------------------------------------

TEST_F(HealthMethodsTest, SpotReadingsAndRecordsAreShapedFromTheirReplies) {
  // The reply values come from the byte positions worked out beside ring_answer.
  answer = ring_answer;
  const OptNumber none;
  EXPECT_EQ(value_of(get_heart_rate_body(client, {none, none})), 72u);
  EXPECT_EQ(value_of(get_spo2_body(client, {none})), 98u);
  EXPECT_DOUBLE_EQ(value_of(get_temperature_body(client, {})), 36.94);
  EXPECT_EQ(value_of(get_steps_body(client, {})), 1234u);

  // Read as age 30, sex 1, height 175, weight 70, maximum heart rate 00 BE = 190 (big-endian),
  // resting 60, and 0xFF as a signed -1 for maximalOxygenUptake.
  Frame user = {0x00, 0, 0x37, 0x24, 30, 1, 175, 70, 0x00, 0xBE, 60, 0xFF};
  // totalMinutes 1E 00 = 30, startTime 1 and endTime 2 as 32-bit little-endian, status 3,
  // temperature 42 0E = 3650, then temperatureTime 4.
  Frame laohua = {0x00, 0, 0xF2, 0x42, 0x1E, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x42, 0x0E, 4, 0, 0, 0};
  // Captured by reference, so each assignment below changes the reply to the next sleep request.
  std::optional<Frame> sleep;
  answer = [&](std::uint8_t cmd, std::uint8_t sub) -> std::optional<Frame> {
    if (cmd == 0x37 && sub == 0x24) return user;
    if (cmd == 0xF2 && sub == 0x42) return laohua;
    if (cmd == 0x36 && sub == 0x05) return sleep;
    return std::nullopt;
  };
  EXPECT_EQ(value_of(get_gomore_userinfo_body(client, {})).dump(),
            R"({"age":30,"height":175,"maximalOxygenUptake":-1,"maximumHeartRate":190,"normalHeartRate":60,)"
            R"("sex":1,"weight":70})");
  EXPECT_EQ(value_of(get_laohua_model_body(client, {})).dump(),
            R"({"endTime":2,"startTime":1,"status":3,"temperature":3650,"temperatureTime":4,"totalMinutes":30})");
  // The byte after the sub-command picks the kind: 0x02 means no data, 0x03 means upload finished,
  // and 0x01 means a stage pack.
  sleep = Frame{0x00, 0, 0x36, 0x05, 0x02};
  EXPECT_EQ(value_of(get_gomore_sleep_body(client, {})).dump(), R"({"kind":"noSleepData"})");
  sleep = Frame{0x00, 0, 0x36, 0x05, 0x03};
  EXPECT_EQ(value_of(get_gomore_sleep_body(client, {})).dump(), R"({"kind":"dataUploadFinish"})");
  // Here startTs 1 and endTs 2 come from 32-bit little-endian fields, then packNo and packNum of 1
  // each, a stage count of 2, and the two stage bytes 3 and 4.
  sleep = Frame{0x00, 0, 0x36, 0x05, 0x01, 1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 2, 3, 4};
  EXPECT_EQ(value_of(get_gomore_sleep_body(client, {})).dump(),
            R"({"endTs":2,"kind":"stage","packNo":1,"packNum":1,"stageNum":2,"stages":[3,4],"startTs":1})");
}

TEST_F(HealthMethodsTest, FlagsAndNumbersAtTheirBoundaries) {
  // `flag` is the status byte of every reply. A set `override_frame` replaces every reply whatever
  // the command.
  std::uint8_t flag = 0;
  std::optional<Frame> override_frame;
  answer = [&](std::uint8_t cmd, std::uint8_t sub) -> std::optional<Frame> {
    if (override_frame) return override_frame;
    // 0x37 and 0x43 replies echo the sub-command, while 0xB1 has the status right after the
    // command byte.
    if (cmd == 0x37) return Frame{0x00, 0, 0x37, sub, flag};
    if (cmd == 0xB1) return Frame{0x00, 0, 0xB1, flag};
    if (cmd == 0x43) return Frame{0x00, 0, 0x43, sub, flag};
    return std::nullopt;
  };
  struct FlagCase {
    const char* name;
    std::function<asio::awaitable<MethodResult<bool>>()> run;
    std::uint8_t flag;
    bool expected;
  };
  // Switch reads, collection acks, wifi acks and shimi acks are true only for 1, so 2 counts as
  // false. The gomore user ack is the reverse: 0 is true and 1 is false.
  const FlagCase cases[] = {
      {"collectionSwitch 1", [&] { return get_open_gyroscope_body(client, {}); }, 1, true},
      {"collectionSwitch 2", [&] { return get_open_ppg_body(client, {}); }, 2, false},
      {"collectionSwitch 0", [&] { return get_ppg_automatic_collection_body(client, {}); }, 0, false},
      {"collectionAck 0", [&] { return set_open_ppg_automatic_collection_body(client, {false}); }, 0, false},
      {"collectionAck 1", [&] { return set_collection_body(client, {1.0}); }, 1, true},
      {"gomoreUserAck 0", [&] { return set_gomore_user_body(client, {30, 1, 175, 70, 190, 60, 45}); }, 0, true},
      {"gomoreUserAck 1", [&] { return set_gomore_user_body(client, {30, 1, 175, 70, 190, 60, 45}); }, 1, false},
      {"wifiAck open 1", [&] { return get_open_wifi_body(client, {}); }, 1, true},
      {"wifiAck close 1", [&] { return get_close_wifi_body(client, {}); }, 1, true},
      {"wifiAck close 0", [&] { return get_close_wifi_body(client, {}); }, 0, false},
      {"wifiAck open 2", [&] { return get_open_wifi_body(client, {}); }, 2, false},
      {"shimiAck 1", [&] { return stop_play_shimi_body(client, {}); }, 1, true},
      {"shimiAck 0", [&] { return acceleration_shimi_body(client, {}); }, 0, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer lambda reads `flag` at reply time, so setting it before the run is enough.
    flag = c.flag;
    EXPECT_EQ(value_of(c.run()), c.expected);
  }
  // A gomoreUserAck without a status byte is positive.
  override_frame = Frame{0x00, 0, 0x37, 0x23};
  EXPECT_TRUE(value_of(set_gomore_user_body(client, {30, 1, 175, 70, 190, 60, 45})));

  // The PPG frequency is read from bytes 8-9, not 4-5.
  override_frame = Frame{0x00, 0, 0x37, 0x16, 0x11, 0x22, 0x33, 0x44, 0x34, 0x12};
  // Bytes 8-9, 34 12 read little-endian, give 0x1234, and bytes 4-7 are ignored.
  EXPECT_EQ(value_of(get_ppg_frequency_body(client, {})), 0x1234u);
  override_frame = Frame{0x00, 0, 0x37, 0x20, 0x78, 0x56, 0x34, 0x12};
  // Bytes 4-7 read little-endian as a 32-bit value.
  EXPECT_EQ(value_of(get_ppg_raw_data_body(client, {})), 0x12345678u);
  override_frame = Frame{0x00, 0, 0x37, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  // An all-ones bitmap comes back unsigned, as 4294967295.
  EXPECT_EQ(value_of(get_collection_body(client, {})), 0xFFFFFFFFu);
  override_frame = Frame{0x00, 0, 0x37, 0x28, 3, 2, 1};
  // Bytes 4, 5 and 6 map to night, morning and afternoon.
  EXPECT_EQ(value_of(get_jm_collection_body(client, {})).dump(), R"({"afternoon":1,"morning":2,"night":3})");
  override_frame = Frame{0x00, 0, 0x40, 0x08, 0xE8, 0x03, 0x32, 0x00};
  // acc E8 03 = 1000 and gyro 32 00 = 50, both 16-bit little-endian.
  EXPECT_EQ(value_of(get_sensor_frequency_body(client, {})).dump(), R"({"acc":1000,"gyro":50})");

  // Seven bytes are a sensor reply, which completes nothing.
  override_frame = Frame{0x00, 0, 0x40, 0x08, 0xE8, 0x03, 0x32};
  auto short_reply = start(get_sensor_frequency_body(client, {}));
  EXPECT_FALSE(short_reply->done());
  // Advancing by the full timeout ends the wait with a timeout that names the sensorFrequency
  // kind.
  advance_ms(kCommandTimeoutMs);
  ASSERT_TRUE(short_reply->done());
  EXPECT_EQ(short_reply->result->error().code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(short_reply->result->error().message, "timed out waiting for sensorFrequency response (1000ms)");
}

TEST_F(HealthMethodsTest, AReplyNeverSentTimesOutNamingItsKind) {
  // `answer` is empty here, so the request gets no reply at all.
  auto heart = start(get_heart_rate_body(client, {std::nullopt, std::nullopt}));
  EXPECT_FALSE(heart->done());
  advance_ms(kCommandTimeoutMs);
  ASSERT_TRUE(heart->done());
  EXPECT_EQ(heart->result->error().code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(heart->result->error().message, "timed out waiting for heartRate response (1000ms)");
}

TEST_F(HealthMethodsTest, StopExerciseKeepsItsFixedByteAfterOtherCommands) {
  answer = ring_answer;
  // Six other commands move the sequence counter before stopExercise is written.
  for (int i = 0; i < 5; ++i) (void)value_of(get_steps_body(client, {}));
  (void)value_of(start_sport_body(client, {}));
  (void)value_of(stop_exercise_body(client, {}));
  EXPECT_EQ(written().back(), (Frame{0x00, 0x44, 0x38, 0x03}));
}

// ---- Refusals ----------------------------------------------------------------------------------------------

TEST_F(HealthMethodsTest, ClosedAndDfuBusyRefuseWithoutWriting) {
  const std::size_t before = written().size();
  // While the DFU lease is held, the body refuses before checking its arguments; 256 would
  // otherwise fail the 8-bit check.
  auto lease = client->dfu->try_acquire();
  ASSERT_TRUE(lease.ok());
  CodedError dfu = error_of(set_jm_collection_body(client, {0.0, 256.0, 0.0}));
  EXPECT_EQ(dfu.code, "GenericFailure");
  EXPECT_EQ(dfu.message, "DFU in progress");
  // The lease is released first so the next refusals come from the closed flag alone, which is
  // likewise checked before the arguments.
  lease->release();
  client->closed->store(true);
  CodedError closed = error_of(get_spo2_body(client, {256.0}));
  EXPECT_EQ(closed.code, "ERR_RING_CANCELLED");
  EXPECT_EQ(closed.message, "RingClient is closed");
  closed = error_of(read_3axis_sensors_shimi_body(client, {}));
  EXPECT_EQ(closed.message, "RingClient is closed");
  // None of the three refused calls wrote a frame.
  EXPECT_EQ(written().size(), before);
}

TEST_F(HealthMethodsTest, AFrameThatFailsItsKindsConditionsCompletesNothing) {
  // Too short for a temperature reply: parsed as another kind, it leaves the command waiting.
  answer = [](std::uint8_t cmd, std::uint8_t) -> std::optional<Frame> {
    if (cmd == 0x34) return Frame{0x00, 0, 0x34, 0x00, 0x05};
    return std::nullopt;
  };
  auto temperature = start(get_temperature_body(client, {}));
  EXPECT_FALSE(temperature->done());
  // The five-byte frame is not accepted, so only the clock ends the wait, with a message naming
  // temperature.
  advance_ms(kCommandTimeoutMs);
  ASSERT_TRUE(temperature->done());
  EXPECT_EQ(temperature->result->error().message, "timed out waiting for temperature response (1000ms)");
}

// ---- Gates ----------------------------------------------------------------------------------------------------

TEST_F(HealthMethodsTest, CollectionSwitchReadersRunOneAtATimeWhileAnAckCommandOverlaps) {
  // Nothing is answered by itself: the test injects each reply.
  std::vector<std::shared_ptr<test::Task<MethodResult<bool>>>> readers = {
      start(get_open_ppg_body(client, {})),         start(get_open_gyroscope_body(client, {})),
      start(get_open_acceleration_body(client, {})), start(get_open_temperature_body(client, {})),
      start(get_ppg_automatic_collection_body(client, {})),
  };
  // Sub-commands expected from the readers, in their order of start.
  const std::uint8_t subs[] = {0x1E, 0x18, 0x1A, 0x1C, 0x22};
  // Collects 0x37 writes other than sub-command 0x00, the setCollection ack command.
  auto switch_frames = [&] {
    std::vector<Frame> out;
    for (const Frame& f : written()) {
      if (f[2] == 0x37 && f[3] != 0x00) out.push_back(f);
    }
    return out;
  };
  // Only the first reader has written its request; the other four wait their turn.
  EXPECT_EQ(switch_frames().size(), 1u);
  auto ack = start(set_collection_body(client, {3.0}));
  // The ack command is not held back by the readers still waiting.
  EXPECT_EQ(written().back()[3], 0x00);  // written while the switch reader waits
  // The reply echoes the ack's sequence byte; status 1 reads as true.
  inject({0x00, written().back()[1], 0x37, 0x00, 0x01});
  ASSERT_TRUE(ack->done());
  EXPECT_TRUE(ack->result->value());

  // Each injected reply completes the current reader, and only then does the next reader's request
  // appear. Odd i replies 1 and reads true.
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(switch_frames().size(), i + 1);
    const Frame last = switch_frames().back();
    EXPECT_EQ(last[3], subs[i]);
    EXPECT_FALSE(readers[i]->done());
    inject({0x00, last[1], 0x37, last[3], static_cast<std::uint8_t>(i % 2)});
    ASSERT_TRUE(readers[i]->done());
    EXPECT_EQ(readers[i]->result->value(), i % 2 == 1);
  }
}

TEST_F(HealthMethodsTest, OnlyAnEchoingReplyCompletesGetCollection) {
  auto bitmap = start(get_collection_body(client, {}));
  const Frame request = written().back();
  ASSERT_EQ(request[2], 0x37);
  ASSERT_EQ(request[3], 0x01);
  // A reply whose sequence byte is off by one (wrapping at 256) is ignored, and the request keeps
  // waiting.
  inject({0x00, static_cast<std::uint8_t>(request[1] + 1), 0x37, 0x01, 0x05, 0x00, 0x00, 0x00});
  EXPECT_FALSE(bitmap->done());
  inject({0x00, request[1], 0x37, 0x01, 0x0F, 0x00, 0x00, 0x00});
  ASSERT_TRUE(bitmap->done());
  // 0F 00 00 00 read little-endian gives 15.
  EXPECT_EQ(bitmap->result->value(), 15u);
}

}  // namespace
}  // namespace ring
