// The asynchronous method frame over the fake Node-API, with bodies on a real task runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/detached.hpp>

#include "napi/external.h"
#include "napi/tests/fixture.h"
#include "ring-core/src/async/runtime.h"
#include "ringlink/src/native_api/cancel.h"
#include "ringlink/src/native_api/method_frame.h"

namespace ring {
namespace {

using napi::testing::FakeValue;

// The native type wrapped onto `this`; its kNativeName is the name the frame puts in the unwrap
// failure, "Failed to unwrap exclusive reference of `NativeProbe` type".
struct NativeProbe {
  static constexpr std::string_view kNativeName = "NativeProbe";
};

// How probe_body ends once its gate opens: Rejection returns a coded error, Exception throws a
// std::runtime_error whose text becomes the message under GenericFailure, and UnknownException
// throws an int, which the frame reports as "Panic in async function".
enum class Ending { Value, Rejection, Exception, UnknownException };

// What the test sets up before a call (read on the JavaScript thread during conversion).
async::Runtime* g_runtime = nullptr;
// Read by probe_args during conversion, so each call keeps the ending in force when it was made,
// not when its body ends.
Ending g_ending = Ending::Value;
// Copied into each call's arguments; SetUp and the held test's start() replace it, so a call waits
// on the gate current at its own call.
async::WatchReceiver<bool> g_gate;
// Set by the body only after its gate opens; the environment-close test waits on it to know the
// body really ran after the clean-up.
std::atomic<bool> g_body_done{false};

// The per-call arguments the body owns: the bytes are copied out of the Buffer during conversion,
// so later changes by JavaScript never reach the body.
struct ProbeArgs {
  std::vector<std::uint8_t> bytes;
  async::WatchReceiver<bool> gate;
  Ending ending;
};

// Runs on the JavaScript thread before the promise exists; RING_TRY returns the conversion error
// early, and the frame then throws it synchronously, e.g. "Failed to create reference from Buffer"
// for a string or a missing argument.
napi::NapiResult<ProbeArgs> probe_args(napi_env env, const napi::CallArgs<1>& call) {
  RING_TRY(bytes, napi::to_bytes(env, call.args[0]));
  return ProbeArgs{std::move(bytes).value(), g_gate, g_ending};
}

// Waits until the gate changes or its sender goes, marks the body done and wakes any waiter on
// g_body_done, then ends as args.ending says; a Value ending echoes the input bytes back.
asio::awaitable<MethodResult<std::vector<std::uint8_t>>> probe_body(std::shared_ptr<NativeProbe>, ProbeArgs args) {
  co_await wait_cancel_signal(args.gate);
  g_body_done = true;
  g_body_done.notify_all();
  switch (args.ending) {
    case Ending::Value: co_return std::move(args.bytes);
    case Ending::Rejection: co_return Err{CodedError("ERR_RING_TIMEOUT", "no reply")};
    case Ending::Exception: throw std::runtime_error("broken invariant in the body");
    case Ending::UnknownException: throw 42;
  }
  // Reached only for a value outside the four enumerators.
  co_return std::vector<std::uint8_t>{};
}

// Converts the body's bytes on the JavaScript thread into a Buffer that owns them.
napi::NapiResult<napi_value> bytes_result(napi_env env, std::vector<std::uint8_t> bytes) {
  return napi::make_owned_buffer(env, std::move(bytes));
}

// With no runtime set this yields nullopt, which the frame turns into the synchronous "the task
// runtime is not running" error.
std::optional<asio::any_io_executor> test_executor() {
  if (!g_runtime) return std::nullopt;
  return g_runtime->executor();
}

// The frame under test, built from one argument, the converter, the body, the result converter and
// the executor source.
constexpr napi_callback kProbe = &async_method<NativeProbe, 1, ProbeArgs, std::vector<std::uint8_t>, &probe_args,
                                               &probe_body, &bytes_result, &test_executor>;

// A hold that tells, when it goes, the state the call's promise was in by then.
FakeValue* g_held_promise = nullptr;
// Fulfilled once by the armed SettleWitness when it is destroyed; start() points it at each call's
// own promise.
std::promise<std::string>* g_hold_dropped = nullptr;
// A move-only marker whose last owner reports, on destruction, the state of g_held_promise
// ("pending", "resolved" or "rejected"); a move disarms the source so only one destructor reports.
struct SettleWitness {
  bool armed = true;
  SettleWitness() = default;
  SettleWitness(SettleWitness&& other) noexcept : armed(std::exchange(other.armed, false)) {}
  SettleWitness& operator=(SettleWitness&&) = delete;
  ~SettleWitness() {
    if (armed && g_hold_dropped) g_hold_dropped->set_value(g_held_promise->promise_state);
  }
};
using HeldEnd = HeldUntilSettled<std::vector<std::uint8_t>, SettleWitness>;

// Pairs a result with a fresh, armed witness.
HeldEnd held_end(MethodResult<std::vector<std::uint8_t>> result) { return HeldEnd{std::move(result), SettleWitness()}; }

// Gives exactly probe_body's outcome, with the witness attached, so the frame must carry the
// witness until it lets it go.
asio::awaitable<HeldEnd> held_body(std::shared_ptr<NativeProbe> native, ProbeArgs args) {
  MethodResult<std::vector<std::uint8_t>> result = co_await probe_body(std::move(native), std::move(args));
  co_return held_end(std::move(result));
}

// Same frame as kProbe, but the body returns HeldEnd, so the test can see when the frame drops
// what travels beside the result.
constexpr napi_callback kHeldProbe = &async_method<NativeProbe, 1, ProbeArgs, std::vector<std::uint8_t>, &probe_args,
                                                   &held_body, &bytes_result, &test_executor>;

class MethodFrameTest : public napi::testing::FakeNapiTest {
 protected:
  // Each test starts with the gate closed (false), a Value ending, the body not done, and a
  // NativeProbe wrapped on `self` so the unwrap succeeds.
  void SetUp() override {
    FakeNapiTest::SetUp();
    g_runtime = &runtime;
    auto [tx, rx] = async::watch<bool>(false);
    gate = std::move(tx);
    g_gate = std::move(rx);
    g_ending = Ending::Value;
    g_body_done = false;
    method = fake.function("probe", kProbe);
    self = fake.object();
    ASSERT_TRUE(napi::wrap_native(env, n(self), std::make_shared<NativeProbe>()).ok());
  }
  void TearDown() override {
    // Shuts the runtime down before clearing the globals so no body reads them afterwards, then
    // checks the fake saw no Node-API call off the JavaScript thread.
    runtime.shutdown();
    g_runtime = nullptr;
    g_gate = {};
    EXPECT_EQ(fake.off_thread_calls.load(), 0);
    FakeNapiTest::TearDown();
  }

  // Lets the body finish and runs the settlement on the JavaScript thread.
  void finish_body() {
    // Opens the gate, waits for the one queued settlement and runs it on the test thread, which
    // plays the JavaScript thread.
    gate.send(true);
    ASSERT_TRUE(fake.wait_for_threadsafe_calls(1));
    fake.drain_threadsafe_functions();
  }
  std::size_t count(const char* call) { return std::count(fake.calls.begin(), fake.calls.end(), call); }
  // Clears the pending exception as it takes it, so the next case starts with none.
  FakeValue* take_exception() { return std::exchange(fake.pending_exception, nullptr); }

  // Each test gets its own runtime; TearDown shuts it down.
  async::Runtime runtime{async::Runtime::Options{2, 1}};
  async::WatchSender<bool> gate;
  FakeValue* method = nullptr;
  FakeValue* self = nullptr;
};

TEST_F(MethodFrameTest, ABodyThatResolvesSettlesOnTheJavaScriptThreadAndReleasesThisOnce) {
  FakeValue* promise = fake.call(method, self, {fake.buffer({1, 2, 3})});
  ASSERT_NE(promise, nullptr);
  ASSERT_TRUE(promise->is_promise);
  EXPECT_EQ(promise->promise_state, "pending");
  // One reference while pending: the hold on `this`; the Buffer's conversion hold is already
  // deleted.
  EXPECT_EQ(fake.live_references, 1);  // the hold on `this`
  // The settle handle is the threadsafe function the call created last.
  napi::testing::FakeThreadsafeFunction* settle = fake.tsfns.back().get();
  EXPECT_EQ(settle->name, "napi_resolve_deferred");
  EXPECT_TRUE(settle->referenced);  // a pending promise keeps the event loop alive
  EXPECT_EQ(fake.cleanup_hooks.size(), 1u);

  finish_body();
  EXPECT_EQ(promise->promise_state, "resolved");
  ASSERT_TRUE(promise->settled_with->is_buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(promise->settled_with->data(), promise->settled_with->data() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(fake.live_references, 0);
  EXPECT_EQ(count("napi_reference_unref"), 1u);
  EXPECT_EQ(count("napi_delete_reference"), 2u);  // the Buffer's conversion hold, then `this`
  EXPECT_TRUE(fake.cleanup_hooks.empty());
  EXPECT_TRUE(settle->finalized);  // released once settled
}

// Shows the body sees the bytes copied at the call: {10, 20, 30} come back even though the Buffer
// was emptied before the body ran.
TEST_F(MethodFrameTest, ABufferChangedByJavaScriptAfterTheCallDoesNotChangeWhatTheBodySees) {
  FakeValue* buffer = fake.buffer({10, 20, 30});
  FakeValue* promise = fake.call(method, self, {buffer});
  buffer->bytes = {0, 0, 0};  // changed (or detached) while the body waits
  buffer->bytes.clear();
  finish_body();
  ASSERT_EQ(promise->promise_state, "resolved");
  FakeValue* seen = promise->settled_with;
  EXPECT_EQ(std::vector<std::uint8_t>(seen->data(), seen->data() + seen->length()),
            (std::vector<std::uint8_t>{10, 20, 30}));
}

TEST_F(MethodFrameTest, RejectionsCarryTheBodysCodeOrGenericFailureForAnAbnormalEnd) {
  struct Case {
    Ending ending;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {Ending::Rejection, "ERR_RING_TIMEOUT", "no reply"},
      {Ending::Exception, "GenericFailure", "broken invariant in the body"},
      {Ending::UnknownException, "GenericFailure", "Panic in async function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    g_ending = c.ending;
    FakeValue* promise = fake.call(method, self, {fake.buffer({})});
    ASSERT_NE(promise, nullptr);
    // Once a promise is returned, every ending, however abnormal, arrives as a rejection and never
    // as a thrown exception.
    EXPECT_EQ(take_exception(), nullptr);  // never thrown once the promise exists
    gate.send(true);
    ASSERT_TRUE(fake.wait_for_threadsafe_calls(1));
    fake.drain_threadsafe_functions();
    EXPECT_EQ(promise->promise_state, "rejected");
    FakeValue* error = promise->settled_with;
    EXPECT_TRUE(error->is_error);
    EXPECT_EQ(text(error->get("code")), c.code);
    EXPECT_EQ(text(error->get("message")), c.message);
    EXPECT_EQ(fake.live_references, 0);
  }
  // Other calls are not affected by an abnormal end.
  g_ending = Ending::Value;
  // A Value call after the three abnormal endings still resolves, so nothing is left broken.
  FakeValue* promise = fake.call(method, self, {fake.buffer({7})});
  ASSERT_TRUE(fake.wait_for_threadsafe_calls(1));
  fake.drain_threadsafe_functions();
  EXPECT_EQ(promise->promise_state, "resolved");
}

TEST_F(MethodFrameTest, FailuresBeforeThePromiseAreThrownSynchronously) {
  struct Case {
    const char* what;
    FakeValue* this_value;
    FakeValue* argument;
    const char* fail;
    const char* code;
    const char* message;
  };
  // `fail` names a Node-API call the fake makes fail with napi_generic_failure; nullptr fails none
  // and lets the bad `this` or argument fail instead.
  const Case cases[] = {
      {"call information", self, fake.buffer({}), "napi_get_cb_info", "GenericFailure",
       "Failed to initialize napi function call."},
      {"an argument of the wrong type", self, fake.string("abc"), nullptr, "InvalidArg",
       "Failed to create reference from Buffer"},
      {"a missing argument", self, nullptr, nullptr, "InvalidArg", "Failed to create reference from Buffer"},
      {"a plain object as this", fake.object(), fake.buffer({}), nullptr, "InvalidArg",
       "Failed to unwrap exclusive reference of `NativeProbe` type from napi value"},
      {"undefined as this", fake.undefined(), fake.buffer({}), nullptr, "InvalidArg",
       "Failed to unwrap exclusive reference of `NativeProbe` type from napi value"},
      {"the promise", self, fake.buffer({}), "napi_create_promise", "GenericFailure", "Failed to create promise"},
      {"the settle handle", self, fake.buffer({}), "napi_create_threadsafe_function", "GenericFailure",
       "Failed to create threadsafe function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each case so the last case's injected failure cannot leak into this one.
    fake.fail.clear();
    if (c.fail) fake.fail[c.fail] = napi_generic_failure;
    std::vector<FakeValue*> args;
    if (c.argument) args.push_back(c.argument);
    fake.calls.clear();
    EXPECT_EQ(fake.call(method, c.this_value, args), nullptr);
    // Cleared again right away so the checks below run without an injected failure.
    fake.fail.clear();
    FakeValue* error = take_exception();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(text(error->get("code")), c.code);
    EXPECT_EQ(text(error->get("message")), c.message);
    // A synchronous failure leaves no reference and no clean-up hook behind.
    EXPECT_EQ(fake.live_references, 0);  // nothing held
    EXPECT_EQ(fake.cleanup_hooks.size(), 0u);
  }
  // No failure got as far as queuing a settlement.
  EXPECT_EQ(fake.queued_threadsafe_calls(), 0u);

  // Without a running runtime nothing starts either.
  g_runtime = nullptr;
  EXPECT_EQ(fake.call(method, self, {fake.buffer({})}), nullptr);
  EXPECT_EQ(text(take_exception()->get("message")), "the task runtime is not running");
  g_runtime = &runtime;
}

TEST_F(MethodFrameTest, AHoldBesideTheResultGoesOnlyOnceThePromiseIsSettled) {
  FakeValue* held_method = fake.function("held", kHeldProbe);
  // Starts a call whose hold reports to `dropped`; the body waits for the gate.
  auto start = [&](std::promise<std::string>& dropped) {
    auto [tx, rx] = async::watch<bool>(false);
    gate = std::move(tx);
    g_gate = std::move(rx);
    FakeValue* promise = fake.call(held_method, self, {fake.buffer({4})});
    g_held_promise = promise;
    g_hold_dropped = &dropped;
    return promise;
  };
  for (Ending ending : {Ending::Value, Ending::Rejection}) {
    SCOPED_TRACE(ending == Ending::Value ? "resolves" : "rejects");
    g_ending = ending;
    std::promise<std::string> dropped;
    std::future<std::string> state = dropped.get_future();
    FakeValue* promise = start(dropped);
    ASSERT_NE(promise, nullptr);
    gate.send(true);
    ASSERT_TRUE(fake.wait_for_threadsafe_calls(1));
    // Queued with the outcome: still held.
    EXPECT_NE(state.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    fake.drain_threadsafe_functions();
    const char* settled = ending == Ending::Value ? "resolved" : "rejected";
    EXPECT_EQ(promise->promise_state, settled);
    ASSERT_EQ(state.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(state.get(), settled);  // dropped right after the settlement
  }

  // An outcome that cannot be handed over (the environment went first) drops its hold at once.
  g_ending = Ending::Value;
  std::promise<std::string> dropped;
  std::future<std::string> state = dropped.get_future();
  start(dropped);
  // The environment clean-up aborts the settle handle before the body ends, so the queued outcome
  // can never be handed over.
  fake.run_cleanup_hooks();
  fake.drain_threadsafe_functions();  // the host finalises the aborted function
  gate.send(true);
  // The drop happens on a runtime thread, so the test waits for it instead of polling once.
  ASSERT_EQ(state.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Still "pending": the hold was dropped without any settlement.
  EXPECT_EQ(state.get(), "pending");
  // Shut down before clearing the globals so no witness reads them once they are null.
  runtime.shutdown();
  g_hold_dropped = nullptr;
  g_held_promise = nullptr;
}

TEST_F(MethodFrameTest, AnEnvironmentThatClosesFirstLeavesThePromisePendingAndTheFunctionUntouched) {
  FakeValue* promise = fake.call(method, self, {fake.buffer({1})});
  napi::testing::FakeThreadsafeFunction* settle = fake.tsfns.back().get();
  // Runs while the body still waits on its gate.
  fake.run_cleanup_hooks();  // the host's environment shuts down while the body runs
  EXPECT_TRUE(settle->aborted);
  // The clean-up hook releases `this` at once, on the JavaScript thread, rather than waiting for
  // the body.
  EXPECT_EQ(fake.live_references, 0);  // `this` released there, on the JavaScript thread
  fake.drain_threadsafe_functions();   // the host finalises the aborted function
  ASSERT_TRUE(settle->finalized);
  gate.send(true);  // the body ends afterwards: the fake stops the process if it is called
  // Blocks until probe_body has set the flag; the body's outcome is then thrown away, so the
  // promise stays pending.
  g_body_done.wait(false);  // ctest's time-out ends a hang
  runtime.shutdown();
  EXPECT_EQ(promise->promise_state, "pending");
  // `this` was released exactly once, by the clean-up, and not again when the body ended.
  EXPECT_EQ(count("napi_reference_unref"), 1u);
}

TEST(WaitCancelSignal, CompletesAtOnceOnChangeOrWhenTheSenderGoes) {
  asio::io_context io;
  // Spawns one waiter on the receiver and runs only the handlers that are ready now; the returned
  // flag tells whether the wait already completed.
  auto run = [&](async::WatchReceiver<bool> rx) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, [](async::WatchReceiver<bool> r, std::shared_ptr<bool> d) -> asio::awaitable<void> {
      co_await wait_cancel_signal(std::move(r));
      *d = true;
    }(std::move(rx), done), asio::detached);
    io.restart();
    io.poll();
    return done;
  };
  {
    auto [tx, rx] = async::watch<bool>(true);
    // A receiver created as true completes on the first poll, with no change needed.
    EXPECT_TRUE(*run(rx));  // already true
  }
  {
    auto [tx, rx] = async::watch<bool>(false);
    auto done = run(rx);
    EXPECT_FALSE(*done);
    // Sending the same value false still wakes the waiter: any send counts, not only a new value.
    tx.send(false);  // any change, whatever the value
    io.restart();
    io.poll();
    EXPECT_TRUE(*done);
  }
  {
    auto [tx, rx] = async::watch<bool>(false);
    auto done = run(rx);
    EXPECT_FALSE(*done);
    // Closing the sender also completes the wait, so a body never hangs once its gate's owner
    // goes.
    tx.close();  // the sending side is dropped
    io.restart();
    io.poll();
    EXPECT_TRUE(*done);
  }
}

}  // namespace
}  // namespace ring
