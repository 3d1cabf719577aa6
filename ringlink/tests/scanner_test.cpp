// RingScanner's error road over the fake Node-API and a real client core: a scan error of the link
// (report_scan_error, the link's scan error listener) becomes an Error event of the scanner's
// core, which forward_scanner_error hands to the error callback.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/tests/support/fake_transport.h"
#include "ringlink/src/native_api/scanner.h"

namespace ring {
namespace {

using napi::testing::FakeValue;

class ScannerErrorTest : public napi::testing::FakeNapiTest {
 protected:
  void TearDown() override {
    for (auto& t : fake.tsfns) fake.finalize_threadsafe_function(t.get());
    fake.collect_all();
    FakeNapiTest::TearDown();
  }

  std::vector<std::string> messages_of(FakeValue* fn) {
    std::vector<std::string> out;
    for (const auto& call : fake.js_calls) {
      if (call.function == fn && !call.args.empty()) out.push_back(text(call.args[0]->get("message")));
    }
    return out;
  }

  // A real core over a fake link, wired as the scanner wires its own.
  std::shared_ptr<RingClientCore> attach_core(const std::shared_ptr<ScannerClientCell>& cell,
                                              const std::shared_ptr<ListenerSlot>& error_slot) {
    auto made = RingClientCore::create(std::make_shared<test::FakeTransport>(), ClientConfig{}, io_.get_executor());
    EXPECT_TRUE(made.ok());
    std::shared_ptr<RingClientCore> core = std::move(made).value();
    core->state()->push_handle(std::make_shared<const EventListener>(
        [slot = error_slot](ClientEvent event) { forward_scanner_error(slot, event); }));
    std::lock_guard guard(cell->lock);
    cell->core = core;
    return core;
  }

  asio::io_context io_;
};

TEST_F(ScannerErrorTest, ABackloggedScanReachesTheErrorCallbackOnce) {
  FakeValue* on_error = fake.function("onError");
  auto error_slot = std::make_shared<ListenerSlot>("error");
  ASSERT_TRUE(error_slot->set(env, n(on_error)).ok());
  auto cell = std::make_shared<ScannerClientCell>();

  // Before the core exists the text is dropped, and so it is once the scanner has gone.
  report_scan_error(cell, "too early");
  report_scan_error(std::weak_ptr<ScannerClientCell>(), "too late");
  fake.drain_threadsafe_functions();
  EXPECT_TRUE(messages_of(on_error).empty());

  auto core = attach_core(cell, error_slot);
  core->state()->lock()->set_connection_state(ConnectionState::Scanning);
  const std::string backlog = "BLE scan events backlogged, dropped 37 advertisements";
  report_scan_error(cell, backlog);
  fake.drain_threadsafe_functions();

  // Once: the state change to failed that comes with it is not an error.
  EXPECT_EQ(messages_of(on_error), std::vector<std::string>{backlog});
  EXPECT_EQ(core->state()->lock()->state, ConnectionState::Failed);
  ASSERT_EQ(fake.js_calls.size(), 1u);
  EXPECT_EQ(text(fake.js_calls[0].args[0]->get("code")), "GenericFailure");
}

TEST_F(ScannerErrorTest, AClosingErrorCallbackIsForgottenAndNeverCalledAgain) {
  FakeValue* on_error = fake.function("onError");
  auto error_slot = std::make_shared<ListenerSlot>("error");
  ASSERT_TRUE(error_slot->set(env, n(on_error)).ok());
  auto cell = std::make_shared<ScannerClientCell>();
  attach_core(cell, error_slot);

  fake.fail_once["napi_call_threadsafe_function"] = napi_closing;
  report_scan_error(cell, "BLE scan events backlogged, dropped 1 advertisements");
  EXPECT_FALSE(error_slot->holds_function());
  EXPECT_FALSE(fake.tsfns[0]->released);  // forgotten: the host finalises it on its own
  report_scan_error(cell, "BLE scan events backlogged, dropped 2 advertisements");
  fake.drain_threadsafe_functions();
  EXPECT_TRUE(messages_of(on_error).empty());
}

}  // namespace
}  // namespace ring
