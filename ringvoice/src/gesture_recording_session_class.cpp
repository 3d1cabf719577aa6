// GestureRecordingSession for JavaScript: the host feeds it key presses, audio arrival and
// touch-audio finish signals with their times and polls it; every answer is a short string or
// a boolean.
#include <memory>
#include <string_view>

#include "napi/classes.h"
#include "ring-core/src/voice/gesture_session.h"
#include "ringvoice/src/binding.h"

namespace ring::voice_js {
namespace {

using voice::GestureRecordingSession;
using voice::GestureRecordingSessionError;
using voice::GestureRecordingSessionOptions;

struct NativeGestureRecordingSession {
  static constexpr std::string_view kNativeName = "NativeGestureRecordingSession";
  explicit NativeGestureRecordingSession(GestureRecordingSession s) : core(std::move(s)) {}
  GestureRecordingSession core;
};

constexpr std::string_view kOptionsRecord = "JsGestureRecordingSessionOptions";

// Every field is converted first, in this order; the mode name is checked afterwards.
struct RawOptions {
  std::optional<std::string> mode;
  GestureRecordingSessionOptions options;
};

#define READ_OPTION(field, convert) \
  RINGVOICE_TRY(field, read_field(env, object, kOptionsRecord, #field, convert)); \
  raw.options.field = *field

JsResult<RawOptions> read_options(napi_env env, napi_value value) {
  RawOptions raw;
  RINGVOICE_TRY(present, options_object(env, value));
  if (!present->has_value()) return raw;
  napi_value object = **present;
  RINGVOICE_TRY(mode, read_field(env, object, kOptionsRecord, "mode", &to_utf8));
  raw.mode = std::move(*mode);
  READ_OPTION(startKeyCode, &to_i64);
  READ_OPTION(startTimeoutMs, &to_f64);
  READ_OPTION(doubleTapDedupMs, &to_f64);
  READ_OPTION(finishTailMs, &to_f64);
  READ_OPTION(idleTimeoutMs, &to_f64);
  return raw;
}

#undef READ_OPTION

JsResult<std::shared_ptr<NativeGestureRecordingSession>> unwrap(napi_env env, napi_value self) {
  RINGVOICE_TRY(native, napi::unwrap_native_this<NativeGestureRecordingSession>(env, self));
  return std::move(native).value();
}

JsResult<napi_value> construct(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(raw, read_options(env, args->at[0]));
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
  RINGVOICE_TRY(wrapped, napi::wrap_native(env, args->self, std::move(native)));
  return args->self;
}

// A method without arguments that changes the state and returns undefined.
template <void (GestureRecordingSession::*Change)()>
JsResult<napi_value> change(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  ((*native)->core.*Change)();
  return make_undefined(env);
}

JsResult<napi_value> on_key(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<2>(env, info));
  RINGVOICE_TRY(key_code, to_i64(env, args->at[0]));
  RINGVOICE_TRY(now, to_f64(env, args->at[1]));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_string(env, voice::result_name((*native)->core.on_key(*key_code, *now)));
}

JsResult<napi_value> on_audio(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->at[0]));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_string(env, voice::result_name((*native)->core.on_audio(*now)));
}

JsResult<napi_value> on_touch_audio_finish(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->at[0]));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_bool(env, (*native)->core.on_touch_audio_finish(*now));
}

JsResult<napi_value> poll(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(now, to_f64(env, args->at[0]));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_string(env, voice::result_name((*native)->core.poll(*now)));
}

JsResult<napi_value> is_armed(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_bool(env, (*native)->core.armed());
}

JsResult<napi_value> is_recording(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return make_bool(env, (*native)->core.recording());
}

JsResult<napi_value> last_audio_at(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  auto at = (*native)->core.last_audio_at();
  if (!at) return make_null(env);
  return make_f64(env, *at);
}

const ClassRegistration kGestureRecordingSessionClass(
    "GestureRecordingSession", &callback<&construct>,
    {method("arm", &callback<&change<&GestureRecordingSession::arm>>),
     method("disarm", &callback<&change<&GestureRecordingSession::disarm>>),
     getter("isArmed", &callback<&is_armed>),
     getter("isRecording", &callback<&is_recording>),
     getter("lastAudioAt", &callback<&last_audio_at>),
     method("onAudio", &callback<&on_audio>),
     method("onKey", &callback<&on_key>),
     method("onTouchAudioFinish", &callback<&on_touch_audio_finish>),
     method("poll", &callback<&poll>),
     method("resetRecording", &callback<&change<&GestureRecordingSession::reset_recording>>)});

}  // namespace
}  // namespace ring::voice_js
