// RingClient's startOta body with a scripted update on a manual clock: the outcome of every road
// (error texts, codes, and whether the DFU slot was taken and freed), the update's configuration,
// progress as otaProgress events, and the three ways an update is cut short (close, the
// environment clean-up, the body's task dropped), with the slot keeping other commands out
// meanwhile.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/dfu/ota.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/client/ota_methods.h"
#include "ringlink/tests/client_fixture.h"

namespace ring {
namespace ota_methods_test {

using napi::testing::FakeValue;
using test::FakeTransport;
using test::kRingId;
using OtaTask = test::Task<MethodResult<std::monostate>>;

constexpr const char* kBootId = "b0071d00-0000-4000-8000-00000000000a";
const std::vector<std::uint8_t> kPackage = {0x50, 0x4b, 0x03, 0x04, 1, 2, 3};

// How the scripted update ends.
enum class End { Succeed, Fail, Hang };

// What the scripted update does and what it saw.
struct Script {
  End end = End::Succeed;
  std::string failure = "DFU connection lost";
  std::vector<OtaProgress> progress;  // reported before the end
  // Seen, one entry per run.
  std::vector<std::string> selectors;
  std::vector<NordicDfuConfig> configs;
  std::vector<std::vector<std::uint8_t>> packages;
  std::vector<bool> slot_busy;
  int connections_released = 0;
  // A hanging update finishes (successfully) when this is sent true.
  async::WatchSender<bool> gate = async::watch<bool>(false).first;
};

// Stands for a connection the update holds: released when the update's frame goes.
struct HeldConnection {
  Script* script;
  ~HeldConnection() { ++script->connections_released; }
};

asio::awaitable<Result<std::string, std::string>> scripted_update(Script* script, std::shared_ptr<DfuSlot> slot,
                                                                  ClientOtaUpdate update) {
  script->selectors.push_back(update.selector);
  script->configs.push_back(update.config);
  script->packages.emplace_back(update.package.begin(), update.package.end());
  script->slot_busy.push_back(slot->is_busy());
  // The controller's refusals of the schemes it recognises but cannot flash.
  const OtaScheme scheme = parse_ota_scheme(update.selector);
  if (scheme != OtaScheme::Nordic) co_return Err(unsupported_scheme_text(scheme));
  for (const OtaProgress& p : script->progress) update.sink(p);
  HeldConnection held{script};
  if (script->end == End::Hang) {
    async::WatchReceiver<bool> gate = script->gate.subscribe();
    while (!gate.borrow()) co_await gate.async_changed(asio::use_awaitable);
  }
  if (script->end == End::Fail) co_return Err(script->failure);
  co_return std::string("nordic");
}

// Records whether the update had ended when close finished.
struct CloseSeen {
  std::optional<MethodResult<std::monostate>> result;
  bool update_done = false;
  bool slot_busy = true;
};

class OtaMethodsTest : public test::ClientBodyTest {
 protected:
  void TearDown() override {
    if (client) client->dfu->cancel_active();  // no update outlives the test
    settle();
    client.reset();
    ClientBodyTest::TearDown();
  }

  ClientPlatform platform() {
    ClientPlatform p = fake_link_platform([](std::span<const std::uint8_t> written) -> std::vector<FakeTransport::Frame> {
      if (written.size() < 3) return {};
      if (written[2] == 0xA0) return {test::app_ack_reply(written[1])};
      if (written[2] == 0x12) return {test::battery_reply(written[1], 80)};
      return {};
    });
    LinkFactory make_link = std::move(p.make_link);
    p.make_link = [this, make_link](LinkLimits limits, ScanErrorSink sink) {
      ++links_built;
      return make_link(limits, std::move(sink));
    };
    p.run_ota = [this](ClientOtaUpdate update) { return scripted_update(&script, client->dfu, std::move(update)); };
    return p;
  }

  void make_client() { client = std::make_shared<NativeRingClientApi>(NativeRingClientOptions{}, nullptr, platform()); }


  std::shared_ptr<OtaTask> start_ota(std::string selector = "nordic", std::optional<std::string> device_id = kRingId,
                                     NativeRingClientOtaOptions options = {}) {
    return start(result_only(start_ota_body(client, StartOtaArgs(std::move(selector), kPackage, std::move(device_id), options))));
  }
  // The result, the report of the slot dropped with it (as the method frame does once it queued
  // the result).
  static asio::awaitable<MethodResult<std::monostate>> result_only(asio::awaitable<StartOtaEnd> body) {
    StartOtaEnd end = co_await std::move(body);
    co_return std::move(end.result);
  }

  static asio::awaitable<void> close_and_look(OtaMethodsTest* self, std::shared_ptr<OtaTask> ota,
                                              std::shared_ptr<CloseSeen> seen) {
    MethodResult<std::monostate> closed = co_await close_body(self->client, {});
    seen->update_done = ota->done();
    seen->slot_busy = self->client->dfu->is_busy();
    seen->result.emplace(std::move(closed));
  }
  // `settled`: run until nothing moves; else only queued (a spawned task starts when next run).
  std::shared_ptr<CloseSeen> start_close(std::shared_ptr<OtaTask> ota, bool settled = true) {
    auto seen = std::make_shared<CloseSeen>();
    (void)test::start(ctx, close_and_look(this, std::move(ota), seen));
    if (settled) settle();
    return seen;
  }


  static void expect_failure(const std::shared_ptr<OtaTask>& task, std::string_view code, std::string_view message) {
    ASSERT_TRUE(task->done());
    ASSERT_FALSE(task->result->ok());
    EXPECT_EQ(task->result->error().code, code);
    EXPECT_EQ(task->result->error().message, message);
  }

  // The otaProgress calls of `fn` so far, as (percent, phase).
  std::vector<OtaProgress> progress_calls(FakeValue* fn) {
    fake.drain_threadsafe_functions();
    std::vector<OtaProgress> out;
    for (const auto& call : fake.js_calls) {
      if (call.function != fn || call.args.empty()) continue;
      FakeValue* object = call.args[0];
      FakeValue* percent = object->get("percent");
      FakeValue* phase = object->get("phase");
      out.push_back(OtaProgress{percent ? percent->number : -1, phase ? phase->text : "<none>"});
    }
    return out;
  }

  Script script;
  int links_built = 0;
  std::shared_ptr<NativeRingClientApi> client;
};

// ---- Outcomes ------------------------------------------------------------------------------------

TEST_F(OtaMethodsTest, OutcomeTable) {
  enum class Before { Nothing, Closed, SlotHeld, UpdateRunning };
  enum class During { Nothing, CancelActive };
  struct Case {
    const char* name;
    std::string selector;
    Before before;
    End end;
    During during;
    const char* code;      // nullptr: resolves
    std::string message;
    int runs;              // times the update ran
    bool taken;            // the slot was held while the update ran
  };
  const std::string unknown = unknown_selector_text(" nordic1 ");
  const Case cases[] = {
      {"closed before", "nordic", Before::Closed, End::Succeed, During::Nothing, "ERR_RING_CANCELLED",
       "RingClient is closed", 0, false},
      {"unknown selector", " nordic1 ", Before::Nothing, End::Succeed, During::Nothing, "GenericFailure", unknown, 0,
       false},
      // Refused before the slot is looked at: a held slot does not change the answer.
      {"unknown selector, slot held", " nordic1 ", Before::SlotHeld, End::Succeed, During::Nothing, "GenericFailure",
       unknown, 0, false},
      {"phy", "phy", Before::Nothing, End::Succeed, During::Nothing, "GenericFailure",
       unsupported_scheme_text(OtaScheme::Phy), 1, true},
      {"second while one runs", "nordic", Before::UpdateRunning, End::Succeed, During::Nothing, "GenericFailure",
       "DFU already in progress", 1, true},
      {"cancelled while running", "nordic", Before::Nothing, End::Hang, During::CancelActive, "ERR_RING_CANCELLED",
       "RingClient closed during DFU", 1, true},
      {"update failure", "nordic", Before::Nothing, End::Fail, During::Nothing, "GenericFailure",
       "DFU connection lost", 1, true},
      {"success", " NORDIC\t", Before::Nothing, End::Succeed, During::Nothing, nullptr, "", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    make_client();
    std::optional<DfuLease> held;
    std::shared_ptr<OtaTask> first;
    if (c.before == Before::Closed) client->closed->store(true);
    if (c.before == Before::SlotHeld) held.emplace(std::move(client->dfu->try_acquire()).value());
    if (c.before == Before::UpdateRunning) {
      script.end = End::Hang;
      first = start_ota();
      ASSERT_FALSE(first->done());
      script.end = c.end;
    } else {
      script.end = c.end;
    }
    auto ota = start_ota(c.selector);
    if (c.during == During::CancelActive) {
      EXPECT_FALSE(ota->done());
      EXPECT_TRUE(client->dfu->is_busy());
      client->dfu->cancel_active();
      settle();
    }
    if (c.code == nullptr) {
      ASSERT_TRUE(ota->done());
      EXPECT_TRUE(ota->result->ok()) << ota->result->error().message;
    } else {
      expect_failure(ota, c.code, c.message);
    }
    EXPECT_EQ(static_cast<int>(script.selectors.size()), c.runs);
    if (c.runs > 0) {
      EXPECT_EQ(script.slot_busy.at(0), c.taken);
      EXPECT_EQ(script.selectors.at(0), c.before == Before::UpdateRunning ? "nordic" : c.selector);
      EXPECT_EQ(script.packages.at(0), kPackage);
    }
    if (first) {
      // The first update is untouched by the refused second one; it ends when let through.
      EXPECT_FALSE(first->done());
      EXPECT_TRUE(client->dfu->is_busy());
      script.gate.send(true);
      settle();
      ASSERT_TRUE(first->done());
      EXPECT_TRUE(first->result->ok());
    }
    held.reset();
    EXPECT_FALSE(client->dfu->is_busy());
    // No session core and no link: the update never touches the client's session.
    EXPECT_EQ(client->session->get(), nullptr);
    EXPECT_EQ(links_built, 0);
  }
}

TEST_F(OtaMethodsTest, ProgressReachesTheOtaProgressListenersInOrder) {
  make_client();
  FakeValue* fn = fake.function("onProgress");
  ASSERT_TRUE(client->events->add_listener(env, "otaProgress", n(fn), false).ok());
  script.progress = {{0, "zip-parse"}, {0, "scan-bootloader"}, {5, "init-packet"}, {52.5, "firmware"},
                     {100, "firmware"}, {100, "reboot"}};
  auto ota = start_ota("nordic", std::nullopt);
  ASSERT_TRUE(ota->done());
  EXPECT_TRUE(ota->result->ok());
  EXPECT_EQ(progress_calls(fn), script.progress);
}

// ---- Configuration -------------------------------------------------------------------------------

TEST_F(OtaMethodsTest, ConfigurationTable) {
  NativeRingClientOtaOptions full;
  full.bootloader_device_id = kBootId;
  full.scan_stability_window_ms = 300;
  full.buttonless_timeout_ms = 4294967295u;
  full.gatt_operation_timeout_ms = 0;
  NativeRingClientOtaOptions some;
  some.buttonless_timeout_ms = 5000;
  struct Case {
    const char* name;
    std::optional<std::string> device_id;
    NativeRingClientOtaOptions options;
  };
  const Case cases[] = {
      {"no options", kRingId, {}},
      {"every option", kRingId, full},
      {"one option, no device id", std::nullopt, some},
      {"no device id, no options", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    make_client();
    auto ota = start_ota("nordic", c.device_id, c.options);
    ASSERT_TRUE(ota->done());
    ASSERT_EQ(script.configs.size(), 1u);
    const NordicDfuConfig& got = script.configs[0];
    auto wide = [](std::optional<std::uint32_t> v) -> std::optional<std::uint64_t> {
      if (!v) return std::nullopt;
      return *v;
    };
    EXPECT_EQ(got.deviceId, c.device_id);
    EXPECT_EQ(got.bootloaderDeviceId, c.options.bootloader_device_id);
    EXPECT_EQ(got.scanStabilityWindowMs, wide(c.options.scan_stability_window_ms));
    EXPECT_EQ(got.buttonlessTimeoutMs, wide(c.options.buttonless_timeout_ms));
    EXPECT_EQ(got.gattOperationTimeoutMs, wide(c.options.gatt_operation_timeout_ms));
    // Never from the options: the back-end's defaults.
    EXPECT_EQ(got.scanTimeoutMs, std::nullopt);
    EXPECT_EQ(got.discoverDelayMs, std::nullopt);
    EXPECT_EQ(got.bootloaderName, std::nullopt);
    EXPECT_EQ(got.options.packetSize, 20u);
    EXPECT_EQ(got.options.requestTimeoutMs, 20000u);
    EXPECT_EQ(got.options.maxRetries, 3u);
    EXPECT_EQ(got.options.prnInterval, 12u);
  }
}

// ---- The option object ---------------------------------------------------------------------------

TEST_F(OtaMethodsTest, OptionReaderTable) {
  auto object = [&](std::vector<std::pair<std::string, FakeValue*>> keys) {
    FakeValue* o = fake.object();
    for (auto& [key, value] : keys) o->properties.push_back({key, value, nullptr, napi_default});
    return o;
  };
  NativeRingClientOtaOptions full;
  full.bootloader_device_id = kBootId;
  full.scan_stability_window_ms = 300;
  full.buttonless_timeout_ms = 4294967295u;  // -1, wrapped as every u32 field is
  full.gatt_operation_timeout_ms = 3;         // 3.7, the fraction dropped
  struct Case {
    const char* name;
    FakeValue* value;
    std::optional<NativeRingClientOtaOptions> read;  // nullopt: fails
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"undefined", fake.undefined(), NativeRingClientOtaOptions{}, nullptr, ""},
      {"null", fake.null(), NativeRingClientOtaOptions{}, nullptr, ""},
      {"undefined keys", object({{"bootloaderDeviceId", fake.undefined()}}), NativeRingClientOtaOptions{}, nullptr, ""},
      {"every key", object({{"gattOperationTimeoutMs", fake.number(3.7)}, {"buttonlessTimeoutMs", fake.number(-1)},
                            {"scanStabilityWindowMs", fake.number(300)}, {"bootloaderDeviceId", fake.string(kBootId)},
                            {"scanTimeoutMs", fake.string("not read")}}),
       full, nullptr, ""},
      {"null key", object({{"buttonlessTimeoutMs", fake.null()}}), std::nullopt, "NumberExpected",
       " on NativeRingClientOtaOptions.buttonlessTimeoutMs"},
      // Read in order: the first key fails first.
      {"order", object({{"gattOperationTimeoutMs", fake.string("x")}, {"bootloaderDeviceId", fake.number(1)}}),
       std::nullopt, "StringExpected", " on NativeRingClientOtaOptions.bootloaderDeviceId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_ring_client_ota_options(env, n(c.value));
    if (c.read) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(napi::status_name(read.error().status), c.code);
      const std::string& message = read.error().message;
      ASSERT_GE(message.size(), c.message.size());
      EXPECT_EQ(message.substr(message.size() - c.message.size()), c.message) << message;
    }
  }
}

// ---- Cut short -----------------------------------------------------------------------------------

TEST_F(OtaMethodsTest, OtherMethodsRefuseWhileTheUpdateRunsAndWorkAfterwards) {
  make_client();
  script.end = End::Hang;
  auto ota = start_ota();
  ASSERT_FALSE(ota->done());
  auto refused = start(get_battery_body(client, {}));
  ASSERT_TRUE(refused->done());
  ASSERT_FALSE(refused->result->ok());
  EXPECT_EQ(refused->result->error().code, "GenericFailure");
  EXPECT_EQ(refused->result->error().message, "DFU in progress");
  EXPECT_EQ(links_built, 0);  // refused before the session is built
  script.gate.send(true);
  settle();
  ASSERT_TRUE(ota->done());
  EXPECT_TRUE(ota->result->ok());
  auto battery = start(get_battery_body(client, {}));
  ASSERT_TRUE(battery->done());
  ASSERT_TRUE(battery->result->ok()) << battery->result->error().message;
  EXPECT_EQ(battery->result->value(), 80u);
}

TEST_F(OtaMethodsTest, CloseCancelsTheUpdateAndResolvesOnlyAfterTheSlotIsFree) {
  make_client();
  script.end = End::Hang;
  auto ota = start_ota();
  ASSERT_FALSE(ota->done());
  auto seen = start_close(ota);
  ASSERT_TRUE(seen->result.has_value());
  EXPECT_TRUE(seen->result->ok());
  EXPECT_TRUE(seen->update_done);  // the update had ended and freed the slot first
  EXPECT_FALSE(seen->slot_busy);
  expect_failure(ota, "ERR_RING_CANCELLED", "RingClient closed during DFU");
  EXPECT_EQ(script.connections_released, 1);  // the update was dropped with what it held
  // Closed for good.
  expect_failure(start_ota(), "ERR_RING_CANCELLED", "RingClient is closed");
  EXPECT_EQ(script.selectors.size(), 1u);
}

TEST_F(OtaMethodsTest, EnvironmentCleanupEndsARunningUpdate) {
  make_client();
  script.end = End::Hang;
  auto ota = start_ota();
  ASSERT_FALSE(ota->done());
  client->environment_cleanup();  // the JavaScript thread's hook
  settle();
  expect_failure(ota, "ERR_RING_CANCELLED", "RingClient closed during DFU");
  EXPECT_EQ(script.connections_released, 1);
  EXPECT_FALSE(client->dfu->is_busy());
}

TEST_F(OtaMethodsTest, ADroppedBodyFreesTheSlotAndWakesAWaitingClose) {
  make_client();
  script.end = End::Hang;
  auto ota = start_ota();
  ASSERT_FALSE(ota->done());
  // The close is queued, then the body's task is dropped before either runs: the close finds
  // the slot busy and only the release that the dropped body's lease makes can wake it.
  auto seen = start_close(ota, /*settled=*/false);
  ota->probe->abort();
  settle();
  EXPECT_TRUE(ota->probe->done);
  EXPECT_FALSE(ota->done());  // no outcome: the task was dropped
  EXPECT_EQ(script.connections_released, 1);
  EXPECT_FALSE(client->dfu->is_busy());
  ASSERT_TRUE(seen->result.has_value());
  EXPECT_TRUE(seen->result->ok());
}

TEST_F(OtaMethodsTest, ADroppedBodyFreesTheSlotForTheNextUpdate) {
  make_client();
  script.end = End::Hang;
  auto ota = start_ota();
  ASSERT_FALSE(ota->done());
  ota->probe->abort();
  settle();
  EXPECT_FALSE(client->dfu->is_busy());
  script.end = End::Succeed;
  auto next = start_ota();
  ASSERT_TRUE(next->done());
  EXPECT_TRUE(next->result->ok());
}

}  // namespace ota_methods_test
}  // namespace ring
