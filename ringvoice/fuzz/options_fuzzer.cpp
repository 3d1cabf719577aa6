// The constructors and methods of the voice classes over the fake Node-API, with hostile
// arguments: option objects of every shape, numbers at the edges, typed arrays of any length.
// Each call returns a value or throws a coded error; nothing crashes, and the native memory
// reported to the garbage collector is all given back when the objects are collected.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "napi/api.h"
#include "napi/fuzz/value_builder.h"
#include "napi/module.h"

namespace {

using ring::napi::fuzzing::ValueBuilder;
using ring::napi::testing::FakeEnv;
using ring::napi::testing::FakeValue;

constexpr std::string_view kKeys[] = {
    // JsStreamingVoiceEnhancerOptions
    "warmupMs", "fftSize", "highpassHz", "lowpassHz", "overSubtract", "gainFloor", "targetRms", "maxGain",
    "peakCeiling", "limiterLookaheadMs",
    // JsGestureRecordingSessionOptions
    "mode", "startKeyCode", "startTimeoutMs", "doubleTapDedupMs", "finishTailMs", "idleTimeoutMs",
};

// Calls a prototype member (method or getter) with fuzzed arguments.
void call_member(FakeEnv& fake, FakeValue* proto, FakeValue* self, ValueBuilder& build) {
  if (proto->properties.empty()) return;
  const auto& member = proto->properties[build.byte() % proto->properties.size()];
  FakeValue fn;
  fn.type = napi_function;
  fn.callback = member.getter ? member.getter : (member.value ? member.value->callback : member.method);
  if (!fn.callback) return;
  std::vector<FakeValue*> args;
  const int count = build.byte() % 3;
  for (int i = 0; i < count; ++i) args.push_back(build.value(1));
  fake.call(&fn, build.byte() % 16 == 0 ? build.value(1) : self, std::move(args));
  fake.pending_exception = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    FakeEnv fake;
    ring::napi::load_api(fake.lookup());
    napi_env env = fake.env();
    FakeValue* exports = fake.object();
    if (!ring::napi::register_into(env, FakeEnv::as_napi(exports), {}).ok()) std::abort();
    ValueBuilder build(fake, std::span<const std::uint8_t>(data, size),
                       std::vector<std::string_view>(std::begin(kKeys), std::end(kKeys)));
    FakeValue* cls = exports->properties[build.byte() % exports->properties.size()].value;
    std::vector<FakeValue*> args;
    const int count = build.byte() % 4;
    for (int i = 0; i < count; ++i) args.push_back(build.byte() & 1 ? build.object() : build.value());
    FakeValue* self = nullptr;
    if (build.byte() % 8 == 0) {
      // Called without `new`: refused, and the receiver is never wrapped.
      self = fake.object();
      fake.call(cls, self, std::move(args));
      if (self->wrapped != nullptr || self->tag.has_value()) std::abort();
    } else {
      self = fake.construct(cls, std::move(args));
    }
    fake.pending_exception = nullptr;
    for (int step = 0; step < 8 && !build.empty(); ++step) call_member(fake, cls->prototype, self, build);
    ring::napi::run_environment_cleanup(env);
    // The garbage collector frees everything: each object's reported memory goes back.
    fake.collect_all();
    if (fake.external_memory != 0) std::abort();
  }
  ring::napi::reset_api();
  return 0;
}
