// GestureRecordingSession for JavaScript: the host feeds it key presses, audio arrival and
// touch-audio finish signals with their times and polls it; every answer is a short string or
// a boolean.
#include <string_view>

#include "ring-core/src/voice/gesture_session.h"
#include "ringvoice/src/binding.h"

namespace ring::voice_js {
namespace {

using voice::GestureRecordingSession;
using voice::GestureRecordingSessionError;

using NativeGestureRecordingSession = Native<GestureRecordingSession, "NativeGestureRecordingSession">;

constexpr std::string_view kOptionsRecord = "JsGestureRecordingSessionOptions";

// Every field is converted first, in this order; the mode name is checked afterwards.
struct RawOptions {
  std::optional<std::string> mode;
  voice::GestureRecordingSessionOptions options;
};

JsResult<RawOptions> read_options(napi_env env, napi_value value) {
  RawOptions raw;
  RINGVOICE_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return raw;
  napi_value object = **present;
  RINGVOICE_READ_OPTION(raw, mode, &to_utf8);
  RINGVOICE_READ_OPTION(raw.options, startKeyCode, &napi::to_i64);
  RINGVOICE_READ_OPTION(raw.options, startTimeoutMs, &to_f64);
  RINGVOICE_READ_OPTION(raw.options, doubleTapDedupMs, &to_f64);
  RINGVOICE_READ_OPTION(raw.options, finishTailMs, &to_f64);
  RINGVOICE_READ_OPTION(raw.options, idleTimeoutMs, &to_f64);
  return raw;
}

auto unwrap(napi_env env, napi_value self) { return napi::unwrap_native_this<NativeGestureRecordingSession>(env, self); }

JsResult<napi_value> construct(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(raw, read_options(env, args->args[0]));
  if (raw->mode) {
    auto mode = voice::parse_gesture_mode(*raw->mode);
    if (!mode) return Err{JsError("GenericFailure", "unknown gesture recording mode: " + *raw->mode)};
    raw->options.mode = *mode;
  }
  auto made = GestureRecordingSession::create(raw->options);
  if (!made) {
    return Err{JsError(std::string(GestureRecordingSessionError::kErrorCode), made.error().message())};
  }
  return wrap_new_native<NativeGestureRecordingSession>(env, args->this_value, std::move(made).value());
}

// A method without arguments that changes the state and returns undefined.
template <void (GestureRecordingSession::*Change)()>
JsResult<napi_value> change(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  ((*native)->core.*Change)();
  return lift(napi::make_undefined(env));
}

// The session's answers: a result as its name, a yes or no as a boolean.
napi::NapiResult<napi_value> answer(napi_env env, bool yes) { return napi::make_bool(env, yes); }
template <class R>
napi::NapiResult<napi_value> answer(napi_env env, R result) {
  return napi::make_string(env, voice::result_name(result));
}

JsResult<napi_value> on_key(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<2>(env, info));
  RINGVOICE_TRY(key_code, napi::to_i64(env, args->args[0]));
  RINGVOICE_TRY(now, to_f64(env, args->args[1]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(answer(env, (*native)->core.on_key(*key_code, *now)));
}

// A method that takes the time and answers (onAudio, onTouchAudioFinish, poll).
template <auto Step>
JsResult<napi_value> timed_step(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->args[0]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(answer(env, ((*native)->core.*Step)(*now)));
}

// A getter of one of the session's flags (isArmed, isRecording).
template <bool (GestureRecordingSession::*Flag)() const>
JsResult<napi_value> flag(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_bool(env, ((*native)->core.*Flag)()));
}

JsResult<napi_value> last_audio_at(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  auto at = (*native)->core.last_audio_at();
  if (!at) return lift(napi::make_null(env));
  return lift(napi::make_f64(env, *at));
}

const napi::ClassRegistration<NativeGestureRecordingSession> kGestureRecordingSessionClass(
    "GestureRecordingSession",
    {{"constructor", callback<&construct>, napi::kConstructor},
     {"arm", callback<&change<&GestureRecordingSession::arm>>},
     {"disarm", callback<&change<&GestureRecordingSession::disarm>>},
     napi::getter("isArmed", callback<&flag<&GestureRecordingSession::armed>>),
     napi::getter("isRecording", callback<&flag<&GestureRecordingSession::recording>>),
     napi::getter("lastAudioAt", callback<&last_audio_at>),
     {"onAudio", callback<&timed_step<&GestureRecordingSession::on_audio>>},
     {"onKey", callback<&on_key>},
     {"onTouchAudioFinish", callback<&timed_step<&GestureRecordingSession::on_touch_audio_finish>>},
     {"poll", callback<&timed_step<&GestureRecordingSession::poll>>},
     {"resetRecording", callback<&change<&GestureRecordingSession::reset_recording>>}});

}  // namespace
}  // namespace ring::voice_js
