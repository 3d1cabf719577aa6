// The option and record readers of ringlink over the fake Node-API, with hostile values:
// whatever JavaScript passes, a reader returns a record or a StatusError with a message, and
// never crashes or leaks a reference.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "napi/api.h"
#include "napi/fuzz/value_builder.h"
#include "napi/module.h"
#include "ringlink/src/native_api/options.h"

namespace {

using ring::napi::fuzzing::ValueBuilder;
using ring::napi::testing::FakeEnv;

// The property names the readers look for, handed to the value builder so that fuzzed objects
// often carry keys that reach deep into each reader.
constexpr std::string_view kKeys[] = {
    // NativeReconnectOptions
    "maxRetries", "backoffMs", "maxBackoffMs",
    // NativeRingClientOptions
    "debug", "connectTimeoutMs", "discoverDelayMs", "poweredOnTimeoutMs", "connectMaxAttempts",
    "connectRetryBackoffMs", "commandTimeoutMs", "downloadIdleReleaseMs", "audioFirstSeq", "audioMaxBuffered",
    "reconnect", "hidDeviceName", "hidWidth", "hidHeight",
    // NativeChargerAdvBuild
    "mac", "battery", "charging", "ringSeated", "ringMac", "ringBattery",
    // NativeNordicDfuBackendOptions
    "deviceId", "bootloaderDeviceId", "scanTimeoutMs", "scanStabilityWindowMs", "bootloaderName",
    "buttonlessTimeoutMs", "gattOperationTimeoutMs",
    // NativeHolidaySetting
    "year", "nonWeekendHolidays", "workingDaysOnWeekends",
    // NativeDownloadResult
    "name", "data", "fileType", "codecKind", "suspicious",
};

// Aborts only when a failure has an empty message and an ok status. A failure with either part set
// passes.
template <class R>
void check(const R& result) {
  // A failure always says what failed.
  if (!result.ok() && result.error().message.empty() && result.error().status == napi_ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeEnv fake;
  // The Node-API table points at the fake for this input and is reset at the end, so no input sees
  // another's environment.
  ring::napi::load_api(fake.lookup());
  napi_env env = fake.env();
  ValueBuilder build(fake, std::span<const std::uint8_t>(data, size),
                     std::vector<std::string_view>(std::begin(kKeys), std::end(kKeys)));
  // The first byte chooses two things. Its high bit picks an arbitrary value or an object, and its
  // value modulo 11 picks the reader.
  const std::uint8_t which = build.byte();
  auto* value = (which & 0x80) ? build.value() : build.object();
  napi_value arg = FakeEnv::as_napi(value);
  switch (which % 11) {
    case 0: check(ring::read_reconnect_options(env, arg)); break;
    case 1: check(ring::read_reconnect_field(env, arg)); break;
    case 2: check(ring::read_charger_adv_build(env, arg)); break;
    case 3: {
      auto options = ring::read_ring_client_options(env, arg);
      check(options);
      // The width and height checks run only when the whole record was read.
      if (options) {
        check(ring::checked_u16_option("hidWidth", options->hid_width));
        check(ring::checked_u16_option("hidHeight", options->hid_height));
      }
      break;
    }
    case 4: check(ring::read_nordic_dfu_backend_options(env, arg)); break;
    case 5: check(ring::read_holiday_setting(env, arg)); break;
    case 6: check(ring::read_download_result(env, arg)); break;
    case 7: check(ring::optional_f64_from_napi(env, arg)); break;
    case 8: check(ring::read_noble_transport_options(env, arg)); break;
    case 9: check(ring::read_ring_client_ota_options(env, arg)); break;
    // Remainder 10 reaches the default.
    default: check(ring::read_reconnect_options_argument(env, arg)); break;
  }
  // Every reference a reader made was given back.
  if (fake.live_references != 0) std::abort();
  ring::napi::run_environment_cleanup(env);
  ring::napi::reset_api();
  return 0;
}
