// GestureRecordingSession for JavaScript: the host feeds it key presses, audio arrival and
// touch-audio finish signals with their times and polls it; every answer is a short string or
// a boolean.
#include <memory>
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
  auto native = std::make_shared<NativeGestureRecordingSession>(std::move(made).value());
  RINGVOICE_TRY(wrapped, wrap_and_report(env, args->this_value, std::move(native)));
  return args->this_value;
}

// A method without arguments that changes the state and returns undefined.
template <void (GestureRecordingSession::*Change)()>
JsResult<napi_value> change(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  ((*native)->core.*Change)();
  return lift(napi::make_undefined(env));
}

JsResult<napi_value> on_key(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<2>(env, info));
  RINGVOICE_TRY(key_code, napi::to_i64(env, args->args[0]));
  RINGVOICE_TRY(now, to_f64(env, args->args[1]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_string(env, voice::result_name((*native)->core.on_key(*key_code, *now))));
}

// A method that takes the time and answers the name of the session's result (onAudio, poll).
template <auto Step>
JsResult<napi_value> timed_step(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->args[0]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_string(env, voice::result_name(((*native)->core.*Step)(*now))));
}

JsResult<napi_value> on_touch_audio_finish(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->args[0]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_bool(env, (*native)->core.on_touch_audio_finish(*now)));
}

JsResult<napi_value> is_armed(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_bool(env, (*native)->core.armed()));
}

JsResult<napi_value> is_recording(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return lift(napi::make_bool(env, (*native)->core.recording()));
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
     napi::getter("isArmed", callback<&is_armed>),
     napi::getter("isRecording", callback<&is_recording>),
     napi::getter("lastAudioAt", callback<&last_audio_at>),
     {"onAudio", callback<&timed_step<&GestureRecordingSession::on_audio>>},
     {"onKey", callback<&on_key>},
     {"onTouchAudioFinish", callback<&on_touch_audio_finish>},
     {"poll", callback<&timed_step<&GestureRecordingSession::poll>>},
     {"resetRecording", callback<&change<&GestureRecordingSession::reset_recording>>}});

}  // namespace
}  // namespace ring::voice_js
