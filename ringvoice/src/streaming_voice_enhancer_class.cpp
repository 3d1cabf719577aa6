// StreamingVoiceEnhancer for JavaScript: push chunks of interleaved 16-bit PCM, receive the
// cleaned audio as it becomes available, flush once for the tail and the final statistics.
#include <string_view>

#include "ring-core/src/voice/streaming_voice_enhancer.h"
#include "ringvoice/src/binding.h"

namespace ring::voice_js {
namespace {

using voice::StreamingVoiceEnhancer;
using voice::StreamingVoiceEnhancerError;
using voice::StreamingVoiceEnhancerStats;

using NativeStreamingVoiceEnhancer = Native<StreamingVoiceEnhancer, "NativeStreamingVoiceEnhancer">;

// RINGVOICE_READ_OPTION finds this name in scope and uses it as the record name in its failure
// texts.
constexpr std::string_view kOptionsRecord = "JsStreamingVoiceEnhancerOptions";

// Core failures carry the enhancer's own kErrorCode and the core's message, while failures of the
// shared layer carry a Node-API status name.
JsError enhancer_error(const StreamingVoiceEnhancerError& error) {
  return JsError(std::string(StreamingVoiceEnhancerError::kErrorCode), error.message());
}

// When optional_object finds no object, every option keeps its default. Otherwise the keys are
// read in this order, and the first failing key returns at once, so the keys after it are never
// read.
JsResult<voice::StreamingVoiceEnhancerOptions> read_options(napi_env env, napi_value value) {
  voice::StreamingVoiceEnhancerOptions options;
  RINGVOICE_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  RINGVOICE_READ_OPTION(options, warmupMs, &to_f64);
  // fftSize is the only integer option and goes through napi::to_u32; every other option is read
  // as a double.
  RINGVOICE_READ_OPTION(options, fftSize, &napi::to_u32);
  RINGVOICE_READ_OPTION(options, highpassHz, &to_f64);
  RINGVOICE_READ_OPTION(options, lowpassHz, &to_f64);
  RINGVOICE_READ_OPTION(options, overSubtract, &to_f64);
  RINGVOICE_READ_OPTION(options, gainFloor, &to_f64);
  RINGVOICE_READ_OPTION(options, targetRms, &to_f64);
  RINGVOICE_READ_OPTION(options, maxGain, &to_f64);
  RINGVOICE_READ_OPTION(options, peakCeiling, &to_f64);
  RINGVOICE_READ_OPTION(options, limiterLookaheadMs, &to_f64);
  return options;
}

// The counts are 64-bit in the core; JavaScript sees their low 32 bits.
std::uint32_t low32(std::uint64_t count) { return static_cast<std::uint32_t>(count); }

// Every value is created before the object itself, so a failure returns early and no partly filled
// object is built. Counts are cut to 32 bits: an inputSamples of 4294967301 (2^32 + 5) reaches
// JavaScript as 5.
JsResult<napi_value> stats_object(napi_env env, const StreamingVoiceEnhancerStats& stats) {
  RINGVOICE_TRY(input, napi::make_u32(env, low32(stats.inputSamples)));
  RINGVOICE_TRY(output, napi::make_u32(env, low32(stats.outputSamples)));
  RINGVOICE_TRY(repaired, napi::make_u32(env, low32(stats.repairedClippedSamples)));
  RINGVOICE_TRY(warmup, napi::make_f64(env, stats.warmupMs));
  RINGVOICE_TRY(gain, napi::make_f64(env, stats.gainDb));
  RINGVOICE_TRY(limiter, napi::make_f64(env, stats.limiterDb));
  RINGVOICE_TRY(object, napi::create_js_object(env, {napi::value_property("inputSamples", *input),
                                                     napi::value_property("outputSamples", *output),
                                                     napi::value_property("repairedClippedSamples", *repaired),
                                                     napi::value_property("warmupMs", *warmup),
                                                     napi::value_property("gainDb", *gain),
                                                     napi::value_property("limiterDb", *limiter)}));
  // noiseFloorDb is set only when the core has a value, so JavaScript sees the key missing rather
  // than null.
  if (stats.noiseFloorDb) {
    RINGVOICE_TRY(floor, napi::make_f64(env, *stats.noiseFloorDb));
    RINGVOICE_TRY(set, napi::set_property(env, *object, "noiseFloorDb", *floor));
  }
  return *object;
}

auto unwrap(napi_env env, napi_value self) { return napi::unwrap_native_this<NativeStreamingVoiceEnhancer>(env, self); }

// The sample rate, the channel count and the options are all converted before the core is created.
// A missing argument reads as undefined, so it fails the number conversions.
JsResult<napi_value> construct(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<3>(env, info));
  RINGVOICE_TRY(sample_rate, to_f64(env, args->args[0]));
  RINGVOICE_TRY(channels, napi::to_u32(env, args->args[1]));
  RINGVOICE_TRY(options, read_options(env, args->args[2]));
  RING_TRY_MAP(made, StreamingVoiceEnhancer::create(*sample_rate, *channels, *options), enhancer_error);
  return wrap_new_native<NativeStreamingVoiceEnhancer>(env, args->this_value, std::move(made).value());
}

// The samples are read before `this` is unwrapped, so a bad array is reported even on a wrong
// receiver. Memory is reported after every push, whether it succeeds or fails, because the core
// may have grown either way.
JsResult<napi_value> push(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<1>(env, info));
  RINGVOICE_TRY(pcm, read_int16_array(env, args->args[0]));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  auto out = (*native)->core.push(pcm->samples);
  (*native)->report_memory(env);
  if (!out) return Err{enhancer_error(out.error())};
  return make_int16_array(env, std::move(out).value());
}

// Answers { pcm, stats }: the tail audio as an Int16Array and the final statistics; the memory is
// reported again before any failure is returned.
JsResult<napi_value> flush(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  auto flushed = (*native)->core.flush();
  (*native)->report_memory(env);
  if (!flushed) return Err{enhancer_error(flushed.error())};
  RINGVOICE_TRY(pcm, make_int16_array(env, std::move(flushed->pcm)));
  RINGVOICE_TRY(stats, stats_object(env, flushed->stats));
  return lift(
      napi::create_js_object(env, {napi::value_property("pcm", *pcm), napi::value_property("stats", *stats)}));
}

// The stats getter reads the core's current statistics without flushing.
JsResult<napi_value> stats(napi_env env, napi_callback_info info) {
  RINGVOICE_TRY(args, fetch_args<0>(env, info));
  RINGVOICE_TRY(native, unwrap(env, args->this_value));
  return stats_object(env, (*native)->core.stats());
}

const napi::ClassRegistration<NativeStreamingVoiceEnhancer> kStreamingVoiceEnhancerClass(
    "StreamingVoiceEnhancer",
    {{"constructor", callback<&construct>, napi::kConstructor},
     {"flush", callback<&flush>},
     {"push", callback<&push>},
     napi::getter("stats", callback<&stats>)});

}  // namespace
}  // namespace ring::voice_js
