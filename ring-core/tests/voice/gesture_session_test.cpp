// The gesture recording session: option validation and the state machine, each case a script of
// calls with the answer expected from every one.
#include "ring-core/src/voice/gesture_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ring::voice {
namespace {

// NaN and infinity serve both as invalid option durations and as event times in the scripts below.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Options

TEST(GestureSessionOptions, DefaultsApplyToAbsentSettings) {
  // Empty options: every setting takes its default, and the new session is neither armed nor
  // recording and has seen no key or audio.
  auto made = GestureRecordingSession::create({});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->mode(), GestureMode::Toggle);
  EXPECT_EQ(made->start_key_code(), 2);
  EXPECT_EQ(made->start_timeout_ms(), 2500);
  EXPECT_EQ(made->double_tap_dedup_ms(), 500);
  EXPECT_EQ(made->finish_tail_ms(), 500);
  EXPECT_EQ(made->idle_timeout_ms(), 3000);
  EXPECT_FALSE(made->armed());
  EXPECT_FALSE(made->recording());
  // last_audio_at and last_key_at stay empty until an event sets them.
  EXPECT_FALSE(made->last_audio_at());
  EXPECT_FALSE(made->last_key_at());
}

TEST(GestureSessionOptions, ModeNamesAreExact) {
  EXPECT_EQ(parse_gesture_mode("toggle"), GestureMode::Toggle);
  EXPECT_EQ(parse_gesture_mode("press-to-start"), GestureMode::PressToStart);
  // Matching is exact: case, surrounding spaces, underscores and the empty string are all
  // rejected.
  for (std::string_view bad : {"Toggle", " toggle", "toggle ", "press_to_start", "", "PRESS-TO-START"}) {
    EXPECT_FALSE(parse_gesture_mode(bad)) << bad;
  }
}

struct OptionsCase {
  const char* name;
  GestureRecordingSessionOptions options;
  const char* error;  // nullptr: accepted
};

TEST(GestureSessionOptions, ValidationTable) {
  // Each duration must be finite and not negative: -0.0 passes while -1e-300 does not. Only then
  // is finishTailMs compared with idleTimeoutMs, and equal values pass. Durations are checked in
  // the order start, dedup, tail, idle and the first failure is reported, so tail 4000 with idle
  // -1 reports idle rather than the comparison.
  const OptionsCase cases[] = {
      {"finish tail equal to idle", {.finishTailMs = 3000, .idleTimeoutMs = 3000}, nullptr},
      {"negative zero start timeout", {.startTimeoutMs = -0.0}, nullptr},
      {"all zero", {.startTimeoutMs = 0, .doubleTapDedupMs = 0, .finishTailMs = 0, .idleTimeoutMs = 0}, nullptr},
      {"negative start timeout", {.startTimeoutMs = -1}, "startTimeoutMs must be a finite non-negative number"},
      {"NaN dedup", {.doubleTapDedupMs = kNotANumber}, "doubleTapDedupMs must be a finite non-negative number"},
      {"infinite tail", {.finishTailMs = kInfinity}, "finishTailMs must be a finite non-negative number"},
      {"infinite idle", {.idleTimeoutMs = kInfinity}, "idleTimeoutMs must be a finite non-negative number"},
      {"negative infinite idle", {.idleTimeoutMs = -kInfinity}, "idleTimeoutMs must be a finite non-negative number"},
      {"tiny negative", {.idleTimeoutMs = -1e-300}, "idleTimeoutMs must be a finite non-negative number"},
      {"first bad duration wins", {.startTimeoutMs = kNotANumber, .idleTimeoutMs = -5},
       "startTimeoutMs must be a finite non-negative number"},
      {"bad duration before comparison", {.finishTailMs = 4000, .idleTimeoutMs = -1},
       "idleTimeoutMs must be a finite non-negative number"},
      {"tail above idle", {.finishTailMs = 3000.5}, "finishTailMs must not exceed idleTimeoutMs"},
      {"tail above small idle", {.finishTailMs = 500, .idleTimeoutMs = 100}, "finishTailMs must not exceed idleTimeoutMs"},
  };
  // A null expected error means the options must be accepted; otherwise the exact message is
  // compared.
  for (const auto& c : cases) {
    auto made = GestureRecordingSession::create(c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(made.ok()) << c.name << ": " << made.error().message();
    } else {
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(made.error().message(), c.error) << c.name;
      // The error code is a fixed constant of the error type, the same for every rejected option.
      EXPECT_EQ(GestureRecordingSessionError::kErrorCode, "ERR_GESTURE_RECORDING_INVALID_OPTIONS");
    }
  }
}

TEST(GestureSessionOptions, InvalidDurationNamesTheOption) {
  auto made = GestureRecordingSession::create({.doubleTapDedupMs = -3});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), GestureRecordingSessionError::Kind::InvalidDuration);
  // option_name gives the field name as it is spelled in the options struct.
  EXPECT_EQ(made.error().option_name(), "doubleTapDedupMs");
}

// ---------------------------------------------------------------------------------------------
// State machine scripts

enum class Op { Key, Audio, Finish, Poll, Arm, Disarm, Reset, Recording, LastAudio };

// One call in a script: the operation, the time passed to it and the expected answer as text.
struct Step {
  Op op;
  double now = 0;
  std::string expect;  // result name, "true"/"false", a number or "null" for LastAudio, "" for none
  // Key code used by Op::Key; 2 is the default start key code.
  std::int64_t key = 2;
};

// Sends code 2 unless told otherwise, so most scripts press the start key.
Step key(double now, std::string expect, std::int64_t code = 2) { return {Op::Key, now, std::move(expect), code}; }
Step audio(double now, std::string expect) { return {Op::Audio, now, std::move(expect)}; }
Step finish(double now, bool expect) { return {Op::Finish, now, expect ? "true" : "false"}; }
Step poll(double now, std::string expect) { return {Op::Poll, now, std::move(expect)}; }
// Arm, Disarm and Reset return nothing, so their expected answer is the empty string.
Step arm() { return {Op::Arm, 0, ""}; }
Step disarm() { return {Op::Disarm, 0, ""}; }
Step reset() { return {Op::Reset, 0, ""}; }
Step recording(bool expect) { return {Op::Recording, 0, expect ? "true" : "false"}; }
Step last_audio(std::string expect) { return {Op::LastAudio, 0, std::move(expect)}; }

// Runs one step on the session and turns its answer into text, so steps of every kind compare
// against a string.
std::string run(GestureRecordingSession& s, const Step& step) {
  switch (step.op) {
    case Op::Key: return std::string(result_name(s.on_key(step.key, step.now)));
    case Op::Audio: return std::string(result_name(s.on_audio(step.now)));
    case Op::Finish: return s.on_touch_audio_finish(step.now) ? "true" : "false";
    case Op::Poll: return std::string(result_name(s.poll(step.now)));
    case Op::Arm: s.arm(); return "";
    case Op::Disarm: s.disarm(); return "";
    case Op::Reset: s.reset_recording(); return "";
    case Op::Recording: return s.recording() ? "true" : "false";
    case Op::LastAudio: {
      auto at = s.last_audio_at();
      if (!at) return "null";
      std::string text = std::to_string(*at);
      // std::to_string prints six decimals, e.g. 10.000000; trimming trailing zeros and then a
      // bare dot leaves 10, while a NaN's text has no trailing zeros and stays as printed.
      text.erase(text.find_last_not_of('0') + 1);
      if (text.back() == '.') text.pop_back();
      return text;
    }
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

struct Script {
  const char* name;
  GestureRecordingSessionOptions options;
  std::vector<Step> steps;
};

// kPress differs from the defaults only in mode, so both use tail 500, idle 3000, start timeout
// 2500 and dedup 500.
const GestureRecordingSessionOptions kToggle{};
const GestureRecordingSessionOptions kPress{.mode = GestureMode::PressToStart};

TEST(GestureSessionScript, Table) {
  // In the first toggle script the second accepted key at 3000 raises the finish signal and audio
  // continues at 3050; the finish is expected at 3550, last audio plus the 500 ms tail, and is
  // repeated on every poll until reset. In the next script audio at 3500, a full tail after the
  // signal, cancels it, so only idle ends it at 3500 + 3000 = 6500. Keys less than 500 ms after an
  // accepted key are duplicates: after 100, 599.9 is one and 600 is not. A pending key with no
  // audio times out once, at key + 2500.
  const Script scripts[] = {
      {"new session is disarmed",
       kToggle,
       {key(100, "ignored"), audio(150, "ignored"), finish(200, false), poll(10000, "none"), last_audio("null"),
        recording(false)}},
      {"other key codes are untracked in every phase",
       kToggle,
       {key(0, "untracked", 3), arm(), key(10, "untracked", 1), key(20, "accepted"), key(30, "untracked", -2),
        audio(40, "started"), key(50, "untracked", 0), key(3000, "accepted"), key(3100, "untracked", 7)}},
      {"toggle: second key sets the signal, tail ends the recording",
       kToggle,
       {arm(), key(100, "accepted"), audio(150, "started"), audio(1000, "continued"), key(3000, "accepted"),
        audio(3050, "continued"), poll(3549, "none"), poll(3550, "finishedBySignal"), poll(3551, "finishedBySignal"),
        poll(99999, "finishedBySignal"), reset(), poll(100000, "none"), recording(false), last_audio("null")}},
      {"toggle: audio for the whole tail cancels the signal",
       kToggle,
       {arm(), key(100, "accepted"), audio(150, "started"), key(3000, "accepted"), audio(3050, "continued"),
        audio(3500, "continued"), poll(3600, "none"), poll(4000, "none"), poll(6499, "none"),
        poll(6500, "finishedByIdle")}},
      {"toggle: a later key keeps the first signal time",
       kToggle,
       {arm(), key(0, "accepted"), audio(10, "started"), key(1000, "accepted"), key(1400, "duplicate"),
        key(1600, "accepted"), poll(1499, "none"), poll(1500, "finishedBySignal")}},
      {"press-to-start: key during recording is a duplicate and sets no signal",
       kPress,
       {arm(), key(100, "accepted"), audio(150, "started"), audio(2000, "continued"), key(2500, "duplicate"),
        poll(2999, "none"), audio(2600, "continued"), poll(5599, "none"), poll(5600, "finishedByIdle")}},
      {"press-to-start: touch finish and a quiet tail end it",
       kPress,
       {arm(), key(100, "accepted"), audio(150, "started"), audio(1000, "continued"), finish(1100, true),
        finish(1200, true), poll(1599, "none"), poll(1600, "finishedBySignal")}},
      {"audio before the key: key confirms, a further key sets the signal",
       kToggle,
       {arm(), audio(1000, "started"), key(1200, "accepted"), poll(1300, "none"), audio(1300, "continued"),
        key(1800, "accepted"), poll(2299, "none"), poll(2300, "finishedBySignal")}},
      {"audio before the key in press-to-start: the key confirms",
       kPress,
       {arm(), audio(1000, "started"), key(1499.9, "accepted"), key(2100, "duplicate")}},
      {"key too late after the audio start is a finish request",
       kToggle,
       {arm(), audio(1000, "started"), key(1500, "accepted"), poll(1999, "none"), poll(2000, "finishedBySignal")}},
      {"suppression window is strict",
       kToggle,
       {arm(), key(100, "accepted"), key(599.9, "duplicate"), key(600, "accepted"), key(1099, "duplicate")}},
      {"duplicate does not renew the pending time",
       kToggle,
       {arm(), key(0, "accepted"), key(400, "duplicate"), poll(2499, "none"), poll(2500, "startTimeout")}},
      {"accepted key renews the pending time",
       kToggle,
       {arm(), key(0, "accepted"), key(1000, "accepted"), poll(2500, "none"), poll(3500, "startTimeout")}},
      {"start time-out is reported once",
       kToggle,
       {arm(), key(0, "accepted"), poll(2499.9, "none"), poll(2500, "startTimeout"), poll(2501, "none"),
        poll(9000, "none"), audio(9100, "started"), key(9200, "accepted"), poll(9300, "none"),
        key(9700, "accepted"), poll(10199, "none"), poll(10200, "finishedBySignal")}},
      {"idle boundary",
       kToggle,
       {arm(), audio(1000, "started"), poll(3999, "none"), poll(4000, "finishedByIdle"), poll(4001, "finishedByIdle")}},
      {"signal rule wins over idle rule",
       kToggle,
       {arm(), key(0, "accepted"), audio(100, "started"), finish(200, true), poll(5000, "finishedBySignal")}},
      {"second touch finish during the tail keeps the first signal",
       kToggle,
       {arm(), audio(0, "started"), finish(100, true), audio(300, "continued"), finish(400, true), poll(799, "none"),
        poll(800, "finishedBySignal")}},
      {"audio a tail after the touch finish cancels it; a new finish starts a new tail",
       kPress,
       {arm(), audio(0, "started"), finish(100, true), audio(599, "continued"), poll(1098, "none"),
        poll(1099, "finishedBySignal"), audio(600, "continued"), poll(1099, "none"), finish(700, true),
        poll(1199, "none"), poll(1200, "finishedBySignal")}},
      {"touch finish renews a signal that audio lies a tail past",
       kPress,
       {arm(), audio(0, "started"), audio(1000, "continued"), finish(100, true), finish(2000, true),
        poll(2499, "none"), poll(2500, "finishedBySignal")}},
      {"touch finish outside a recording is false",
       kToggle,
       {finish(0, false), arm(), finish(10, false), key(20, "accepted"), finish(30, false), poll(40, "none")}},
      {"resetRecording keeps the key suppression",
       kToggle,
       {arm(), key(0, "accepted"), audio(10, "started"), key(1000, "accepted"), reset(), key(1300, "duplicate"),
        key(1500, "accepted"), recording(false), audio(1600, "started"), poll(1700, "none")}},
      {"resetRecording leaves a disarmed session disarmed",
       kToggle,
       {reset(), key(0, "ignored"), audio(0, "ignored")}},
      {"arm during a recording discards it and the suppression",
       kToggle,
       {arm(), key(0, "accepted"), audio(10, "started"), recording(true), last_audio("10"), arm(), recording(false),
        last_audio("null"), key(100, "accepted"), poll(2599, "none"), poll(2600, "startTimeout")}},
      {"disarm clears everything and ignores events",
       kToggle,
       {arm(), key(0, "accepted"), audio(10, "started"), disarm(), recording(false), last_audio("null"),
        audio(20, "ignored"), key(2000, "ignored"), poll(9999, "none"), arm(), key(2010, "accepted")}},
      {"NaN times suppress, time out and finish nothing",
       kToggle,
       {arm(), key(0, "accepted"), key(kNotANumber, "accepted"), poll(kNotANumber, "none"), poll(100000, "none"),
        audio(10, "started"), poll(kNotANumber, "none"), key(kNotANumber, "accepted"), poll(kNotANumber, "none"),
        poll(100000, "finishedBySignal")}},
      {"NaN audio time never finishes by idle",
       kToggle,
       {arm(), audio(kNotANumber, "started"), last_audio("nan"), poll(1e12, "none"), finish(10, true), poll(510, "finishedBySignal")}},
      {"times may go backwards",
       kToggle,
       {arm(), key(1000, "accepted"), key(0, "duplicate"), audio(500, "started"), poll(-5000, "none")}},
      {"zero durations",
       GestureRecordingSessionOptions{.startTimeoutMs = 0, .doubleTapDedupMs = 0, .finishTailMs = 0, .idleTimeoutMs = 0},
       {arm(), key(5, "accepted"), key(5, "accepted"), poll(5, "startTimeout"), audio(6, "started"),
        poll(6, "finishedByIdle")}},
      {"custom start key code",
       GestureRecordingSessionOptions{.startKeyCode = -7},
       {arm(), key(0, "untracked", 2), key(0, "accepted", -7)}},
  };
  // Each script gets a fresh session built from its own options, so no state carries over between
  // scripts.
  for (const auto& script : scripts) {
    auto made = GestureRecordingSession::create(script.options);
    ASSERT_TRUE(made.ok()) << script.name;
    // All steps of a script act on this one session in order; every expected answer depends on the
    // state the earlier steps left.
    auto& session = *made;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      // The step index in the message shows which call in the script gave the wrong answer.
      EXPECT_EQ(run(session, script.steps[i]), script.steps[i].expect) << script.name << ", step " << i;
    }
  }
}

// Audio with no pending key starts an unconfirmed recording at its own time. An accepted key at
// 100 is then held as pending, and audio at 200 starts a recording that counts as confirmed,
// clears the pending key and leaves last_key_at at 100.
TEST(GestureSessionScript, StartConfirmationFollowsThePendingKey) {
  auto made = GestureRecordingSession::create({});
  ASSERT_TRUE(made.ok());
  auto& s = *made;
  s.arm();
  s.on_audio(0);
  EXPECT_FALSE(s.start_key_confirmed());
  EXPECT_EQ(s.recording_started_at(), 0);
  // reset_recording ends the recording but leaves the session armed, so the next key is accepted
  // rather than ignored.
  s.reset_recording();
  EXPECT_EQ(s.on_key(2, 100), GestureKeyResult::Accepted);
  EXPECT_EQ(s.pending_key_at(), 100);
  EXPECT_EQ(s.on_audio(200), GestureAudioResult::Started);
  EXPECT_TRUE(s.start_key_confirmed());
  EXPECT_FALSE(s.pending_key_at());
  EXPECT_EQ(s.last_key_at(), 100);
}

}  // namespace
}  // namespace ring::voice
