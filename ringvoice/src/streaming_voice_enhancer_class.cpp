// StreamingVoiceEnhancer for JavaScript: push chunks of interleaved 16-bit PCM, receive the
// cleaned audio as it becomes available, flush once for the tail and the final statistics.
#include <memory>
#include <string_view>

#include "napi/classes.h"
#include "ring-core/src/voice/streaming_voice_enhancer.h"
#include "ringvoice/src/binding.h"

namespace ring::voice_js {
namespace {

using voice::StreamingVoiceEnhancer;
using voice::StreamingVoiceEnhancerError;
using voice::StreamingVoiceEnhancerOptions;
using voice::StreamingVoiceEnhancerStats;

struct NativeStreamingVoiceEnhancer {
  static constexpr std::string_view kNativeName = "NativeStreamingVoiceEnhancer";
  explicit NativeStreamingVoiceEnhancer(StreamingVoiceEnhancer e) : core(std::move(e)) {}
  StreamingVoiceEnhancer core;
};

constexpr std::string_view kOptionsRecord = "JsStreamingVoiceEnhancerOptions";

JsError enhancer_error(const StreamingVoiceEnhancerError& error) {
  return JsError(std::string(StreamingVoiceEnhancerError::kErrorCode), error.message());
}

#define READ_OPTION(field, convert) \
  RINGVOICE_TRY(field, read_field(env, object, kOptionsRecord, #field, convert)); \
  options.field = *field

JsResult<StreamingVoiceEnhancerOptions> read_options(napi_env env, napi_value value) {
  StreamingVoiceEnhancerOptions options;
  RINGVOICE_TRY(present, options_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  READ_OPTION(warmupMs, &to_f64);
  READ_OPTION(fftSize, &to_u32);
  READ_OPTION(highpassHz, &to_f64);
  READ_OPTION(lowpassHz, &to_f64);
  READ_OPTION(overSubtract, &to_f64);
  READ_OPTION(gainFloor, &to_f64);
  READ_OPTION(targetRms, &to_f64);
  READ_OPTION(maxGain, &to_f64);
  READ_OPTION(peakCeiling, &to_f64);
  READ_OPTION(limiterLookaheadMs, &to_f64);
  return options;
}

#undef READ_OPTION

// The counts are 64-bit in the core; JavaScript sees their low 32 bits.
std::uint32_t low32(std::uint64_t count) { return static_cast<std::uint32_t>(count); }

JsResult<napi_value> stats_object(napi_env env, const StreamingVoiceEnhancerStats& stats) {
  RINGVOICE_TRY(input, make_u32(env, low32(stats.inputSamples)));
  RINGVOICE_TRY(output, make_u32(env, low32(stats.outputSamples)));
  RINGVOICE_TRY(repaired, make_u32(env, low32(stats.repairedClippedSamples)));
  RINGVOICE_TRY(warmup, make_f64(env, stats.warmupMs));
  RINGVOICE_TRY(gain, make_f64(env, stats.gainDb));
  RINGVOICE_TRY(limiter, make_f64(env, stats.limiterDb));
  RINGVOICE_TRY(object, napi::create_js_object(env, {napi::value_property("inputSamples", *input),
                                                     napi::value_property("outputSamples", *output),
                                                     napi::value_property("repairedClippedSamples", *repaired),
                                                     napi::value_property("warmupMs", *warmup),
                                                     napi::value_property("gainDb", *gain),
                                                     napi::value_property("limiterDb", *limiter)}));
  if (stats.noiseFloorDb) {
    RINGVOICE_TRY(floor, make_f64(env, *stats.noiseFloorDb));
    RINGVOICE_TRY(set, napi::set_property(env, *object, "noiseFloorDb", *floor));
  }
  return *object;
}

JsResult<std::shared_ptr<NativeStreamingVoiceEnhancer>> unwrap(napi_env env, napi_value self) {
  RINGVOICE_TRY(native, napi::unwrap_native_this<NativeStreamingVoiceEnhancer>(env, self));
  return std::move(native).value();
}

JsResult<napi_value> construct(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<3>(env, info));
  RINGVOICE_TRY(sample_rate, to_f64(env, args->at[0]));
  RINGVOICE_TRY(channels, to_u32(env, args->at[1]));
  RINGVOICE_TRY(options, read_options(env, args->at[2]));
  auto made = StreamingVoiceEnhancer::create(*sample_rate, *channels, *options);
  if (!made) return Err{enhancer_error(made.error())};
  auto native = std::make_shared<NativeStreamingVoiceEnhancer>(std::move(made).value());
  RINGVOICE_TRY(wrapped, napi::wrap_native(env, args->self, std::move(native)));
  return args->self;
}

JsResult<napi_value> push(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(pcm, read_int16_array(env, args->at[0]));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  auto out = (*native)->core.push(pcm->samples);
  if (!out) return Err{enhancer_error(out.error())};
  return make_int16_array(env, std::move(out).value());
}

JsResult<napi_value> flush(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  auto flushed = (*native)->core.flush();
  if (!flushed) return Err{enhancer_error(flushed.error())};
  RINGVOICE_TRY(pcm, make_int16_array(env, std::move(flushed->pcm)));
  RINGVOICE_TRY(stats, stats_object(env, flushed->stats));
  return lift(
      napi::create_js_object(env, {napi::value_property("pcm", *pcm), napi::value_property("stats", *stats)}));
}

JsResult<napi_value> stats(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->self));
  return stats_object(env, (*native)->core.stats());
}

const ClassRegistration kStreamingVoiceEnhancerClass("StreamingVoiceEnhancer", &callback<&construct>,
                                                     {method("flush", &callback<&flush>),
                                                      method("push", &callback<&push>),
                                                      getter("stats", &callback<&stats>)});

}  // namespace
}  // namespace ring::voice_js
