// The firmware-update classes' native side over the fake Node-API: the controller's options, the
// back-end configuration, the two synchronous helpers, and the progress sink with its delivery
// failures.
#include "ringlink/src/native_api/ota.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "napi/tests/fixture.h"

namespace ring {
namespace {

using napi::testing::FakeValue;

class OtaBindingTest : public napi::testing::FakeNapiTest {
 protected:
  FakeValue* object(std::vector<std::pair<std::string, FakeValue*>> keys) {
    FakeValue* o = fake.object();
    for (auto& [key, value] : keys) o->properties.push_back({key, value, nullptr, napi_default});
    return o;
  }
  FakeValue* boolean(bool v) {
    FakeValue* b = fake.make(napi_boolean);
    b->boolean = v;
    return b;
  }
  std::size_t tsfn_calls() {
    return std::count(fake.calls.begin(), fake.calls.end(), std::string("napi_call_threadsafe_function"));
  }
};

// Each case is read from scratch. The native flag comes on with a top-level deviceId or
// bootloaderDeviceId, with a nordicBackend object (even an empty one), or with nativeNordic true.
// An explicit nativeNordic false wins over an empty nordicBackend. Timing fields alone leave the
// flag off. Undefined and null options read as empty rather than failing.
TEST_F(OtaBindingTest, ControllerOptionsEffectiveValuesAndNativeFlag) {
  struct Case {
    std::string what;
    FakeValue* options;
    std::optional<std::string> device_id;
    std::optional<std::uint32_t> discover_delay_ms;
    bool native;
  };
  // "top timing only" shows that discoverDelayMs 0 is kept as the value 0, not treated as absent.
  // "top over nested" shows that top-level fields override nested ones ("outer" beats "inner")
  // while nested fields fill gaps (7).
  const std::vector<Case> cases = {
      {"undefined", fake.undefined(), std::nullopt, std::nullopt, false},
      {"null", fake.null(), std::nullopt, std::nullopt, false},
      {"empty", object({}), std::nullopt, std::nullopt, false},
      {"top deviceId", object({{"deviceId", fake.string("top")}}), "top", std::nullopt, true},
      {"top bootloaderDeviceId", object({{"bootloaderDeviceId", fake.string("b")}}), std::nullopt, std::nullopt, true},
      {"top timing only", object({{"discoverDelayMs", fake.number(0)}}), std::nullopt, 0u, false},
      {"empty nordicBackend", object({{"nordicBackend", object({})}}), std::nullopt, std::nullopt, true},
      {"empty nordicBackend, flag false", object({{"nativeNordic", boolean(false)}, {"nordicBackend", object({})}}),
       std::nullopt, std::nullopt, false},
      {"flag true alone", object({{"nativeNordic", boolean(true)}}), std::nullopt, std::nullopt, true},
      {"top over nested",
       object({{"nordicBackend", object({{"deviceId", fake.string("inner")}, {"discoverDelayMs", fake.number(7)}})},
               {"deviceId", fake.string("outer")}}),
       "outer", 7u, true},
  };
  // ASSERT stops the loop at the first case that fails to read, and labels it with c.what so the
  // failing case is named.
  for (const auto& c : cases) {
    auto read = read_ring_ota_controller_options(env, n(c.options));
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message;
    EXPECT_EQ(read->options.device_id, c.device_id) << c.what;
    EXPECT_EQ(read->options.discover_delay_ms, c.discover_delay_ms) << c.what;
    EXPECT_EQ(read->native_nordic, c.native) << c.what;
  }
}

// Each nesting level appends " on Record.field" to the message, innermost record first. So a bad
// nested deviceId names NativeNordicDfuBackendOptions before the outer nordicBackend field.
TEST_F(OtaBindingTest, ControllerOptionErrorsNameTheirRecords) {
  auto top = read_ring_ota_controller_options(env, n(object({{"scanTimeoutMs", fake.string("x")}})));
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().status, napi_number_expected);
  EXPECT_TRUE(top.error().message.ends_with(" on NativeRingOtaControllerOptions.scanTimeoutMs")) << top.error().message;

  auto inner = read_ring_ota_controller_options(
      env, n(object({{"nordicBackend", object({{"deviceId", fake.number(3)}})}})));
  ASSERT_FALSE(inner.ok());
  EXPECT_TRUE(inner.error().message.ends_with(
      " on NativeNordicDfuBackendOptions.deviceId on NativeRingOtaControllerOptions.nordicBackend"))
      << inner.error().message;

  // Only the top-level options may be null; a null nordicBackend is rejected with
  // napi_object_expected.
  auto nested_null = read_ring_ota_controller_options(env, n(object({{"nordicBackend", fake.null()}})));
  ASSERT_FALSE(nested_null.ok());
  EXPECT_EQ(nested_null.error().status, napi_object_expected);
  EXPECT_TRUE(nested_null.error().message.ends_with(" on NativeRingOtaControllerOptions.nordicBackend"));

  // nativeNordic must be a real boolean: the number 1 is not coerced to true.
  auto flag = read_ring_ota_controller_options(env, n(object({{"nativeNordic", fake.number(1)}})));
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error().status, napi_boolean_expected);
}

// nordic_dfu_config copies the identifiers and widens the 32-bit timeouts to 64 bits. 4294967295
// arrives unchanged and 0 stays 0 rather than becoming absent. Unset optional fields stay empty.
// The transfer options are fixed at packet size 20, request timeout 20000, 3 retries and PRN
// interval 12, whatever the input.
TEST_F(OtaBindingTest, ConfigWidensOptionsAndFixesTransferOptions) {
  NativeNordicDfuBackendOptions o;
  o.device_id = "ring";
  o.scan_timeout_ms = 4294967295u;
  o.gatt_operation_timeout_ms = 0;
  const NordicDfuConfig c = nordic_dfu_config(o);
  EXPECT_EQ(c.deviceId, "ring");
  EXPECT_EQ(c.scanTimeoutMs, 4294967295ull);
  EXPECT_EQ(c.gattOperationTimeoutMs, 0ull);
  EXPECT_FALSE(c.discoverDelayMs.has_value());
  EXPECT_FALSE(c.bootloaderName.has_value());
  EXPECT_EQ(c.options.packetSize, 20u);
  EXPECT_EQ(c.options.requestTimeoutMs, 20000u);
  EXPECT_EQ(c.options.maxRetries, 3u);
  EXPECT_EQ(c.options.prnInterval, 12u);
}

// backend_for_scheme compares exactly: any change of case or whitespace, or any other scheme,
// gives "unsupported". "nordic" maps to "native-nordic" only when the flag is true, else to
// "placeholder". scheme_for_version instead trims whitespace and ignores case, so " NORDIC " gives
// "nordic", while text it does not recognise, including the empty string, gives "unknown".
TEST(OtaHelpersTest, BackendForSchemeIsExactAndSchemeForVersionParses) {
  EXPECT_EQ(backend_for_scheme("nordic", true), "native-nordic");
  EXPECT_EQ(backend_for_scheme("nordic", false), "placeholder");
  for (const char* s : {"NORDIC", " nordic", "nordic ", "ambiq", "phy", "", "unknown"}) {
    EXPECT_EQ(backend_for_scheme(s, true), "unsupported") << s;
    EXPECT_EQ(backend_for_scheme(s, false), "unsupported") << s;
  }
  EXPECT_EQ(scheme_for_version(" NORDIC "), "nordic");
  EXPECT_EQ(scheme_for_version("Ambiq"), "ambiq");
  EXPECT_EQ(scheme_for_version("\tphy\n"), "phy");
  EXPECT_EQ(scheme_for_version("v1.2.3"), "unknown");
  EXPECT_EQ(scheme_for_version(""), "unknown");
}

// The progress path runs ListenerSlot::set, which creates a threadsafe function with a queue limit
// of 64. The sink then queues one report, and draining delivers it. The callback receives a single
// object whose properties come in the order percent, then phase, with the values passed in.
TEST_F(OtaBindingTest, ProgressReachesTheCallbackAsPercentAndPhase) {
  FakeValue* fn = fake.function("progress");
  auto slot = std::make_shared<ListenerSlot>(std::string(kOtaProgressCallbackName));
  ASSERT_TRUE(slot->set(env, n(fn)).ok());
  EXPECT_EQ(fake.tsfns.back()->max_queue, 64u);
  auto failure = std::make_shared<OtaProgressFailure>();
  auto sink = ota_progress_sink(slot, failure);
  sink(OtaProgress{37.5, "firmware"});
  fake.drain_threadsafe_functions();
  ASSERT_EQ(fake.js_calls.size(), 1u);
  ASSERT_EQ(fake.js_calls[0].args.size(), 1u);
  FakeValue* arg = fake.js_calls[0].args[0];
  ASSERT_EQ(arg->properties.size(), 2u);
  EXPECT_EQ(arg->properties[0].name, "percent");
  EXPECT_EQ(arg->properties[1].name, "phase");
  EXPECT_EQ(arg->get("percent")->number, 37.5);
  EXPECT_EQ(arg->get("phase")->text, "firmware");
  EXPECT_EQ(failure->take().kind, OtaProgressFailure::Kind::None);

  // Without a callback, reports are dropped.
  auto none = ota_progress_sink(nullptr, failure);
  // The call count before and after shows that a sink built without a slot never reaches
  // napi_call_threadsafe_function and records no failure.
  const std::size_t before = tsfn_calls();
  none(OtaProgress{1, "connect"});
  EXPECT_EQ(tsfn_calls(), before);
  EXPECT_EQ(failure->take().kind, OtaProgressFailure::Kind::None);
}

// Every delivery failure status is crossed with a success outcome and an error outcome. Each round
// checks which failure kind is recorded, that the first failure is kept, and that a closing
// environment stops further calls. It also checks that finish_ota_update settles with the outcome
// unchanged while consuming the record.
TEST_F(OtaBindingTest, DeliveryFailuresNeverChangeTheOutcome) {
  struct Failure {
    napi_status status;
    OtaProgressFailure::Kind kind;
  };
  const std::vector<Failure> failures = {{napi_queue_full, OtaProgressFailure::Kind::QueueFull},
                                         {napi_closing, OtaProgressFailure::Kind::Closing},
                                         {napi_generic_failure, OtaProgressFailure::Kind::Other},
                                         {napi_invalid_arg, OtaProgressFailure::Kind::Other}};
  const std::vector<Result<std::string, std::string>> outcomes = {std::string("nordic"),
                                                                  Err(std::string("DFU connection interrupted"))};
  for (const auto& f : failures) {
    for (const auto& outcome : outcomes) {
      FakeValue* fn = fake.function("progress");
      auto slot = std::make_shared<ListenerSlot>(std::string(kOtaProgressCallbackName));
      ASSERT_TRUE(slot->set(env, n(fn)).ok());
      auto failure = std::make_shared<OtaProgressFailure>();
      auto sink = ota_progress_sink(slot, failure);

      // fail_once makes only the next call of that N-API function return f.status; later calls
      // succeed again unless re-armed.
      fake.fail_once["napi_call_threadsafe_function"] = f.status;
      sink(OtaProgress{5, "init-packet"});
      // A later failure never replaces the first.
      fake.fail_once["napi_call_threadsafe_function"] = napi_generic_failure;
      sink(OtaProgress{6, "firmware"});
      // Counting starts after two reports, so only the third report's call is measured.
      const std::size_t before = tsfn_calls();
      sink(OtaProgress{100, "reboot"});
      // After a closing environment the callback is never called again.
      EXPECT_EQ(tsfn_calls() - before, f.status == napi_closing ? 0u : 1u);
      EXPECT_EQ(slot->holds_function(), f.status != napi_closing);

      // A separate record checks the status-to-kind mapping directly, because the sink's own
      // record is consumed by finish_ota_update below.
      OtaProgressFailure copy;
      copy.record(f.status);
      EXPECT_EQ(copy.take().kind, f.kind);

      // A success value "nordic" comes back as is. An error string becomes code "GenericFailure"
      // with the same message. The recorded delivery failure changes neither.
      auto settled = finish_ota_update(outcome, *failure);
      if (outcome) {
        ASSERT_TRUE(settled.ok()) << settled.error().message;
        EXPECT_EQ(*settled, "nordic");
      } else {
        ASSERT_FALSE(settled.ok());
        EXPECT_EQ(settled.error().code, "GenericFailure");
        EXPECT_EQ(settled.error().message, "DFU connection interrupted");
      }
      // The record was taken and reset.
      EXPECT_EQ(failure->take().kind, OtaProgressFailure::Kind::None);
      // The slot is cleared and queued calls are drained so each round starts with no pending
      // threadsafe calls.
      slot->clear();
      fake.drain_threadsafe_functions();
    }
  }
}

// record(napi_ok) leaves nothing to take. The first non-ok status is kept with its status and
// kind, and a later napi_queue_full does not replace it. take returns the record and resets it to
// None.
TEST(OtaProgressFailureTest, KeepsTheFirstFailure) {
  OtaProgressFailure f;
  f.record(napi_ok);
  EXPECT_EQ(f.take().kind, OtaProgressFailure::Kind::None);
  f.record(napi_generic_failure);
  f.record(napi_queue_full);
  auto r = f.take();
  EXPECT_EQ(r.kind, OtaProgressFailure::Kind::Other);
  EXPECT_EQ(r.status, napi_generic_failure);
  EXPECT_EQ(f.take().kind, OtaProgressFailure::Kind::None);
}

}  // namespace
}  // namespace ring
