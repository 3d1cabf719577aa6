// RingClient's native object over FakeTransport on a manual clock: the session build, the option
// table, connect/disconnect/close and the audio-overflow task. The emitter runs over the fake
// Node-API; every coroutine runs on the test's io_context.
#include <array>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/src/client/reconnect.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/tests/client_fixture.h"
#include "ringlink/src/native_api/client/client_api.h"

namespace ring {
namespace {

using test::FakeTransport;
using test::Outcome;
using test::TransportOp;

using test::kRingId;

// Builds NativeRingClientApi over a test platform that creates fake links and real cores on the
// test's io_context, and records each link's limits and each core's config.
class RingClientTest : public test::ClientBodyTest {
 protected:
  // Resetting the client first releases it and what it holds before the base fixture's teardown
  // runs.
  void TearDown() override {
    client.reset();
    ClientBodyTest::TearDown();
  }

  // ---- The platform: links and cores made here, tasks on the test's io_context.
  struct LinkPlan {
    std::optional<TransportError> failure;  // this build fails
    std::uint64_t delay_ms = 0;             // this build takes this long (manual clock)
  };

  // Records the limits and the scan-error sink, then takes the next plan in first-in order; with
  // no plan left the build succeeds at once. The delay runs on the manual clock, so the build
  // finishes only when the test advances time.
  static asio::awaitable<LinkResult> link_coro(RingClientTest* self, LinkLimits limits, ScanErrorSink sink) {
    self->link_limits.push_back(limits);
    self->scan_errors = sink;
    LinkPlan plan;
    if (!self->plans.empty()) {
      plan = self->plans.front();
      self->plans.erase(self->plans.begin());
    }
    if (plan.delay_ms > 0) co_await self->context->sleep(plan.delay_ms);
    if (plan.failure) co_return Err{*plan.failure};
    FakeTransport::Responder answers = responder();
    co_return co_await fake_link(self, std::move(answers));
  }

  // APP_CONNECT is acknowledged; a battery query answered with `battery_value` (101: charging).
  static FakeTransport::Responder responder() {
    // Frames shorter than 3 bytes get no reply. Byte 2 picks the command, and byte 1 is passed on
    // to the reply builders.
    return [](std::span<const std::uint8_t> written) -> std::vector<FakeTransport::Frame> {
      if (written.size() < 3) return {};
      if (written[2] == 0xA0) return {test::app_ack_reply(written[1])};
      // g_battery_value is read when the reply is built, so a test can change it between queries.
      if (written[2] == 0x12) return {test::battery_reply(written[1], g_battery_value)};
      return {};
    };
  }

  // make_core records the config before building the core, so configs counts only the builds that
  // got past the link.
  ClientPlatform platform() {
    ClientPlatform p;
    p.make_link = [this](LinkLimits limits, ScanErrorSink sink) { return link_coro(this, limits, std::move(sink)); };
    p.make_core = [this](SharedTransport transport, ClientConfig config) {
      configs.push_back(config);
      return core_over(std::move(transport), std::move(config));
    };
    test::run_on(p, ctx, clock);
    return p;
  }

  // Each call replaces the client; log may stay null, which leaves the config's log_listener null.
  void make_client(NativeRingClientOptions options = {}, std::shared_ptr<ListenerSlot> log = nullptr) {
    client = std::make_shared<NativeRingClientApi>(std::move(options), std::move(log), platform());
  }


  // The task's result is discarded; settle runs whatever work became ready.
  void run(asio::awaitable<void> work) {
    (void)test::start(ctx, std::move(work));
    settle();
  }

  // The transport the core talks to.
  static asio::awaitable<RingTransport*> transport_coro(std::shared_ptr<RingClientCore> core) {
    // Holding transport_lock gives access to the transport the core actually uses, which may be a
    // wrapper around the link.
    auto guard = co_await core->transport_lock().lock();
    co_return guard->get();
  }
  // The lock is expected to be free, so the coroutine must finish at once; otherwise the result is
  // nullptr after a recorded failure.
  RingTransport* transport_of(const std::shared_ptr<RingClientCore>& core) {
    auto found = start(transport_coro(core));
    EXPECT_TRUE(found->done());
    return found->done() ? *found->result : nullptr;
  }


  // Returns the session's core from connected_client, or nullptr after recording the failure.
  std::shared_ptr<RingClientCore> built_core() {
    auto core = start(client->connected_client());
    EXPECT_TRUE(core->done());
    EXPECT_TRUE(core->result->ok()) << core->result->error().message;
    return core->result->ok() ? core->result->value() : nullptr;
  }

  // Connected through the connect body.
  void connect() {
    // The connect body takes its arguments as a tuple holding the ring's id.
    auto done = start(connect_body(client, std::tuple<std::string>(kRingId)));
    ASSERT_TRUE(done->done());
    ASSERT_TRUE(done->result->ok()) << done->result->error().message;
  }

  // Checks that the task has finished with an error carrying exactly this code and message.
  template <class R>
  static void expect_failure(const std::shared_ptr<test::Task<MethodResult<R>>>& task, std::string_view code,
                             std::string_view message) {
    ASSERT_TRUE(task->done());
    ASSERT_FALSE(task->result->ok());
    EXPECT_EQ(task->result->error().code, code);
    EXPECT_EQ(task->result->error().message, message);
  }

  // A static shared by every test, so any test that changes it must set it back to 80.
  static inline std::uint8_t g_battery_value = 80;

  // link_coro takes these from the front, one per link build.
  std::vector<LinkPlan> plans;
  std::vector<LinkLimits> link_limits;
  std::vector<ClientConfig> configs;
  ScanErrorSink scan_errors;
  std::unique_ptr<test::EventRecorder> recorder;  // outlives the client (declared before it)
  std::shared_ptr<NativeRingClientApi> client;

  // Records the core's events from now on.
  void record(const std::shared_ptr<RingClientCore>& core) {
    // Only events emitted after this call are recorded.
    recorder = std::make_unique<test::EventRecorder>(core->state());
    core->state()->push_handle(recorder->listener());
  }
  // Keeps the messages of events::Error in the order they were emitted and drops every other
  // event.
  std::vector<std::string> error_texts() {
    std::vector<std::string> out;
    for (const auto& e : recorder->events()) {
      if (const auto* error = std::get_if<events::Error>(&e)) out.push_back(error->message);
    }
    return out;
  }
};

// ---- The session build --------------------------------------------------------------------------

TEST_F(RingClientTest, TwoFirstCallsBuildOneCoreAndAFailedBuildIsTriedAgain) {
  // A failed build leaves the session empty, so the next call builds again instead of returning
  // the error.
  make_client();
  plans.push_back({TransportError::plain("no usable Bluetooth adapter found"), 0});
  auto failed = start(client->connected_client());
  ASSERT_TRUE(failed->done());
  ASSERT_FALSE(failed->result->ok());
  EXPECT_EQ(failed->result->error().status, napi_generic_failure);
  EXPECT_EQ(failed->result->error().message, "no usable Bluetooth adapter found");
  EXPECT_EQ(client->session->get(), nullptr);

  plans.push_back({std::nullopt, 100});  // the next build takes 100 ms
  auto first = start(client->connected_client());
  auto second = start(client->connected_client());
  EXPECT_FALSE(first->done());
  EXPECT_FALSE(second->done());
  // Both callers wait on the same pending build, and the 100 ms advance finishes it for both.
  advance_ms(100);
  ASSERT_TRUE(first->done() && second->done());
  ASSERT_TRUE(first->result->ok() && second->result->ok());
  EXPECT_EQ(first->result->value(), second->result->value());
  // The failed build never reached make_core, so there are two links but only one config.
  EXPECT_EQ(link_limits.size(), 2u);  // the failed build and the one that stands
  EXPECT_EQ(configs.size(), 1u);
  // A later call reuses the stored core without building a third link.
  EXPECT_EQ(built_core(), first->result->value());
  EXPECT_EQ(link_limits.size(), 2u);
}

// close runs while the build is still waiting on the clock. When the build ends, the closed flag
// makes it shut down the new core instead of handing it out.
TEST_F(RingClientTest, CloseDuringTheBuildDisconnectsTheNewCore) {
  make_client();
  plans.push_back({std::nullopt, 100});
  auto battery = start(get_battery_body(client, {}));
  auto closed = start(close_body(client, {}));
  ASSERT_TRUE(closed->done());
  EXPECT_TRUE(closed->result->ok());  // no core yet: nothing to shut down
  advance_ms(100);
  expect_failure(battery, "ERR_RING_CANCELLED", "RingClient is closed");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 1u);
  // The link was closed before anything, not even APP_CONNECT, was written to it.
  EXPECT_TRUE(links[0]->written().empty());
}

// hidWidth is checked before hidHeight, so only 70000 is reported. The check runs after the link
// exists but before any core is made.
TEST_F(RingClientTest, ScreenSizeIsCheckedAfterTheLinkIsBuilt) {
  NativeRingClientOptions options;
  options.hid_width = 70000;
  options.hid_height = 90000;
  make_client(options);
  auto battery = start(get_battery_body(client, {}));
  expect_failure(battery, "ERR_RING_INVALID_ARGUMENT",
                 "RingClientOptions.hidWidth must be a u16 screen pixel count; got 70000");
  EXPECT_EQ(link_limits.size(), 1u);  // the link was built first
  EXPECT_TRUE(configs.empty());       // no core
  EXPECT_EQ(client->session->get(), nullptr);
}

// A held DFU lease refuses with GenericFailure and a set closed flag refuses with
// ERR_RING_CANCELLED; neither builds a link.
TEST_F(RingClientTest, ClosedAndDfuBusyRefuseBeforeAnyBuild) {
  make_client();
  auto lease = client->dfu->try_acquire();
  ASSERT_TRUE(lease.ok());
  expect_failure(start(get_battery_body(client, {})), "GenericFailure", "DFU in progress");
  lease->release();
  client->closed->store(true);
  expect_failure(start(get_battery_body(client, {})), "ERR_RING_CANCELLED", "RingClient is closed");
  expect_failure(start(connect_body(client, std::tuple<std::string>(kRingId))), "ERR_RING_CANCELLED",
                 "RingClient is closed");
  EXPECT_TRUE(link_limits.empty());
}

// ---- The option table ----------------------------------------------------------------------------

TEST_F(RingClientTest, OptionTableWithoutOptionsGivesTheDefaults) {
  // With no options, the defaults below come from the option table.
  make_client();
  auto core = built_core();
  ASSERT_EQ(configs.size(), 1u);
  const ClientConfig& c = configs[0];
  EXPECT_EQ(c.connect_timeout_ms, 10000u);
  EXPECT_EQ(c.connect_max_attempts, 3u);
  EXPECT_EQ(c.connect_retry_backoff_ms, 1000u);
  EXPECT_EQ(c.command_timeout_ms, 5000u);
  EXPECT_EQ(c.download_idle_release_ms, 10000u);
  EXPECT_EQ(c.hid_device_name, "desktop");
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(c.hid_width, 0u);
  EXPECT_EQ(c.hid_height, 0u);
  EXPECT_FALSE(c.audio_first_seq.has_value());
  EXPECT_FALSE(c.audio_max_buffered.has_value());
  EXPECT_EQ(c.log_listener, nullptr);
  // The limits are {discoverDelayMs, poweredOnTimeoutMs, connectTimeoutMs}, which matches {11, 22,
  // 2500} in the next test.
  EXPECT_EQ(link_limits.at(0), (LinkLimits{2000, 8000, 10000}));
  // No reconnection: the core talks to the link itself.
  EXPECT_NE(dynamic_cast<FakeTransport*>(transport_of(core)), nullptr);
}

// Every option set to a distinct value so a mix-up between two fields shows up.
TEST_F(RingClientTest, OptionTableMapsEveryOption) {
  NativeRingClientOptions o;
  o.debug = true;
  o.connect_timeout_ms = 2500;
  o.discover_delay_ms = 11;
  o.powered_on_timeout_ms = 22;
  o.connect_max_attempts = 5;
  o.connect_retry_backoff_ms = 33;
  o.command_timeout_ms = 44;
  o.download_idle_release_ms = 55;
  o.audio_first_seq = 7;
  o.audio_max_buffered = 9;
  // Even a default reconnect record wraps the link in AutoReconnectTransport, as checked at the
  // end.
  o.reconnect = NativeReconnectOptions{};
  o.hid_device_name = "laptop";
  o.hid_width = 1920;
  o.hid_height = 65535;
  // A log slot makes the config's log_listener non-null.
  make_client(o, std::make_shared<ListenerSlot>("log"));
  auto core = built_core();
  ASSERT_EQ(configs.size(), 1u);
  const ClientConfig& c = configs[0];
  EXPECT_EQ(c.connect_timeout_ms, 2500u);
  EXPECT_EQ(c.connect_max_attempts, 5u);
  EXPECT_EQ(c.connect_retry_backoff_ms, 33u);
  EXPECT_EQ(c.command_timeout_ms, 44u);
  EXPECT_EQ(c.download_idle_release_ms, 55u);
  EXPECT_EQ(c.audio_first_seq, 7u);
  EXPECT_EQ(c.audio_max_buffered, 9u);
  EXPECT_EQ(c.hid_device_name, "laptop");
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(c.hid_width, 1920u);
  EXPECT_EQ(c.hid_height, 65535u);
  EXPECT_NE(c.log_listener, nullptr);
  EXPECT_EQ(link_limits.at(0), (LinkLimits{11, 22, 2500}));
  EXPECT_NE(dynamic_cast<AutoReconnectTransport*>(transport_of(core)), nullptr);
}

// ---- getBattery ----------------------------------------------------------------------------------

TEST_F(RingClientTest, GetBatteryResolvesThePercentOrRefusesWhileCharging) {
  make_client();
  connect();
  // The responder reads this value when the query arrives, so 77 is what resolves.
  g_battery_value = 77;
  auto battery = start(get_battery_body(client, {}));
  ASSERT_TRUE(battery->done());
  ASSERT_TRUE(battery->result->ok()) << battery->result->error().message;
  EXPECT_EQ(battery->result->value(), 77u);
  // 101 is the charging value, which is refused instead of resolving a percent.
  g_battery_value = 101;
  expect_failure(start(get_battery_body(client, {})), "ERR_RING_DEVICE_FAILURE",
                 "battery percentage is unavailable while charging");
  // Restored so later tests see the default again.
  g_battery_value = 80;
  // One APP_CONNECT for the link, then the two queries.
  std::vector<std::uint8_t> commands;
  // Byte 2 of each written frame is the command.
  for (const auto& f : links[0]->written()) commands.push_back(f.at(2));
  EXPECT_EQ(commands, (std::vector<std::uint8_t>{0xA0, 0x12, 0x12}));
}

// ---- connect, disconnect, close ------------------------------------------------------------------

TEST_F(RingClientTest, DisconnectWithoutACoreTouchesNothing) {
  // Disconnecting with no session builds nothing and resolves.
  make_client();
  auto done = start(disconnect_body(client, {}));
  ASSERT_TRUE(done->done());
  EXPECT_TRUE(done->result->ok());
  EXPECT_TRUE(link_limits.empty());
  EXPECT_EQ(client->session->get(), nullptr);
}

// The connect hangs, and a disconnect cancels it with ERR_RING_CANCELLED without closing the core,
// so a later connect on the same core succeeds.
TEST_F(RingClientTest, DisconnectDuringAConnectCancelsTheAttempt) {
  make_client();
  auto core = built_core();
  links[0]->script(TransportOp::Connect, Outcome::hang());
  auto connecting = start(connect_body(client, std::tuple<std::string>(kRingId)));
  EXPECT_FALSE(connecting->done());
  auto done = start(disconnect_body(client, {}));
  ASSERT_TRUE(done->done());
  EXPECT_TRUE(done->result->ok());
  expect_failure(connecting, "ERR_RING_CANCELLED", "GATT connection attempt was cancelled");
  EXPECT_GE(links[0]->call_count(TransportOp::Disconnect), 1u);
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 0u);  // not the core's shut-down
  // The core stays usable: a new connect succeeds.
  connect();
  // The state guard is released explicitly before the test ends.
  auto state = core->state()->lock();
  EXPECT_EQ(state->state, ConnectionState::Connected);
  state.release();
}

// A failing transport disconnect resolves with ERR_RING_TRANSPORT and carries the transport's
// message.
TEST_F(RingClientTest, DisconnectReportsTheTransportFailure) {
  make_client();
  connect();
  links[0]->script(TransportOp::Disconnect, Outcome::fail(TransportError::plain("link busy")));
  expect_failure(start(disconnect_body(client, {})), "ERR_RING_TRANSPORT", "link busy");
}

// A held DFU lease makes close wait after cancelling the update; once the lease is released, close
// shuts the core down and then closes the emitter.
TEST_F(RingClientTest, CloseWaitsForTheUpdateThenShutsTheCoreDownThenClosesTheEmitter) {
  make_client();
  connect();
  auto lease = client->dfu->try_acquire();
  ASSERT_TRUE(lease.ok());
  auto closing = start(close_body(client, {}));
  EXPECT_FALSE(closing->done());
  EXPECT_TRUE(client->closed->load());                // 1. the flag
  EXPECT_TRUE(lease->cancel_receiver().borrow());    // 2. the update is told to stop ...
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 0u);  // ... and waited for
  EXPECT_FALSE(client->events->closed());
  lease->release();
  // Releasing the lease lets the waiting close go on once settle runs it.
  settle();
  ASSERT_TRUE(closing->done());
  EXPECT_TRUE(closing->result->ok());
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 1u);  // 3. the core
  EXPECT_TRUE(client->events->closed());                    // 4. the emitter
  // A second close shuts down again and resolves.
  auto again = start(close_body(client, {}));
  ASSERT_TRUE(again->done());
  EXPECT_TRUE(again->result->ok());
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 2u);
}

// When both fail, the transport error is reported. An emitter failure on its own gives
// ERR_RING_INVALID_ARGUMENT with an empty message. The emitter ends closed in every case.
TEST_F(RingClientTest, CloseFailuresDisconnectErrorWinsOverEmitterError) {
  struct Case {
    bool disconnect_fails;
    bool emitter_fails;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {true, true, "ERR_RING_TRANSPORT", "link gone"},
      {false, true, "ERR_RING_INVALID_ARGUMENT", ""},
      {true, false, "ERR_RING_TRANSPORT", "link gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Clearing links makes links[0] the link built in this iteration.
    links.clear();
    make_client();
    connect();
    // Adding a listener creates a thread-safe function in the fake host; tsfns.back() is that
    // function.
    auto added = client->events->add_listener(env, "error", n(fake.function("onError")), false);
    ASSERT_TRUE(added.ok());
    // The op scripted to fail is the link's Close, which close reaches through the core's
    // shut-down.
    if (c.disconnect_fails) links[0]->script(TransportOp::Close, Outcome::fail(TransportError::plain("link gone")));
    // A listener function the host let go already: releasing it again fails (InvalidArg).
    if (c.emitter_fails) fake.tsfns.back()->released = true;
    expect_failure(start(close_body(client, {})), c.code, c.message);
    EXPECT_TRUE(client->events->closed());
  }
}

// ---- The audio-overflow task ---------------------------------------------------------------------

class AudioOverflowTest : public RingClientTest {
 protected:
  // Connects a new client and starts recording the session core's events.
  std::shared_ptr<RingClientCore> connected_core() {
    make_client();
    connect();
    auto core = client->session->get();
    record(core);
    return core;
  }
  // Counts the written frames that match the stop command's bytes.
  std::size_t stops_written() {
    std::size_t n = 0;
    for (const auto& f : links[0]->written()) {
      if (f.size() >= 5 && f[2] == 0x71 && f[3] == 0x01 && f[4] == 0x00) ++n;
    }
    return n;
  }
};

// The task reads marker 5, reports the overflow, sends one stop and clears the marker to 0.
TEST_F(AudioOverflowTest, StopIsSentForTheRecordingReadAtTheOverflow) {
  auto core = connected_core();
  core->recording_marker()->store(5);
  run(audio_overflow_task(core));
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio callback queue overflow, recording session terminated"}));
  EXPECT_EQ(stops_written(), 1u);
  EXPECT_EQ(core->recording_marker()->load(), 0u);
}

// The hook sets marker 6 when the Error event arrives, between the report and the stop. The task
// sees the change, sends no stop and leaves 6.
TEST_F(AudioOverflowTest, NoStopWhenARecordingStartedMeanwhile) {
  auto core = connected_core();
  core->recording_marker()->store(5);
  // A recording starts right after the overflow was reported (between the two steps).
  recorder->set_hook([marker = core->recording_marker()](const ClientEvent& e) {
    if (std::holds_alternative<events::Error>(e)) marker->store(6);
  });
  run(audio_overflow_task(core));
  EXPECT_EQ(error_texts().size(), 1u);
  EXPECT_EQ(stops_written(), 0u);
  EXPECT_EQ(core->recording_marker()->load(), 6u);
}

// The overflow can come from the audio that a stop released: the stream the stop finalized keeps
// its end and its outcome, and with no recording running (marker 0) no stop goes to the ring.
struct OverflowCase {
  // The recording marker stored before the task runs; 0 means no recording is running.
  std::uint64_t marker;
  bool finalised;  // by a stop, with its outcome
  bool reset;      // the task starts a new recording stream
  std::size_t stops;
};
// Names are taken by case index and must follow the order of the Values below; at() throws if a
// case is added without a name.
std::string overflow_case_name(const ::testing::TestParamInfo<OverflowCase>& info) {
  static constexpr std::array<const char*, 3> kNames = {"Running", "NoneStarted", "Stopped"};
  return kNames.at(info.index);
}
class AudioOverflowAfterTest : public AudioOverflowTest, public ::testing::WithParamInterface<OverflowCase> {};

// The audio state is set under the lock before the task runs, and then compared after it.
TEST_P(AudioOverflowAfterTest, AStreamTheStopFinalizedStaysAndNoStopIsSentWithoutARecording) {
  const OverflowCase& c = GetParam();
  auto core = connected_core();
  core->recording_marker()->store(c.marker);
  std::uint64_t stream = 0;
  {
    // Saves the current stream id so the test can tell whether the task opened a new stream.
    ClientStateGuard g = core->state()->lock();
    stream = g->audio.recording_stream;
    g->audio.finalised = c.finalised;
    if (c.finalised) g->audio.stop_outcome = "kept";
    g.release();
  }
  run(audio_overflow_task(core));
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio callback queue overflow, recording session terminated"}));
  EXPECT_EQ(stops_written(), c.stops);
  ClientStateGuard g = core->state()->lock();
  // A changed stream id means the task started a new stream.
  EXPECT_EQ(g->audio.recording_stream != stream, c.reset);
  EXPECT_EQ(g->audio.finalised, c.finalised);
  EXPECT_EQ(g->audio.stop_outcome.has_value(), c.finalised);
  g.release();
}

// Marker 5 sends a stop and resets the stream; marker 0 with an open stream resets without a stop;
// a finalised stream keeps its id and its outcome.
INSTANTIATE_TEST_SUITE_P(Recordings, AudioOverflowAfterTest,
                         ::testing::Values(OverflowCase{5, false, true, 1},   // a running recording
                                           OverflowCase{0, false, true, 0},   // none: the stream open
                                           OverflowCase{0, true, false, 0}),  // stopped: finalized
                         overflow_case_name);

// A failed stop write adds a second error that quotes the transport's message.
TEST_F(AudioOverflowTest, AFailedStopIsReportedAsAnError) {
  auto core = connected_core();
  core->recording_marker()->store(5);
  links[0]->script(TransportOp::WriteCommand, Outcome::fail(TransportError::plain("write refused")));
  run(audio_overflow_task(core));
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio callback queue overflow, recording session terminated",
                                                     "stop command after audio callback overflow failed: write refused"}));
}

// The queue holds 8, so 11 emits overflow three times. The latch lets only the first overflow
// start a task, which sends one stop.
TEST_F(AudioOverflowTest, AFullAudioQueueStartsTheTaskOnceUntilTheLatchIsCleared) {
  auto core = connected_core();
  auto added = client->events->add_listener(env, "audio", n(fake.function("onAudio")), false);
  ASSERT_TRUE(added.ok());
  core->recording_marker()->store(5);
  emit_audio(*core, 8 + 3);  // the queue holds 8: three overflows, one task
  EXPECT_TRUE(client->audio_overflow->load());
  EXPECT_EQ(stops_written(), 1u);
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio callback queue overflow, recording session terminated"}));
  // With the latch cleared and a new marker, one more emit overflows the still full queue and
  // starts a second task, which sends a second stop.
  client->audio_overflow->store(false);  // as a recording start does
  core->recording_marker()->store(6);
  emit_audio(*core, 1);
  EXPECT_EQ(stops_written(), 2u);
}

// ---- Scan errors and the environment clean-up ------------------------------------------------------

TEST_F(RingClientTest, ScanErrorsReachTheSessionOnceItExists) {
  make_client();
  auto core = built_core();
  record(core);
  // link_coro stored the sink during the build, so it can be called once the session exists.
  ASSERT_NE(scan_errors, nullptr);
  (*scan_errors)("BLE scan events backlogged, dropped 3 advertisements");
  // The error reaches the recorder only after settle runs the queued work.
  settle();
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"BLE scan events backlogged, dropped 3 advertisements"}));
}

// The flag, the DFU cancel and the emitter close happen during the call. The core's Close runs in
// the background after settle, while the lease is still held.
TEST_F(RingClientTest, EnvironmentCleanupClosesAndDisconnectsInTheBackground) {
  make_client();
  connect();
  auto lease = client->dfu->try_acquire();
  ASSERT_TRUE(lease.ok());
  client->environment_cleanup();
  EXPECT_TRUE(client->closed->load());
  EXPECT_TRUE(lease->cancel_receiver().borrow());
  EXPECT_TRUE(client->events->closed());
  settle();
  EXPECT_EQ(links[0]->call_count(TransportOp::Close), 1u);
  lease->release();
}

}  // namespace
}  // namespace ring
