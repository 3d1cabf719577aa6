// The gesture recording session: turns ring key presses, audio arrival and touch-audio finish
// signals into the start and end of a voice recording.
//
// The session owns no timer and reads no clock: every time is a millisecond number that the
// caller passes in, and nothing happens between calls. Elapsed times are `now - stored` in
// 64-bit floating point; a NaN time never suppresses, times out, finishes or cancels anything.
//
//   auto made = GestureRecordingSession::create({});
//   made->arm();
//   made->on_key(2, 100);   // accepted: a key pending
//   made->on_audio(150);    // started
//   made->poll(4000);       // finishedByIdle, until reset_recording()
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ring-core/src/util/result.h"

namespace ring::voice {

enum class GestureMode : std::uint8_t {
  Toggle,        // a second start key during a recording asks it to finish
  PressToStart,  // only a touch-audio finish signal or silence ends a recording
};

// "toggle" or "press-to-start", compared exactly (case-sensitive, no trimming).
std::optional<GestureMode> parse_gesture_mode(std::string_view text);

// The caller's settings; an absent one takes its default.
struct GestureRecordingSessionOptions {
  std::optional<GestureMode> mode{};           // Toggle
  std::optional<std::int64_t> startKeyCode{};  // 2
  std::optional<double> startTimeoutMs{};      // 2500
  std::optional<double> doubleTapDedupMs{};    // 500
  std::optional<double> finishTailMs{};        // 500
  std::optional<double> idleTimeoutMs{};       // 3000
};

class GestureRecordingSessionError {
 public:
  enum class Kind : std::uint8_t { InvalidDuration, FinishTailExceedsIdle };

  // The code every option error carries in JavaScript.
  static constexpr std::string_view kErrorCode = "ERR_GESTURE_RECORDING_INVALID_OPTIONS";

  static GestureRecordingSessionError invalid_duration(std::string_view option);
  static GestureRecordingSessionError finish_tail_exceeds_idle();

  Kind kind() const { return kind_; }
  // InvalidDuration only: the offending option.
  const std::string& option_name() const { return option_; }
  std::string message() const;

 private:
  GestureRecordingSessionError(Kind kind, std::string option) : kind_(kind), option_(std::move(option)) {}
  Kind kind_;
  std::string option_;
};

enum class GestureKeyResult : std::uint8_t { Untracked, Ignored, Duplicate, Accepted };
enum class GestureAudioResult : std::uint8_t { Ignored, Started, Continued };
enum class GesturePollResult : std::uint8_t { None, StartTimeout, FinishedBySignal, FinishedByIdle };

// "untracked", "ignored", "duplicate", "accepted"
std::string_view result_name(GestureKeyResult result);
// "ignored", "started", "continued"
std::string_view result_name(GestureAudioResult result);
// "none", "startTimeout", "finishedBySignal", "finishedByIdle"
std::string_view result_name(GesturePollResult result);

class GestureRecordingSession {
 public:
  using Error = GestureRecordingSessionError;

  static constexpr std::int64_t kDefaultStartKeyCode = 2;
  static constexpr double kDefaultStartTimeoutMs = 2500;
  static constexpr double kDefaultDoubleTapDedupMs = 500;
  static constexpr double kDefaultFinishTailMs = 500;
  static constexpr double kDefaultIdleTimeoutMs = 3000;

  // Applies the defaults, then checks startTimeoutMs, doubleTapDedupMs, finishTailMs and
  // idleTimeoutMs (finite, not negative; -0 passes) in that order, then finishTailMs <=
  // idleTimeoutMs. The session starts disarmed, not recording, with every time absent.
  static Result<GestureRecordingSession, Error> create(const GestureRecordingSessionOptions& options);

  // Armed, nothing recording, every time cleared (a running recording is discarded).
  void arm();
  // As arm, but disarmed.
  void disarm();
  // Ends the current recording; `armed` and the key suppression (last key time) stay.
  void reset_recording();

  GestureKeyResult on_key(std::int64_t key_code, double now_ms);
  GestureAudioResult on_audio(double now_ms);
  // True for every call made during an armed recording.
  bool on_touch_audio_finish(double now_ms);
  // A finished recording stays reported on every poll until reset_recording, arm or disarm.
  GesturePollResult poll(double now_ms);

  bool armed() const { return armed_; }
  bool recording() const { return recording_; }
  std::optional<double> last_audio_at() const { return last_audio_at_; }
  std::optional<double> pending_key_at() const { return pending_key_at_; }
  std::optional<double> last_key_at() const { return last_key_at_; }
  std::optional<double> finish_signal_at() const { return finish_signal_at_; }
  std::optional<double> recording_started_at() const { return recording_started_at_; }
  bool start_key_confirmed() const { return start_key_confirmed_; }

  GestureMode mode() const { return mode_; }
  std::int64_t start_key_code() const { return start_key_code_; }
  double start_timeout_ms() const { return start_timeout_ms_; }
  double double_tap_dedup_ms() const { return double_tap_dedup_ms_; }
  double finish_tail_ms() const { return finish_tail_ms_; }
  double idle_timeout_ms() const { return idle_timeout_ms_; }

 private:
  GestureRecordingSession() = default;
  void clear_recording();

  std::optional<double> pending_key_at_;
  std::optional<double> last_key_at_;
  std::optional<double> last_audio_at_;
  std::optional<double> finish_signal_at_;
  std::optional<double> recording_started_at_;
  std::int64_t start_key_code_ = kDefaultStartKeyCode;
  double start_timeout_ms_ = kDefaultStartTimeoutMs;
  double double_tap_dedup_ms_ = kDefaultDoubleTapDedupMs;
  double finish_tail_ms_ = kDefaultFinishTailMs;
  double idle_timeout_ms_ = kDefaultIdleTimeoutMs;
  GestureMode mode_ = GestureMode::Toggle;
  bool armed_ = false;
  bool recording_ = false;
  bool start_key_confirmed_ = false;
};

}  // namespace ring::voice
