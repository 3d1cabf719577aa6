// Callback slots and the JavaScript-thread step of the callbacks of this layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "napi/tests/fixture.h"
#include "ringlink/src/native_api/callbacks.h"

namespace ring {
namespace {

using napi::testing::FakeThreadsafeFunction;
using napi::testing::FakeValue;

// Fixture that builds slots through the fake host and reads back the host's record of JavaScript
// calls, so each test can check what reached a function without running a real event loop.
class CallbacksTest : public napi::testing::FakeNapiTest {
 protected:
  // Sets fn into a new slot named name; a failed set is reported as a test failure carrying the
  // error's message, but the slot is still returned, without a function.
  std::shared_ptr<ListenerSlot> slot_with(const std::string& name, FakeValue* fn) {
    auto slot = std::make_shared<ListenerSlot>(name);
    auto set = slot->set(env, n(fn));
    EXPECT_TRUE(set.ok()) << (set ? "" : set.error().message);
    return slot;
  }
  // The fake keeps the threadsafe functions it creates in order, so this is the one made by the
  // most recent set and must be read right after that set.
  FakeThreadsafeFunction* last_tsfn() { return fake.tsfns.back().get(); }
  // Flattens the arguments of every recorded call to fn, in call order: two calls with one
  // argument each give a vector of two.
  std::vector<FakeValue*> args_of(FakeValue* fn) {
    std::vector<FakeValue*> out;
    for (const auto& call : fake.js_calls) {
      if (call.function == fn) out.insert(out.end(), call.args.begin(), call.args.end());
    }
    return out;
  }
  std::size_t calls_of(FakeValue* fn) {
    return std::count_if(fake.js_calls.begin(), fake.js_calls.end(), [&](const auto& c) { return c.function == fn; });
  }
};

// Five hands of five payload kinds must give exactly five calls, in hand order, each with
// undefined as this, checked one index per kind.
TEST_F(CallbacksTest, EachPayloadFormReachesTheFunction) {
  FakeValue* fn = fake.function("cb");
  auto slot = slot_with("notify", fn);
  FakeThreadsafeFunction* tsfn = last_tsfn();
  EXPECT_EQ(tsfn->max_queue, kCallbackQueueLimit);
  EXPECT_FALSE(tsfn->referenced);  // weak

  std::vector<std::uint8_t> bytes = {0xA1, 0xB2};
  // The address is kept so the test can show that the Buffer passed to JavaScript points at the
  // moved vector's own storage, not a copy.
  const void* storage = bytes.data();
  slot->hand(CallbackPayload::bytes(std::move(bytes)), nullptr);
  slot->hand(CallbackPayload::none(), nullptr);
  slot->hand(CallbackPayload::attempt(3), nullptr);
  slot->hand(CallbackPayload::error_text("adapter off"), nullptr);
  slot->hand(CallbackPayload::scan_device(ScanDevice::make("A", "R", -60, Bytes{0x10, 0xFF, 1, 2, 3, 4, 5, 6})),
             nullptr);
  // Nothing reaches JavaScript until the fake drains its queues, which stands in for the
  // JavaScript thread running the queued calls.
  fake.drain_threadsafe_functions();

  ASSERT_EQ(fake.js_calls.size(), 5u);
  for (const auto& call : fake.js_calls) EXPECT_EQ(call.this_value->type, napi_undefined);
  ASSERT_EQ(fake.js_calls[0].args.size(), 1u);
  FakeValue* buffer = fake.js_calls[0].args[0];
  EXPECT_TRUE(buffer->is_buffer);
  EXPECT_EQ(buffer->data(), storage);
  EXPECT_TRUE(fake.js_calls[1].args.empty());
  ASSERT_EQ(fake.js_calls[2].args.size(), 1u);
  EXPECT_EQ(fake.js_calls[2].args[0]->number, 3);
  FakeValue* error = fake.js_calls[3].args[0];
  EXPECT_TRUE(error->is_error);
  EXPECT_EQ(text(error->get("message")), "adapter off");
  // A text error becomes a JavaScript Error whose code is GenericFailure.
  EXPECT_EQ(text(error->get("code")), "GenericFailure");
  FakeValue* device = fake.js_calls[4].args[0];
  EXPECT_EQ(text(device->get("id")), "A");
  EXPECT_TRUE(device->get("isRing")->boolean);
  EXPECT_EQ(device->get("manufacturerData")->length(), 8u);
}

// Native function that leaves a pending exception behind, so the call step has to deal with it.
napi_value throwing(napi_env env, napi_callback_info) {
  napi::api().throw_error(env, "E", "thrown by the callback");
  return nullptr;
}

// Both hands still reach the throwing function, so an exception from one call does not stop later
// calls.
TEST_F(CallbacksTest, AThrowingCallbackIsDroppedAndAnUnbuildablePayloadIsUncaught) {
  FakeValue* fn = fake.function("throws", &throwing);
  auto slot = slot_with("disconnect", fn);
  slot->hand(CallbackPayload::none(), nullptr);
  slot->hand(CallbackPayload::none(), nullptr);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(fn), 2u);
  EXPECT_EQ(fake.pending_exception, nullptr);  // taken and dropped
  EXPECT_TRUE(fake.uncaught.empty());

  FakeValue* quiet = fake.function("quiet");
  auto other = slot_with("scan", quiet);
  // With object creation failing, the scan device payload cannot be turned into a JavaScript
  // value; the callback is then skipped and the host's failure message surfaces once as an
  // uncaught exception.
  fake.fail["napi_create_object"] = napi_generic_failure;
  other->hand(CallbackPayload::scan_device(ScanDevice::make("A", "", 0, std::nullopt)), nullptr);
  fake.drain_threadsafe_functions();
  fake.fail.clear();
  EXPECT_EQ(calls_of(quiet), 0u);
  ASSERT_EQ(fake.uncaught.size(), 1u);
  EXPECT_EQ(text(fake.uncaught[0]->get("message")), "Failed to create object");
}

TEST_F(CallbacksTest, AFullQueueReportsOnTheErrorSlot) {
  FakeValue* on_error = fake.function("onError");
  auto error_slot = slot_with("error", on_error);
  FakeValue* on_notify = fake.function("onNotify");
  // Failures of this notify slot are reported through error_slot instead of being lost.
  auto notify = ListenerSlot::with_error_slot(env, n(on_notify), "notify", error_slot);
  ASSERT_TRUE(notify.ok());
  // No drain happens between hands, so all 65 wait in one queue; with the limit at 64, the 65th
  // finds it full.
  for (int i = 0; i < 65; ++i) notify->hand(CallbackPayload::bytes({static_cast<std::uint8_t>(i)}));
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(on_notify), 64u);  // the 65th was dropped
  auto errors = args_of(on_error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(text(errors[0]->get("message")), "notify callback queue full");
  EXPECT_EQ(text(errors[0]->get("code")), "GenericFailure");
  // A full queue drops only that one payload; the slot keeps its function.
  EXPECT_TRUE(notify->slot->holds_function());

  // Any other failure is CallFailed with the status name.
  fake.fail_once["napi_call_threadsafe_function"] = napi_generic_failure;
  // fail_once makes just this hand's queueing fail, so the error callback's own report still gets
  // through.
  notify->hand(CallbackPayload::none());
  fake.drain_threadsafe_functions();
  errors = args_of(on_error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(text(errors[1]->get("message")), "notify callback failed: GenericFailure");

  // When the error callback's own call fails, that failure is dropped and reported nowhere.
  fake.fail["napi_call_threadsafe_function"] = napi_generic_failure;
  notify->hand(CallbackPayload::none());
  fake.fail.clear();
  fake.drain_threadsafe_functions();
  EXPECT_EQ(args_of(on_error).size(), 2u);

  // Without an error slot, or with an empty one, the failure goes nowhere.
  auto lonely = ListenerSlot::with_error_slot(env, n(fake.function("x")), "scan", nullptr);
  ASSERT_TRUE(lonely.ok());
  // Seventy undrained hands overflow the queue, yet with no error slot nothing is reported
  // anywhere.
  for (int i = 0; i < 70; ++i) lonely->hand(CallbackPayload::none());
  // An error slot without a function, an environment-closing error and an absent error all end
  // without a call to on_error.
  ListenerSlot::report_failure(std::make_shared<ListenerSlot>("error"), CallbackError::listener_queue_full("scan"));
  ListenerSlot::report_failure(error_slot, CallbackError::environment_closing());
  ListenerSlot::report_failure(error_slot, std::nullopt);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(args_of(on_error).size(), 2u);
}

// A released function must never be called, released again or otherwise touched by the slot once
// the host has closed it.
TEST_F(CallbacksTest, ClosingEmptiesTheSlotAndTheFunctionIsNeverTouchedAgain) {
  FakeValue* fn = fake.function("onNotify");
  auto slot = slot_with("notify", fn);
  FakeThreadsafeFunction* tsfn = last_tsfn();
  FakeValue* on_error = fake.function("onError");
  auto error_slot = slot_with("error", on_error);
  // The host closes the function (its environment is shutting down) and finalises it later.
  tsfn->released = true;
  // Handing to a function the host has closed empties the slot instead of queueing a call.
  slot->hand(CallbackPayload::none(), error_slot);
  EXPECT_FALSE(slot->holds_function());
  fake.finalize_threadsafe_function(tsfn);  // the fake stops the process on any later use
  // Hands, clear and clear_weak on the emptied slot do nothing, so the finalised function is never
  // reached.
  for (int i = 0; i < 3; ++i) slot->hand(CallbackPayload::none(), error_slot);
  slot->clear();
  ListenerSlot::clear_weak(slot);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(calls_of(fn), 0u);
  EXPECT_TRUE(args_of(on_error).empty());  // Closing is reported nowhere
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_release_threadsafe_function"), 0);
}

TEST_F(CallbacksTest, ReportFailureOnAClosingErrorSlotEmptiesIt) {
  auto error_slot = slot_with("error", fake.function("onError"));
  FakeThreadsafeFunction* tsfn = last_tsfn();
  tsfn->released = true;
  // report_failure finds the error slot's function closed and empties the slot rather than calling
  // it.
  ListenerSlot::report_failure(error_slot, CallbackError::call_failed("notify", napi_generic_failure));
  EXPECT_FALSE(error_slot->holds_function());
  fake.finalize_threadsafe_function(tsfn);
  // The second report meets an empty slot and makes no call.
  ListenerSlot::report_failure(error_slot, CallbackError::listener_queue_full("notify"));
  EXPECT_TRUE(fake.js_calls.empty());
}

TEST_F(CallbacksTest, SettingReplacesAndReleasesTheOldFunctionWhichStillDeliversItsQueue) {
  FakeValue* first = fake.function("first");
  FakeValue* second = fake.function("second");
  auto slot = slot_with("notify", first);
  FakeThreadsafeFunction* old_tsfn = last_tsfn();
  slot->hand(CallbackPayload::none(), nullptr);
  ASSERT_TRUE(slot->set(env, n(second)).ok());
  EXPECT_TRUE(old_tsfn->released);
  slot->hand(CallbackPayload::none(), nullptr);
  fake.drain_threadsafe_functions();  // the old one delivers its queued call, then is finalised
  EXPECT_EQ(calls_of(first), 1u);
  EXPECT_EQ(calls_of(second), 1u);
  EXPECT_TRUE(old_tsfn->finalized);
  EXPECT_TRUE(slot->holds_function());  // the old function's finaliser left the new one alone

  // A value that is no function is refused with the host's status.
  auto refused = slot->set(env, n(fake.number(1)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, napi_function_expected);
  EXPECT_TRUE(slot->holds_function());

  // clear_weak releases what the slot holds; on a slot that is gone it does nothing.
  std::weak_ptr<ListenerSlot> weak = slot;
  ListenerSlot::clear_weak(weak);
  EXPECT_FALSE(slot->holds_function());
  slot.reset();
  ListenerSlot::clear_weak(weak);
}

// Twenty rounds of a finaliser racing hands from another thread, to show the slot stops using a
// function once it is finalised.
TEST_F(CallbacksTest, AFinaliserClearingTheSlotWhileAnotherThreadHandsItValues) {
  for (int round = 0; round < 20; ++round) {
    auto slot = slot_with("notify", fake.function("cb"));
    FakeThreadsafeFunction* tsfn = last_tsfn();
    std::atomic<bool> go{false};
    // The thread waits for go, so its hands overlap the finalisation below instead of all
    // finishing first.
    std::thread link([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) slot->hand(CallbackPayload::bytes({1, 2, 3}), nullptr);
    });
    go.store(true);
    // The host finalises the function while the link thread hands it values: the fake stops
    // the process if any call reaches it afterwards.
    fake.finalize_threadsafe_function(tsfn);
    link.join();
    // Whatever the interleaving, finalisation leaves the slot empty.
    EXPECT_FALSE(slot->holds_function());
  }
}

}  // namespace
}  // namespace ring
