// The RingClient event emitter and the forwarders, over the fake Node-API and a real client
// state.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "napi/tests/fixture.h"
#include "ring-core/src/client/client_state.h"
#include "ringlink/src/native_api/client_events.h"

namespace ring::binding {
namespace {

using napi::testing::FakeThreadsafeFunction;
using napi::testing::FakeValue;

// Fixture over the fake Node-API environment that hands out two kinds of task starter (one running
// work on a pool thread, one holding it until the test runs it) plus helpers to register listeners
// and to pick out the JavaScript calls made to one function.
class ClientEventsTest : public napi::testing::FakeNapiTest {
 protected:
  void TearDown() override {
    // The host finalises every function before the environment goes.
    for (auto& t : fake.tsfns) fake.finalize_threadsafe_function(t.get());
    // Runs only after every threadsafe function has been finalised, so that references released by
    // those finalisers are already gone when the fake collects its values and the base fixture
    // tears the environment down.
    fake.collect_all();
    FakeNapiTest::TearDown();
  }

  // A worker that records the threads its tasks ran on.
  TaskStarter worker_starter() {
    // Each task is posted to the one-thread pool and records its thread id under worker_lock_
    // before running. The starter returns true, reporting the task as started.
    return [this](std::function<void()> work) {
      asio::post(pool_, [this, work = std::move(work)] {
        {
          std::lock_guard guard(worker_lock_);
          worker_threads_.push_back(std::this_thread::get_id());
        }
        work();
      });
      return true;
    };
  }
  // Waits for every posted task, so worker_threads_ and the blocking-call counters can be read on
  // the test thread afterwards.
  void join_worker() { pool_.join(); }

  // Tasks started by the forwarders, run when the test says so.
  TaskStarter deferred_starter() {
    // Keeps each task in deferred_ so the test decides when it runs, and on which thread: the one
    // calling run_deferred.
    return [this](std::function<void()> work) {
      deferred_.push_back(std::move(work));
      return true;
    };
  }
  void run_deferred() {
    // Moving the list out first means a task that starts another task appends to a fresh deferred_
    // and not to the vector being walked. The clear leaves the moved-from vector in a known empty
    // state.
    auto tasks = std::move(deferred_);
    deferred_.clear();
    for (auto& task : tasks) task();
  }

  // The optional log slot is where critical records go, and tasks the emitter starts run on the
  // worker pool.
  std::shared_ptr<RingClientEvents> make_events(std::shared_ptr<ListenerSlot> log = nullptr) {
    return std::make_shared<RingClientEvents>(std::move(log), worker_starter());
  }
  // ASSERT_TRUE inside a void helper only leaves the helper, so a failed registration is reported
  // but the calling test goes on.
  void on(RingClientEvents& events, std::string_view name, FakeValue* fn, bool once = false) {
    auto added = events.add_listener(env, name, n(fn), once);
    ASSERT_TRUE(added.ok()) << added.error().message;
  }
  // Returns pointers into fake.js_calls in call order. These pointers are invalid once js_calls is
  // cleared or grows.
  std::vector<const napi::testing::FakeEnv::JsCall*> calls_of(FakeValue* fn) {
    std::vector<const napi::testing::FakeEnv::JsCall*> out;
    for (const auto& call : fake.js_calls) {
      if (call.function == fn) out.push_back(&call);
    }
    return out;
  }
  // Keeps the order in which the fake stored the properties, so tests can check key order as well
  // as the key set.
  std::vector<std::string> property_names(FakeValue* object) {
    std::vector<std::string> out;
    for (const auto& p : object->properties) out.push_back(p.name);
    return out;
  }
  std::shared_ptr<ListenerSlot> slot_with(const std::string& name, FakeValue* fn) {
    auto slot = std::make_shared<ListenerSlot>(name);
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. The slot
    // is returned even if set failed.
    EXPECT_TRUE(slot->set(env, n(fn)).ok());
    return slot;
  }
  static std::string failure_text(const Result<void, CallbackError>& result) {
    // Turns success and failure into one string, so a single EXPECT_EQ checks both that the call
    // failed and what it said.
    return result.ok() ? std::string("ok") : result.error().to_string();
  }

  // With a single thread, worker tasks run one after another and never on the test thread.
  asio::thread_pool pool_{1};
  std::mutex worker_lock_;
  std::vector<std::thread::id> worker_threads_;
  std::vector<std::function<void()>> deferred_;
};

// Unknown names are refused with napi_invalid_arg, and "Battery" next to the accepted "battery"
// shows that names are matched case-sensitively.
TEST_F(ClientEventsTest, RegistrationTable) {
  auto events = make_events();
  FakeValue* fn = fake.function("listener");

  struct Refused {
    std::string name;
    std::string message;
  };
  for (const Refused& c : {Refused{"Battery", "unknown RingClient event: Battery"},
                           Refused{"foo", "unknown RingClient event: foo"}}) {
    auto added = events->add_listener(env, c.name, n(fn), false);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error().status, napi_invalid_arg);
    EXPECT_EQ(added.error().message, c.message);
  }
  EXPECT_EQ(events->listener_count(), 0u);
  EXPECT_EQ(fake.live_references, 0);  // the reference made first is released again
  // A refused name leaves no threadsafe function behind.
  EXPECT_TRUE(fake.tsfns.empty());

  // One function twice: two listeners, called twice per event; queue limits by event.
  on(*events, "battery", fn);
  // The same function registered twice gives two listeners, each with its own threadsafe function:
  // tsfns[0] and [1] are the battery listeners and tsfns[2] is the once audio listener.
  on(*events, "battery", fn);
  on(*events, "audio", fn, true);
  // Battery queues hold 64 calls and audio queues hold 8. The overflow tests below depend on these
  // two numbers.
  EXPECT_EQ(fake.tsfns[0]->max_queue, 64u);
  EXPECT_EQ(fake.tsfns[2]->max_queue, 8u);
  EXPECT_FALSE(fake.tsfns[0]->referenced);  // weak
  EXPECT_TRUE(events->emit(events::Battery{50}).ok());
  fake.drain_threadsafe_functions();
  // Both battery listeners ran once each. The audio listener did not run.
  EXPECT_EQ(calls_of(fn).size(), 2u);

  // off removes the newer registration only; its function is aborted.
  auto removed = events->remove_listener(env, "battery", n(fn));
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(fake.tsfns[1]->aborted);
  EXPECT_FALSE(fake.tsfns[0]->released);
  EXPECT_TRUE(events->emit(events::Battery{51}).ok());
  fake.drain_threadsafe_functions();
  // Three in total: two from the first emit and one from the remaining battery listener.
  EXPECT_EQ(calls_of(fn).size(), 3u);
  EXPECT_EQ(fake.live_references, 2);  // the removed listener's reference went with its finaliser

  // Unknown pairs remove nothing.
  FakeValue* stranger = fake.function("stranger");
  // The three pairs are an unknown name, a known name with a function that was never registered,
  // and a registered function under an event it was not registered for.
  for (auto [name, value] : {std::pair<std::string, FakeValue*>{"foo", fn}, {"battery", stranger}, {"heartRate", fn}}) {
    auto none = events->remove_listener(env, name, n(value));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none) << name;
  }
  // The remaining listeners are the older battery listener and the once audio listener, which has
  // had no event yet.
  EXPECT_EQ(events->listener_count(), 2u);

  // Closed: refusals, emit drops, off finds nothing, a second close returns at once.
  ASSERT_TRUE(events->close().ok());
  EXPECT_TRUE(fake.tsfns[0]->aborted);
  EXPECT_TRUE(fake.tsfns[2]->aborted);
  auto closed = events->add_listener(env, "battery", n(fn), false);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().status, napi_closing);
  EXPECT_EQ(closed.error().message, "RingClient events are closed");
  // Emitting after close reports the same error as an environment that is closing.
  EXPECT_EQ(failure_text(events->emit(events::Battery{1})), CallbackError::environment_closing().to_string());
  auto after = events->remove_listener(env, "battery", n(fn));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
  // Counts the aborting releases made so far. An unchanged count after the second close shows it
  // released nothing.
  auto releases = std::count(fake.calls.begin(), fake.calls.end(), "napi_release_threadsafe_function(abort)");
  EXPECT_TRUE(events->close().ok());
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_release_threadsafe_function(abort)"), releases);
}

// Nothing drains the fake queues while emitting, so the 65th battery call and the 9th audio call
// find their queue full.
TEST_F(ClientEventsTest, QueueLimitsDropTheCallWithItsFailure) {
  auto events = make_events();
  FakeValue* fn = fake.function("listener");
  on(*events, "battery", fn);
  on(*events, "audio", fn);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(events->emit(events::Battery{1}).ok());
  EXPECT_EQ(failure_text(events->emit(events::Battery{2})), "battery callback queue full");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(events->emit(events::Audio{{1, 2}, 1}).ok());
  auto audio = events->emit(events::Audio{{3}, 1});
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), CallbackError::audio_queue_full());
  EXPECT_EQ(events->listener_count(), 2u);  // both stay registered
  fake.drain_threadsafe_functions();
  // 72 = 64 battery + 8 audio. The refused calls never reach JavaScript.
  EXPECT_EQ(calls_of(fn).size(), 72u);
}

// A once listener is removed at its first event even when that event's call is refused, and its
// function is released normally, not aborted.
TEST_F(ClientEventsTest, AOnceListenerLeavesAtItsFirstEventEvenWhenItsCallIsDropped) {
  auto events = make_events();
  FakeValue* fn = fake.function("once");
  on(*events, "step", fn, true);
  // The next napi_call_threadsafe_function answers napi_queue_full, so the listener's one call
  // fails.
  fake.fail_once["napi_call_threadsafe_function"] = napi_queue_full;
  EXPECT_EQ(failure_text(events->emit(events::Step{10})), "step callback queue full");
  EXPECT_EQ(events->listener_count(), 0u);
  EXPECT_TRUE(fake.tsfns.back()->released);  // done: released, not aborted
  EXPECT_FALSE(fake.tsfns.back()->aborted);
  EXPECT_TRUE(events->emit(events::Step{11}).ok());  // no listener: nothing queued
  fake.drain_threadsafe_functions();
  EXPECT_TRUE(calls_of(fn).empty());
  EXPECT_EQ(fake.live_references, 0);

  // A once listener whose call was queued runs once.
  FakeValue* second = fake.function("second");
  on(*events, "step", second, true);
  EXPECT_TRUE(events->emit(events::Step{12}).ok());
  // Step 13 finds no listener, because the once listener left at step 12; the argument check below
  // confirms which event it got.
  EXPECT_TRUE(events->emit(events::Step{13}).ok());
  fake.drain_threadsafe_functions();
  ASSERT_EQ(calls_of(second).size(), 1u);
  EXPECT_EQ(calls_of(second)[0]->args[0]->number, 12);
  EXPECT_TRUE(fake.tsfns.back()->finalized);  // released after its call, then finalised
  EXPECT_EQ(fake.live_references, 0);
}

// Unlike other events, an error listener whose queue overflows is removed. A critical log record
// about it is sent through the log slot by a blocking call made on a worker thread.
TEST_F(ClientEventsTest, AnOverflowingErrorListenerIsRemovedAndTheCriticalRecordGoesFromAWorker) {
  FakeValue* log_fn = fake.function("log");
  auto log = slot_with("log", log_fn);
  // slot_with created the log slot's threadsafe function, so it is the newest one at this point.
  FakeThreadsafeFunction* log_tsfn = fake.tsfns.back().get();
  auto events = make_events(log);
  FakeValue* fn = fake.function("onError");
  FakeValue* other = fake.function("otherError");
  on(*events, "error", fn);
  FakeThreadsafeFunction* error_tsfn = fake.tsfns.back().get();
  // Fills the first error listener's queue (64) before the second listener exists, so the second
  // one has room for the overflow event.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(events->emit(events::Error{"e"}).ok());
  on(*events, "error", other);

  // This thread is the JavaScript thread: the blocking call must not be made here.
  EXPECT_EQ(failure_text(events->emit(events::Error{"overflow"})), "error callback queue full");
  EXPECT_EQ(events->listener_count(), 1u);  // the other error listener stays
  // Aborted rather than released; as the drain below shows, its 64 queued calls are thrown away.
  EXPECT_TRUE(error_tsfn->aborted);
  join_worker();
  ASSERT_EQ(worker_threads_.size(), 1u);
  EXPECT_NE(worker_threads_[0], std::this_thread::get_id());
  // Exactly one blocking call, made from the pool thread and never from the test thread, which
  // plays the JavaScript thread.
  EXPECT_EQ(log_tsfn->blocking_calls, 1);
  EXPECT_EQ(log_tsfn->blocking_calls_on_js_thread, 0);

  fake.drain_threadsafe_functions();
  EXPECT_TRUE(calls_of(fn).empty());  // its queued calls were discarded
  // The second listener only ever saw the overflowing event.
  EXPECT_EQ(calls_of(other).size(), 1u);
  auto records = calls_of(log_fn);
  ASSERT_EQ(records.size(), 1u);
  FakeValue* record = records[0]->args[0];
  // Alphabetical key order: the same order the JSON-converted log entry has in
  // JsonBecomesJavaScriptValues, and not the level-first order of log_entry_object.
  EXPECT_EQ(property_names(record), (std::vector<std::string>{"args", "event", "level", "message"}));
  EXPECT_EQ(text(record->get("level")), "error");
  EXPECT_EQ(text(record->get("event")), "error");
  ASSERT_EQ(record->get("args")->elements.size(), 2u);
  EXPECT_EQ(text(record->get("args")->elements[0]), "error listener");
  EXPECT_EQ(text(record->get("args")->elements[1]), "queue full");
  EXPECT_EQ(text(record->get("message")), "[ring] critical: error listener removed after callback queue overflow");
}

// A napi_closing answer means the host is tearing the function down, so the emitter forgets the
// listener instead of aborting it.
TEST_F(ClientEventsTest, AListenerWhoseCallAnswersClosingIsForgottenNotAborted) {
  auto events = make_events();
  FakeValue* fn = fake.function("listener");
  on(*events, "version", fn);
  fake.fail_once["napi_call_threadsafe_function"] = napi_closing;
  EXPECT_EQ(failure_text(events->emit(events::Version{"1"})), CallbackError::environment_closing().to_string());
  EXPECT_EQ(events->listener_count(), 0u);
  // No aborting release was made for the forgotten listener.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_release_threadsafe_function(abort)"), 0);
  // The host finalises it on its own; the reference goes with it.
  fake.finalize_threadsafe_function(fake.tsfns.back().get());
  EXPECT_EQ(fake.live_references, 0);
  // Closing after the only listener has gone still succeeds.
  EXPECT_TRUE(events->close().ok());
}

// Property names and a check of each argument, by event.
struct PayloadCase {
  // Each case pairs one event value with the number of arguments its listener must get and a check
  // of those arguments.
  ClientEvent event;
  std::size_t argc;
  std::function<void(const std::vector<FakeValue*>&, napi::testing::FakeEnv&)> check;
};

// A free copy of property_names, because the case lambdas capture nothing and cannot reach fixture
// members.
std::vector<std::string> names_of(FakeValue* object) {
  std::vector<std::string> out;
  for (const auto& p : object->properties) out.push_back(p.name);
  return out;
}

// Registers one listener per event name. For each case it checks that exactly that event's
// listener was called once, with this undefined and the expected arguments. The seen vector proves
// every event has at least one case.
TEST_F(ClientEventsTest, PayloadTable) {
  using S = std::vector<std::string>;
  HistoryRecord history;
  history.measure_type = 2;
  history.time = 1700000000;
  history.heart_rate = 72;
  // An infinite temperature is not finite and must come out as null. history_temp checks that a
  // finite value passes through unchanged.
  history.temperature = std::numeric_limits<double>::infinity();
  history.raw = {0, 255};
  HistoryRecord history_temp = history;
  history_temp.temperature = 36.5;
  ring::FileListItem item{1, 3, 4096, "a.opus", {7, 8}};

  std::vector<PayloadCase> cases = {
      {events::StateChange{ConnectionState::Connected}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->text, "connected"); }},
      {events::Battery{87}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 87); }},
      {events::ChargingState{ChargingState::Full}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->text, "full"); }},
      {events::BatteryStatus{std::nullopt, ChargingState::Charging}, 1,
       [](auto& a, auto&) {
         // With percent absent the property is left out altogether rather than set to null.
         EXPECT_EQ(names_of(a[0]), S{"chargingState"});
         EXPECT_EQ(a[0]->get("chargingState")->text, "charging");
       }},
      {events::BatteryStatus{55, ChargingState::NotCharging}, 1,
       [](auto& a, auto&) {
         // When percent is present it follows chargingState, so this object keeps a fixed order
         // rather than sorting its keys.
         EXPECT_EQ(names_of(a[0]), (S{"chargingState", "percent"}));
         EXPECT_EQ(a[0]->get("percent")->number, 55);
       }},
      {events::Version{"1.2.3"}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->text, "1.2.3"); }},
      {events::Key{4, {9, 8}}, 2,
       [](auto& a, auto&) {
         EXPECT_EQ(a[0]->number, 4);
         // Key bytes arrive as a Node buffer, while history raw bytes below arrive as a plain
         // array of numbers.
         EXPECT_TRUE(a[1]->is_buffer);
         EXPECT_EQ(a[1]->length(), 2u);
       }},
      {events::Audio{{1, -2, 3, -4}, 2}, 2,
       [](auto& a, auto&) {
         EXPECT_TRUE(a[0]->is_typedarray);
         // Audio samples arrive as an Int16Array whose length is the sample count, here 4.
         EXPECT_EQ(a[0]->typedarray_type, napi_int16_array);
         EXPECT_EQ(a[0]->typedarray_length, 4u);
         EXPECT_EQ(a[1]->number, 2);
       }},
      {events::AudioDiscontinuity{events::DiscontinuityReason::OldSequenceRestart, 10, 2, std::nullopt, {1}}, 1,
       [](auto& a, auto&) {
         // With no skipped count the property is omitted, and the other four keep this order.
         EXPECT_EQ(names_of(a[0]), (S{"reason", "expectedSeq", "observedSeq", "raw"}));
         EXPECT_EQ(a[0]->get("reason")->text, "oldSequenceRestart");
       }},
      {events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, 10, 14, 4, {1}}, 1,
       [](auto& a, auto&) {
         // When a skipped count exists it is appended last, after raw.
         EXPECT_EQ(names_of(a[0]), (S{"reason", "expectedSeq", "observedSeq", "raw", "skippedPacketCount"}));
         EXPECT_EQ(a[0]->get("reason")->text, "bufferedGapSkip");
         EXPECT_EQ(a[0]->get("observedSeq")->number, 14);
         EXPECT_EQ(a[0]->get("skippedPacketCount")->number, 4);
       }},
      {events::FileListItem{item}, 1,
       [](auto& a, auto&) {
         EXPECT_EQ(names_of(a[0]), (S{"index", "total", "size", "name", "raw"}));
         EXPECT_EQ(a[0]->get("name")->text, "a.opus");
       }},
      {events::HeartRate{61}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 61); }},
      {events::Spo2{98}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 98); }},
      {events::Temperature{36.6}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 36.6); }},
      {events::BloodPressure{120, 80}, 2,
       [](auto& a, auto&) {
         EXPECT_EQ(a[0]->number, 120);
         EXPECT_EQ(a[1]->number, 80);
       }},
      {events::Step{4294967295u}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 4294967295.0); }},
      {events::HistoryRecord{history}, 1,
       [](auto& a, auto&) {
         // History record keys come out in alphabetical order.
         EXPECT_EQ(names_of(a[0]), (S{"batteryLevel", "bloodPressureHigh", "bloodPressureLow", "heartRate",
                                      "measureType", "raw", "step", "temperature", "time"}));
         EXPECT_EQ(a[0]->get("temperature")->type, napi_null);  // not finite
         // Fields not set on this record come out as null.
         EXPECT_EQ(a[0]->get("batteryLevel")->type, napi_null);
         EXPECT_EQ(a[0]->get("step")->type, napi_null);
         EXPECT_EQ(a[0]->get("heartRate")->number, 72);
         FakeValue* raw = a[0]->get("raw");
         ASSERT_EQ(raw->elements.size(), 2u);
         // Each raw byte becomes a JavaScript number, including 255.
         EXPECT_EQ(raw->elements[0]->type, napi_number);
         EXPECT_EQ(raw->elements[1]->number, 255);
         EXPECT_EQ(a[0]->get("time")->number, 1700000000);
       }},
      {events::HistoryRecord{history_temp}, 1,
       [](auto& a, auto&) { EXPECT_EQ(a[0]->get("temperature")->number, 36.5); }},
      {events::OtaProgress{OtaProgress{std::nan(""), "upload"}}, 1,
       [](auto& a, auto&) {
         // A NaN percent becomes null.
         EXPECT_EQ(names_of(a[0]), (S{"percent", "phase"}));
         EXPECT_EQ(a[0]->get("percent")->type, napi_null);
         EXPECT_EQ(a[0]->get("phase")->text, "upload");
       }},
      {events::OtaProgress{OtaProgress{42.5, "verify"}}, 1,
       [](auto& a, auto&) { EXPECT_EQ(a[0]->get("percent")->number, 42.5); }},
      {events::Reconnecting{3}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->number, 3); }},
      {events::ReconnectGaveUp{"gave up"}, 1, [](auto& a, auto&) { EXPECT_EQ(a[0]->text, "gave up"); }},
      {events::Response{ParsedResponse{}}, 1,
       [](auto& a, auto&) {
         EXPECT_EQ(a[0]->type, napi_object);
         auto names = names_of(a[0]);
         // Response objects are built with sorted keys and always carry kind, even from a default
         // ParsedResponse.
         EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
         EXPECT_NE(a[0]->get("kind"), nullptr);
       }},
      {events::Error{"boom"}, 1,
       [](auto& a, auto&) {
         // The Error event delivers a real JavaScript error carrying message and code.
         EXPECT_TRUE(a[0]->is_error);
         EXPECT_EQ(a[0]->get("message")->text, "boom");
         EXPECT_EQ(a[0]->get("code")->text, "GenericFailure");
       }},
  };

  auto events = make_events();
  std::vector<FakeValue*> fns;
  // Registers in RING_CLIENT_EVENT_NAMES order, so fns[id] is the listener for the event whose
  // variant index is id.
  for (std::size_t id = 0; id < RING_CLIENT_EVENT_NAMES.size(); ++id) {
    fns.push_back(fake.function(std::string(RING_CLIENT_EVENT_NAMES[id])));
    on(*events, RING_CLIENT_EVENT_NAMES[id], fns.back());
  }
  std::vector<bool> seen(RING_CLIENT_EVENT_NAMES.size(), false);
  for (auto& c : cases) {
    // The variant index of the ClientEvent is the event's position in the names table.
    const std::size_t id = c.event.index();
    seen[id] = true;
    SCOPED_TRACE(RING_CLIENT_EVENT_NAMES[id]);
    // Cleared per case so the single-call assertion sees only this case's call.
    fake.js_calls.clear();
    ASSERT_TRUE(events->emit(c.event).ok());
    fake.drain_threadsafe_functions();
    ASSERT_EQ(fake.js_calls.size(), 1u);
    EXPECT_EQ(fake.js_calls[0].function, fns[id]);
    EXPECT_EQ(fake.js_calls[0].this_value->type, napi_undefined);
    ASSERT_EQ(fake.js_calls[0].args.size(), c.argc);
    c.check(fake.js_calls[0].args, fake);
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

TEST_F(ClientEventsTest, JsonBecomesJavaScriptValues) {
  nlohmann::json json = nlohmann::json::parse(
      R"({"z": 1, "a": [true, null, "s"], "M": -5, "big": 18446744073709551615, "edge": 9223372036854775807,
          "f": 0.5})");
  // Object keys come out sorted. Integers that fit in int64 become numbers, and a larger unsigned
  // value becomes a string with its exact digits.
  auto value = json_to_js(env, json);
  ASSERT_TRUE(value.ok());
  FakeValue* object = v(*value);
  EXPECT_EQ(property_names(object), (std::vector<std::string>{"M", "a", "big", "edge", "f", "z"}));
  EXPECT_EQ(object->get("M")->number, -5);
  // 18446744073709551615 exceeds int64, so it becomes a string, while int64's maximum just below
  // stays a number.
  EXPECT_EQ(object->get("big")->type, napi_string);
  EXPECT_EQ(object->get("big")->text, "18446744073709551615");
  EXPECT_EQ(object->get("edge")->type, napi_number);
  EXPECT_EQ(object->get("f")->number, 0.5);
  FakeValue* array = object->get("a");
  ASSERT_EQ(array->elements.size(), 3u);
  EXPECT_TRUE(array->elements[0]->boolean);
  EXPECT_EQ(array->elements[1]->type, napi_null);
  EXPECT_EQ(array->elements[2]->text, "s");
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_create_int64"), 3);  // z, M, edge

  // LogEntry in both orders.
  LogEntry entry{LogLevel::Warn, LogEventKind::Tx, {"a", "b"}, "written"};
  // log_entry_object keeps the level, event, args, message order, while going through
  // log_entry_json and json_to_js yields sorted keys.
  auto taken = log_entry_object(env, entry);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(property_names(v(*taken)), (std::vector<std::string>{"level", "event", "args", "message"}));
  EXPECT_EQ(text(v(*taken)->get("level")), "warn");
  EXPECT_EQ(text(v(*taken)->get("event")), "tx");
  auto forwarded = json_to_js(env, log_entry_json(entry));
  ASSERT_TRUE(forwarded.ok());
  EXPECT_EQ(property_names(v(*forwarded)), (std::vector<std::string>{"args", "event", "level", "message"}));
}

// Native callback that throws a JavaScript error and returns no value. It is used both as a
// listener and as the log callback.
napi_value throwing(napi_env env, napi_callback_info) {
  napi::api().throw_error(env, "E", "listener threw");
  return nullptr;
}

// One listener throwing must not stop later listeners, remove the once listener abnormally, or
// leave an exception pending. An exception thrown by the log callback is not reported as uncaught
// and does not clear the log slot.
TEST_F(ClientEventsTest, AThrowingListenerDoesNotStopTheOthersAndAThrowingLogCallbackChangesNothing) {
  FakeValue* log_fn = fake.function("log", &throwing);
  auto log = slot_with("log", log_fn);
  auto events = make_events(log);
  FakeValue* thrower = fake.function("thrower", &throwing);
  FakeValue* quiet = fake.function("quiet");
  on(*events, "heartRate", thrower, true);
  FakeThreadsafeFunction* thrower_tsfn = fake.tsfns.back().get();
  on(*events, "heartRate", quiet);
  EXPECT_TRUE(events->emit(events::HeartRate{70}).ok());
  // Queues a record on the throwing log callback alongside the listener calls, so both throws
  // happen in the same drain.
  forward_log_record(log, LogEntry{LogLevel::Info, LogEventKind::HeartRate, {"70"}, "hr"});
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(thrower).size(), 1u);
  EXPECT_EQ(calls_of(quiet).size(), 1u);
  EXPECT_EQ(calls_of(log_fn).size(), 1u);
  // Only the listener's throw surfaces as uncaught. The log callback's throw is swallowed.
  ASSERT_EQ(fake.uncaught.size(), 1u);  // the listener's, not the log callback's
  EXPECT_EQ(text(fake.uncaught[0]->get("message")), "listener threw");
  EXPECT_TRUE(thrower_tsfn->finalized);  // the once listener was let go despite the throw
  EXPECT_FALSE(thrower_tsfn->aborted);
  EXPECT_EQ(fake.pending_exception, nullptr);
  EXPECT_TRUE(log->holds_function());
  // The once thrower has gone, so only the quiet listener runs again.
  EXPECT_TRUE(events->emit(events::HeartRate{71}).ok());
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(quiet).size(), 2u);
}

// ---- Forwarding over a real client state -------------------------------------------------

class ForwardingTest : public ClientEventsTest {
 protected:
  // Wires a real ClientState to the emitter: failure tasks are deferred, audio-overflow tasks are
  // only counted, and the forwarder is pushed onto the state as an event listener. on_error_
  // collects every Error event the forwarding produces.
  void SetUp() override {
    ClientEventsTest::SetUp();
    events_ = make_events();
    forwarder_.events = events_;
    forwarder_.session = state_;
    forwarder_.start_task = deferred_starter();
    forwarder_.start_audio_overflow = [this](const std::shared_ptr<ClientState>& s) {
      EXPECT_EQ(s, state_);
      ++audio_overflow_tasks_;
    };
    state_->push_handle(client_event_listener(forwarder_));
    on(*events_, "error", on_error_);
  }
  // Emits through the state under its lock, so the event takes the same path as one from the
  // client.
  void raise(ClientEvent event) { state_->lock()->emit(std::move(event)); }
  std::vector<std::string> error_texts() {
    std::vector<std::string> out;
    for (auto* call : calls_of(on_error_)) out.push_back(text(call->args[0]->get("message")));
    return out;
  }

  std::shared_ptr<ClientState> state_ = ClientState::create();
  std::shared_ptr<RingClientEvents> events_;
  ClientEventForwarder forwarder_;
  // Default member initialisers run before SetUp but after the base fixture is built, so fake
  // already exists here.
  FakeValue* on_error_ = fake.function("onError");
  int audio_overflow_tasks_ = 0;
};

TEST_F(ForwardingTest, AFullBatteryQueueBecomesAnErrorEventThroughTheClientState) {
  on(*events_, "battery", fake.function("battery"));
  // The 65th battery call overflows, and the forwarder starts exactly one failure task instead of
  // emitting the error inline.
  for (int i = 0; i < 65; ++i) raise(events::Battery{50});
  ASSERT_EQ(deferred_.size(), 1u);
  run_deferred();  // callback_failure_task
  fake.drain_threadsafe_functions();
  EXPECT_EQ(error_texts(), std::vector<std::string>{"battery callback queue full"});
  // Reporting the failure through the state also leaves an Error log record.
  auto logs = state_->take_logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const LogRecord& r) {
    return r.entry.kind == LogEventKind::Error;
  }));
}

TEST_F(ForwardingTest, FailuresOfErrorEventsAndWhileClosingGiveNothing) {
  // Calls 1 to 64 fill the queue, the 65th overflows and removes on_error_, and the 66th finds no
  // listener. Failures of Error events never start a failure task.
  for (int i = 0; i < 66; ++i) raise(events::Error{"x"});
  EXPECT_TRUE(deferred_.empty());
  EXPECT_EQ(events_->listener_count(), 0u);  // the overflowing error listener left

  on(*events_, "battery", fake.function("battery"));
  // After close, battery, reconnecting and link-error forwarding all fail quietly, with no failure
  // task.
  ASSERT_TRUE(events_->close().ok());
  raise(events::Battery{1});
  forward_reconnecting(*events_, 2);
  forward_link_error(*events_, {}, "scan failed");
  EXPECT_TRUE(deferred_.empty());
}

TEST_F(ForwardingTest, AudioOverflowStartsTheTaskOnceUntilTheFlagIsCleared) {
  on(*events_, "audio", fake.function("audio"));
  // Eight calls fill the audio queue without starting a task. The ninth overflows and starts the
  // task, and the tenth finds the flag already set.
  for (int i = 0; i < 8; ++i) raise(events::Audio{{1}, 1});
  EXPECT_EQ(audio_overflow_tasks_, 0);
  raise(events::Audio{{1}, 1});
  raise(events::Audio{{1}, 1});
  EXPECT_EQ(audio_overflow_tasks_, 1);
  EXPECT_TRUE(forwarder_.audio_overflow_flag->load());
  forwarder_.audio_overflow_flag->store(false);  // as startRecording does
  raise(events::Audio{{1}, 1});
  EXPECT_EQ(audio_overflow_tasks_, 2);
  EXPECT_TRUE(deferred_.empty());  // no failure report for audio

  // Without a session nothing is started, but the flag is taken.
  forwarder_.audio_overflow_flag->store(false);
  // The copy shares the same audio_overflow_flag, so clearing it above applies to the orphan too.
  ClientEventForwarder orphan = forwarder_;
  orphan.session.reset();
  forward_client_event(orphan, events::Audio{{1}, 1});
  EXPECT_EQ(audio_overflow_tasks_, 2);
}

TEST_F(ForwardingTest, ProgressReconnectingAndOtaFailuresBecomeErrorEvents) {
  FakeValue* progress_fn = fake.function("progress");
  auto progress = slot_with("downloadProgress", progress_fn);
  // The 65th value overflows the slot's 64-call queue and is reported straight to the emitter as
  // an Error event, with no deferred task.
  for (int i = 0; i < 65; ++i) forward_download_progress(*events_, *progress, i, 100, i);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(error_texts(), std::vector<std::string>{"downloadProgress callback queue full"});
  auto calls = calls_of(progress_fn);
  ASSERT_EQ(calls.size(), 64u);
  EXPECT_EQ(names_of(calls[3]->args[0]), (std::vector<std::string>{"received", "total", "percent"}));
  // Calls are in order, so call 3 carries received 3.
  EXPECT_EQ(calls[3]->args[0]->get("received")->number, 3);

  // Closing: nothing reported, and later values do not call the callback.
  fake.fail_once["napi_call_threadsafe_function"] = napi_closing;
  // This call is answered with napi_closing. The next value is not delivered either, and no error
  // is reported for either.
  forward_download_progress(*events_, *progress, 1, 2, 50);
  forward_download_progress(*events_, *progress, 2, 2, 100);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(progress_fn).size(), 64u);
  EXPECT_EQ(error_texts().size(), 1u);

  FakeValue* reconnecting = fake.function("reconnecting");
  on(*events_, "reconnecting", reconnecting);
  // A generic failure is reported as "<event> callback failed: GenericFailure", whereas a full
  // queue reads "<event> callback queue full".
  fake.fail_once["napi_call_threadsafe_function"] = napi_generic_failure;
  forward_reconnecting(*events_, 4);
  on(*events_, "otaProgress", fake.function("ota"));
  fake.fail_once["napi_call_threadsafe_function"] = napi_queue_full;
  forward_ota_progress(*events_, OtaProgress{10, "upload"});
  fake.drain_threadsafe_functions();
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"downloadProgress callback queue full",
                                                     "reconnecting callback failed: GenericFailure",
                                                     "otaProgress callback queue full"}));
}

TEST_F(ForwardingTest, LinkErrorsGoThroughTheSessionWhenItExists) {
  FakeValue* states = fake.function("stateChange");
  on(*events_, "stateChange", states);
  state_->lock()->set_connection_state(ConnectionState::Scanning);
  // With a session, the link error moves the state to failed (the second stateChange after
  // scanning) and then raises the error.
  forward_link_error(*events_, state_, "adapter gone");
  fake.drain_threadsafe_functions();
  auto changes = calls_of(states);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(text(changes[1]->args[0]), "failed");
  EXPECT_EQ(error_texts(), std::vector<std::string>{"adapter gone"});

  // Without a session: straight to the emitter; a failure of that emit is a second Error event.
  fake.js_calls.clear();
  // Without a session only the Error event is emitted, and the connection state is not touched.
  forward_link_error(*events_, {}, "no core");
  fake.drain_threadsafe_functions();
  EXPECT_EQ(error_texts(), std::vector<std::string>{"no core"});
  EXPECT_EQ(calls_of(states).size(), 0u);
  fake.js_calls.clear();
  FakeValue* second = fake.function("second");
  on(*events_, "error", second);
  // The first listener's call fails, so that failure is emitted as a second Error event, which the
  // second listener receives after "flaky".
  fake.fail_once["napi_call_threadsafe_function"] = napi_generic_failure;  // the first listener's call
  forward_link_error(*events_, {}, "flaky");
  fake.drain_threadsafe_functions();
  ASSERT_EQ(calls_of(second).size(), 2u);
  EXPECT_EQ(text(calls_of(second)[0]->args[0]->get("message")), "flaky");
  EXPECT_EQ(text(calls_of(second)[1]->args[0]->get("message")), "error callback failed: GenericFailure");
}

// ---- Concurrency ---------------------------------------------------------------------------

TEST_F(ClientEventsTest, EmitFromSeveralThreadsWhileOffAndCloseRun) {
  // Four threads emit while the test thread removes listeners and then closes. Every threadsafe
  // function must end up released with no reference left.
  auto events = make_events();
  std::vector<FakeValue*> fns;
  for (int i = 0; i < 6; ++i) {
    fns.push_back(fake.function("listener" + std::to_string(i)));
    // Even indices listen to step and odd ones to battery. Listener 5 is a once listener.
    on(*events, i % 2 ? "battery" : "step", fns.back(), i == 5);
  }
  std::atomic<bool> go{false};
  std::atomic<int> emitted{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Results are ignored: full queues and the final close make some emits fail by design of
        // this test.
        auto result = t % 2 ? events->emit(events::Battery{1}) : events->emit(events::Step{1});
        (void)result;
        emitted.fetch_add(1);
      }
    });
  }
  go.store(true);
  while (emitted.load() < 100) std::this_thread::yield();
  // Removes listeners 0 to 3 while the emitters are still running.
  for (int i = 0; i < 4; ++i) {
    auto removed = events->remove_listener(env, i % 2 ? "battery" : "step", n(fns[i]));
    ASSERT_TRUE(removed.ok());
  }
  while (emitted.load() < 400) std::this_thread::yield();
  // Close can overlap the last emits, and after it every emit fails and no listener remains.
  ASSERT_TRUE(events->close().ok());
  for (auto& thread : emitters) thread.join();
  EXPECT_EQ(events->listener_count(), 0u);
  EXPECT_FALSE(events->emit(events::Battery{1}).ok());
  fake.drain_threadsafe_functions();
  for (auto& t : fake.tsfns) EXPECT_TRUE(t->released);
  EXPECT_EQ(fake.live_references, 0);
}

}  // namespace
}  // namespace ring::binding
