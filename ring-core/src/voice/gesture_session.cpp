/*
 * Tracks a key-and-audio gesture that starts and finishes a voice recording, driven by millisecond
 * timestamps the caller supplies. create fills unset options with defaults and validates them, and
 * arm and disarm gate every event. on_key records a pending start key, confirms a start key that
 * follows the audio, or sets the finish signal in toggle mode; on_audio starts or continues the
 * recording and can cancel a finish signal; on_touch_audio_finish also sets the signal. poll turns
 * the stored times into a start timeout or a finish by signal or idle time, but clears nothing
 * once recording, so only reset_recording, arm or disarm end a finished recording.
 */
#include "ring-core/src/voice/gesture_session.h"

#include <cmath>

namespace ring::voice {

// Matching is exact and case-sensitive; any other text, the empty string included, gives nullopt.
std::optional<GestureMode> parse_gesture_mode(std::string_view text) {
  if (text == "toggle") return GestureMode::Toggle;
  if (text == "press-to-start") return GestureMode::PressToStart;
  return std::nullopt;
}

GestureRecordingSessionError GestureRecordingSessionError::invalid_duration(std::string_view option) {
  return GestureRecordingSessionError(Kind::InvalidDuration, std::string(option));
}

GestureRecordingSessionError GestureRecordingSessionError::finish_tail_exceeds_idle() {
  return GestureRecordingSessionError(Kind::FinishTailExceedsIdle, {});
}

std::string GestureRecordingSessionError::message() const {
  switch (kind_) {
    case Kind::InvalidDuration: return option_ + " must be a finite non-negative number";
    case Kind::FinishTailExceedsIdle: return "finishTailMs must not exceed idleTimeoutMs";
  }
  // Reached only for a kind_ outside the enumerators, giving an empty message; the result_name
  // functions below fall back the same way.
  return {};
}

std::string_view result_name(GestureKeyResult result) {
  switch (result) {
    case GestureKeyResult::Untracked: return "untracked";
    case GestureKeyResult::Ignored: return "ignored";
    case GestureKeyResult::Duplicate: return "duplicate";
    case GestureKeyResult::Accepted: return "accepted";
  }
  return {};
}

std::string_view result_name(GestureAudioResult result) {
  switch (result) {
    case GestureAudioResult::Ignored: return "ignored";
    case GestureAudioResult::Started: return "started";
    case GestureAudioResult::Continued: return "continued";
  }
  return {};
}

std::string_view result_name(GesturePollResult result) {
  switch (result) {
    case GesturePollResult::None: return "none";
    case GesturePollResult::StartTimeout: return "startTimeout";
    case GesturePollResult::FinishedBySignal: return "finishedBySignal";
    case GesturePollResult::FinishedByIdle: return "finishedByIdle";
  }
  return {};
}

namespace {

// Finite and not below zero; -0 compares equal to 0 and passes.
bool valid_duration(double value) { return std::isfinite(value) && !(value < 0); }

// `now - since >= limit`: false whenever an operand is NaN.
bool reached(double now, double since, double limit) { return now - since >= limit; }

}  // namespace

Result<GestureRecordingSession, GestureRecordingSessionError> GestureRecordingSession::create(
    const GestureRecordingSessionOptions& options) {
  GestureRecordingSession session;
  session.mode_ = options.mode.value_or(GestureMode::Toggle);
  session.start_key_code_ = options.startKeyCode.value_or(kDefaultStartKeyCode);
  session.start_timeout_ms_ = options.startTimeoutMs.value_or(kDefaultStartTimeoutMs);
  session.double_tap_dedup_ms_ = options.doubleTapDedupMs.value_or(kDefaultDoubleTapDedupMs);
  session.finish_tail_ms_ = options.finishTailMs.value_or(kDefaultFinishTailMs);
  session.idle_timeout_ms_ = options.idleTimeoutMs.value_or(kDefaultIdleTimeoutMs);

  // Checked in this order, so the error names the first bad option; NaN and infinities fail, while
  // zero passes.
  const std::pair<std::string_view, double> durations[] = {
      {"startTimeoutMs", session.start_timeout_ms_},
      {"doubleTapDedupMs", session.double_tap_dedup_ms_},
      {"finishTailMs", session.finish_tail_ms_},
      {"idleTimeoutMs", session.idle_timeout_ms_},
  };
  for (const auto& [name, value] : durations) {
    if (!valid_duration(value)) return Err{GestureRecordingSessionError::invalid_duration(name)};
  }
  // Compared only after both values are known to be finite.
  if (session.finish_tail_ms_ > session.idle_timeout_ms_) {
    return Err{GestureRecordingSessionError::finish_tail_exceeds_idle()};
  }
  return session;
}

// armed_ and last_key_at_ are left alone, so reset_recording keeps the double-tap window running
// across a reset, while arm and disarm clear it as well.
void GestureRecordingSession::clear_recording() {
  recording_ = false;
  start_key_confirmed_ = false;
  pending_key_at_.reset();
  last_audio_at_.reset();
  finish_signal_at_.reset();
  recording_started_at_.reset();
}

void GestureRecordingSession::arm() {
  clear_recording();
  last_key_at_.reset();
  armed_ = true;
}

void GestureRecordingSession::disarm() {
  clear_recording();
  last_key_at_.reset();
  armed_ = false;
}

void GestureRecordingSession::reset_recording() { clear_recording(); }

GestureKeyResult GestureRecordingSession::on_key(std::int64_t key_code, double now_ms) {
  if (key_code != start_key_code_) return GestureKeyResult::Untracked;
  if (!armed_) return GestureKeyResult::Ignored;
  // last_key_at_ moves only on accepted keys, so with a 300 ms window, presses at 0 and 250 give
  // Accepted then Duplicate whatever the recording state.
  if (last_key_at_ && now_ms - *last_key_at_ < double_tap_dedup_ms_) return GestureKeyResult::Duplicate;
  if (!recording_) {
    // The pending key starts the start timeout in poll and is consumed by the next on_audio.
    pending_key_at_ = now_ms;
    last_key_at_ = now_ms;
    return GestureKeyResult::Accepted;
  }
  // The start key of a recording whose audio arrived just before it.
  if (!start_key_confirmed_ && recording_started_at_ && now_ms - *recording_started_at_ < double_tap_dedup_ms_) {
    // Example with a 300 ms window: audio at 1000 with no pending key starts an unconfirmed
    // recording, and a key at 1200 is taken as its start key rather than as a finish.
    start_key_confirmed_ = true;
    last_key_at_ = now_ms;
    return GestureKeyResult::Accepted;
  }
  if (mode_ == GestureMode::Toggle) {
    // A later toggle key keeps the first signal time, so repeated presses do not push the finish
    // back.
    if (!finish_signal_at_) finish_signal_at_ = now_ms;
    last_key_at_ = now_ms;
    return GestureKeyResult::Accepted;
  }
  // In press-to-start mode, keys during a recording never finish it.
  return GestureKeyResult::Duplicate;
}

GestureAudioResult GestureRecordingSession::on_audio(double now_ms) {
  if (!armed_) return GestureAudioResult::Ignored;
  GestureAudioResult result;
  if (recording_) {
    // Audio that goes on for the whole tail after a finish signal cancels the signal.
    if (finish_signal_at_ && reached(now_ms, *finish_signal_at_, finish_tail_ms_)) finish_signal_at_.reset();
    result = GestureAudioResult::Continued;
  } else {
    recording_started_at_ = now_ms;
    // A key that came before the audio confirms the start at once.
    start_key_confirmed_ = pending_key_at_.has_value();
    result = GestureAudioResult::Started;
  }
  recording_ = true;
  // Both branches drop the pending key, so poll cannot report a start timeout during a recording.
  pending_key_at_.reset();
  last_audio_at_ = now_ms;
  return result;
}

bool GestureRecordingSession::on_touch_audio_finish(double now_ms) {
  const bool active = armed_ && recording_;
  // A signal is set when none exists, or replaced when the last audio came at least the tail after
  // it, which is the case on_audio cancels; the result tells only whether a recording was active.
  if (active && (!finish_signal_at_ || (last_audio_at_ && reached(*last_audio_at_, *finish_signal_at_, finish_tail_ms_)))) {
    finish_signal_at_ = now_ms;
  }
  return active;
}

GesturePollResult GestureRecordingSession::poll(double now_ms) {
  if (!armed_) return GesturePollResult::None;
  if (!recording_) {
    // Clearing the pending key makes the timeout reported once.
    if (pending_key_at_ && reached(now_ms, *pending_key_at_, start_timeout_ms_)) {
      pending_key_at_.reset();
      return GesturePollResult::StartTimeout;
    }
    return GesturePollResult::None;
  }
  if (!last_audio_at_) return GesturePollResult::None;
  // std::fmax takes the other operand when one is NaN.
  if (finish_signal_at_ && reached(now_ms, std::fmax(*last_audio_at_, *finish_signal_at_), finish_tail_ms_)) {
    return GesturePollResult::FinishedBySignal;
  }
  // Without a finishing signal, the recording ends idleTimeoutMs after the last audio.
  if (reached(now_ms, *last_audio_at_, idle_timeout_ms_)) return GesturePollResult::FinishedByIdle;
  return GesturePollResult::None;
}

}  // namespace ring::voice
