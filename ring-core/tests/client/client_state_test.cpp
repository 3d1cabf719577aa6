// Client state: delivery order and threads, holds, the cut-off, log records and the checks.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring {
namespace {

using test::EventRecorder;
using test::LogRecorder;

// Builds a state with only debug and the log listener set; every other setting keeps its default.
std::shared_ptr<ClientState> make_state(bool debug = false, SharedLogListener log = nullptr) {
  ClientSettings s;
  s.debug = debug;
  s.log_listener = std::move(log);
  return ClientState::create(s);
}

// A listener that appends "<name>:<event id>" to a shared log.
SharedEventListener named_listener(std::string name, std::shared_ptr<std::vector<std::string>> log) {
  return std::make_shared<const EventListener>(
      [name = std::move(name), log](ClientEvent e) { log->push_back(name + ":" + std::to_string(event_id(e))); });
}

// A guard released with nothing queued must only unlock, and a second release must change nothing.
TEST(ClientStateDelivery, ReleasingWithNothingQueuedOnlyUnlocksAndTwiceIsHarmless) {
  auto state = make_state();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  ClientStateGuard g = state->lock();
  EXPECT_TRUE(state->locked_by_this_thread());
  g.release();
  EXPECT_FALSE(state->locked_by_this_thread());
  g.release();
  EXPECT_EQ(rec.size(), 0u);
  ClientStateGuard again = state->lock();  // the lock really was released
  again.release();
}

// Ids 1, 4 and 19 are Battery, Version and Error. Each event goes to every listener in push order
// before the next event goes out.
TEST(ClientStateDelivery, EventsGoOutInEmissionOrderToListenersInAddedOrder) {
  auto state = make_state();
  auto log = std::make_shared<std::vector<std::string>>();
  state->push_handle(named_listener("a", log));
  state->push_handle(named_listener("b", log));
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Battery{50});
    g->emit(events::Version{"1.0"});
    g->emit(events::Error{"x"});
    // Delivery waits until the guard is dropped at the end of this block.
    EXPECT_TRUE(log->empty()) << "delivered under the lock";
  }
  EXPECT_EQ(*log, (std::vector<std::string>{"a:1", "b:1", "a:4", "b:4", "a:19", "b:19"}));
}

// Ids: Battery is 1, Step is 13 and HeartRate is 9. The nested HeartRate queues behind the Step
// that was already waiting, and it is delivered on this thread only after the Battery listener
// returns.
TEST(ClientStateDelivery, EventEmittedByAListenerFollowsOnTheSameThreadAfterItReturns) {
  auto state = make_state();
  EventRecorder rec(state);
  auto trace = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<ClientState> weak = state;
  state->push_handle(std::make_shared<const EventListener>([trace, weak](ClientEvent e) {
    trace->push_back("begin " + std::to_string(event_id(e)));
    if (std::holds_alternative<events::Battery>(e)) {
      auto s = weak.lock();
      ClientStateGuard g = s->lock();
      g->emit(events::HeartRate{70});
      g.release();  // the outer loop is delivering: nothing is delivered from here
      trace->push_back("emitted");
    }
    trace->push_back("end " + std::to_string(event_id(e)));
  }));
  state->push_handle(rec.listener());
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Battery{50});
    g->emit(events::Step{10});
  }
  EXPECT_EQ(*trace, (std::vector<std::string>{"begin 1", "emitted", "end 1", "begin 13", "end 13", "begin 9", "end 9"}));
  EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{1, 13, 9}));
  // Every delivery ran on the emitting thread, not on a worker.
  for (auto id : rec.threads()) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(rec.calls_under_lock(), 0u);
}

// While a hold is in place, events from several lock periods stay queued. Resuming delivers them
// in emission order.
TEST(ClientStateDelivery, HeldEventsWaitAcrossLockPeriodsThenGoOutInOrder) {
  auto state = make_state();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  DeliveryHold hold = state->hold_delivery();
  for (std::uint8_t i = 0; i < 3; ++i) {
    ClientStateGuard g = state->lock();
    g->emit(events::Battery{i});
  }
  EXPECT_EQ(rec.size(), 0u);
  hold.resume();
  ASSERT_EQ(rec.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<events::Battery>(rec.events()[i]).percent, i);
  hold.resume();  // a second resume does nothing
  ClientStateGuard g = state->lock();
  EXPECT_EQ(g->hold_count, 0u);
}

// Holds are counted: ending the inner one leaves the outer still holding, and only the last one
// lets the Step go out.
TEST(ClientStateDelivery, NestedHoldsDeliverOnlyWhenTheLastEnds) {
  auto state = make_state();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  std::optional<DeliveryHold> outer(state->hold_delivery());
  std::optional<DeliveryHold> inner(state->hold_delivery());
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Step{1});
  }
  inner.reset();
  EXPECT_EQ(rec.size(), 0u);
  outer.reset();
  EXPECT_EQ(rec.size(), 1u);
}

// The coroutine keeps a hold and a queued Spo2 (id 10) while suspended forever, so it never
// reaches resume().
asio::awaitable<void> hold_then_wait(std::shared_ptr<ClientState> state, test::ManualClock& clock) {
  DeliveryHold hold = state->hold_delivery();
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Spo2{97});
  }
  co_await async::sleep_forever(clock);  // abandoned here
  hold.resume();
}

TEST(ClientStateDelivery, HolderAbandonedBeforeResumingDoesNotStrandEvents) {
  asio::io_context ctx;
  test::ManualClock clock;
  auto state = make_state();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  auto task = test::start(ctx, hold_then_wait(state, clock));
  test::drain(ctx);
  EXPECT_EQ(rec.size(), 0u);
  // Aborting destroys the coroutine frame. The DeliveryHold destructor then ends the hold and
  // delivers the Spo2.
  task->abort();
  test::drain(ctx);
  ASSERT_TRUE(task->failed());
  EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{10}));
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Step{2});
  }
  EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{10, 13})) << "later events are stuck behind the abandoned hold";
}

// close_events is the cut-off: Battery 1, queued before it, still goes out. Battery 2 and the log
// record pushed after it are not delivered.
TEST(ClientStateDelivery, AfterTheCutOffNewEventsAreDroppedAndQueuedOnesStillGoOut) {
  auto log = std::make_shared<LogRecorder>();
  auto state = make_state(false, log->listener());
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  // The hold keeps both emits and the log push queued together, so the cut-off is tested on events
  // still in the queue.
  DeliveryHold hold = state->hold_delivery();
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Battery{1});
    g->close_events();
    g->emit(events::Battery{2});
    g->push_log(LogEntry{LogLevel::Error, LogEventKind::Error, {"late"}, "late record"});
  }
  hold.resume();
  EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(log->entries().empty());
  ClientStateGuard g = state->lock();
  EXPECT_EQ(g->log_ring_small.size(), 1u) << "records are still kept after the cut-off";
  EXPECT_TRUE(g->event_queue.empty());
}

// The log forward, the StateChange (id 0), the deferred call and the Battery (id 1) share one
// queue and run in the order they were queued. The state change is logged at Info even though
// debug is off.
TEST(ClientStateDelivery, LogForwardsAndDeferredCallsKeepQueueOrderWithEvents) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto log_listener = std::make_shared<const LogListener>([order](LogEntry e) { order->push_back("log " + e.message); });
  auto state = make_state(false, log_listener);
  state->push_handle(std::make_shared<const EventListener>(
      [order](ClientEvent e) { order->push_back("event " + std::to_string(event_id(e))); }));
  {
    ClientStateGuard g = state->lock();
    g->set_connection_state(ConnectionState::Connected);
    g->queue_deferred([order] { order->push_back("deferred"); });
    g->emit(events::Battery{9});  // debug off: no record
  }
  EXPECT_EQ(*order, (std::vector<std::string>{"log event=stateChange StateChange(Connected)", "event 0", "deferred",
                                               "event 1"}));
}

// The published value counts delivered events, so two emits publish 2.
TEST(ClientStateDelivery, DeliveredSequenceIsPublished) {
  auto state = make_state();
  auto rx = state->watch_delivered();
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Step{1});
    g->emit(events::Step{2});
  }
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2u);
}

// The throwing listener is pushed first, yet the recorder still gets both events.
TEST(ClientStateDelivery, ThrowingListenerDoesNotStopTheOthersOrLaterEvents) {
  auto state = make_state();
  state->push_handle(std::make_shared<const EventListener>([](ClientEvent) { throw std::runtime_error("listener"); }));
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Step{1});
  }
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Step{2});
  }
  EXPECT_EQ(rec.size(), 2u);
}

// ---- Log records

TEST(ClientStateLogs, EventRecordsDependOnKindAndDebug) {
  // message is the full expected text. It must also equal "event=" plus the kind name plus the
  // record's single argument.
  struct Case {
    const char* name;
    ClientEvent event;
    bool debug;
    bool logged;
    LogLevel level;
    std::string message;
  };
  // Battery is logged only with debug on, while state changes, errors and reconnect events are
  // logged without it. ReconnectGaveUp is filed under the reconnecting kind.
  const Case cases[] = {
      {"state change, debug off", events::StateChange{ConnectionState::Connected}, false, true, LogLevel::Info,
       "event=stateChange StateChange(Connected)"},
      {"battery, debug off", events::Battery{80}, false, false, LogLevel::Debug, ""},
      {"battery, debug on", events::Battery{80}, true, true, LogLevel::Debug, "event=battery Battery(80)"},
      {"error", events::Error{"boom"}, false, true, LogLevel::Error, "event=error Error: boom"},
      {"gave up", events::ReconnectGaveUp{"tired"}, false, true, LogLevel::Error,
       "event=reconnecting ReconnectGaveUp(\"tired\")"},
      {"reconnecting", events::Reconnecting{2}, false, true, LogLevel::Warn, "event=reconnecting Reconnecting(2)"},
      {"audio", events::Audio{std::vector<std::int16_t>(6), 2}, true, true, LogLevel::Debug,
       "event=audio Int16Array(length=6) 2"},
      {"gap skip", events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, 5, 9, 4, Bytes(12)}, false,
       true, LogLevel::Warn,
       "event=audioDiscontinuity audioDiscontinuity reason=bufferedGapSkip expectedSeq=5 observedSeq=9 "
       "skippedPacketCount=4 rawBytes=12"},
      {"restart", events::AudioDiscontinuity{events::DiscontinuityReason::OldSequenceRestart, 7, 1, std::nullopt, Bytes(3)},
       false, true, LogLevel::Warn,
       "event=audioDiscontinuity audioDiscontinuity reason=oldSequenceRestart expectedSeq=7 observedSeq=1 "
       "skippedPacketCount=none rawBytes=3"},
      {"file list item", events::FileListItem{FileListItem{2, 5, 100, "rec.opus", {}}}, true, true, LogLevel::Debug,
       "event=fileListItem fileListItem rec.opus 2/5"},
      {"temperature", events::Temperature{37.0}, true, true, LogLevel::Debug, "event=temperature Temperature(37.0)"},
      {"key", events::Key{3, {1, 2}}, true, true, LogLevel::Debug, "event=key Key { key_code: 3, raw: [1, 2] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(c.debug);
    ClientStateGuard g = state->lock();
    g->emit(c.event);
    // The event's kind decides which ring gets the record, so both rings are counted.
    const std::size_t records = g->log_ring_small.size() + g->log_ring_large.size();
    if (!c.logged) {
      EXPECT_EQ(records, 0u);
      continue;
    }
    ASSERT_EQ(records, 1u);
    const LogRecord& r = g->log_ring_small.size() ? g->log_ring_small.records().back() : g->log_ring_large.records().back();
    EXPECT_EQ(r.entry.level, c.level);
    EXPECT_EQ(r.entry.message, c.message);
    ASSERT_EQ(r.entry.args.size(), 1u);
    EXPECT_EQ("event=" + std::string(log_event_kind_name(r.entry.kind)) + " " + r.entry.args[0], c.message);
    // The record must sit in the small ring exactly when its kind is a small-ring kind.
    EXPECT_EQ(is_small_ring_kind(r.entry.kind), g->log_ring_small.size() == 1u);
  }
}

TEST(ClientStateLogs, FramesAreLoggedOnlyWithDebug) {
  const std::uint8_t frame[] = {0x00, 0x05, 0x12, 0x00};
  {
    auto state = make_state(false);
    ClientStateGuard g = state->lock();
    g->log_frame(FrameDirection::Tx, frame);
    EXPECT_EQ(g->log_ring_large.size(), 0u);
    // With debug off, a frame gets no record and does not use a sequence number.
    EXPECT_EQ(g->log_seq, 0u);
  }
  auto state = make_state(true);
  ClientStateGuard g = state->lock();
  g->log_frame(FrameDirection::Tx, frame);
  const std::uint8_t rx[] = {0x00, 0xA0, 0x01};
  g->log_frame(FrameDirection::Rx, rx);
  ASSERT_EQ(g->log_ring_large.size(), 2u);
  const auto& tx = g->log_ring_large.records()[0];
  // Hex is written in uppercase without separators, after the byte length.
  EXPECT_EQ(tx.entry.message, "event=tx Uint8Array(length=4, hex=00051200)");
  EXPECT_EQ(tx.entry.args, (std::vector<std::string>{tx.entry.message}));
  EXPECT_EQ(tx.entry.kind, LogEventKind::Tx);
  EXPECT_EQ(tx.entry.level, LogLevel::Debug);
  EXPECT_EQ(g->log_ring_large.records()[1].entry.message, "event=rx Uint8Array(length=3, hex=00A001)");
}

// The small ring keeps 256 records and the large one 768. When a ring is full, its oldest record
// goes, and the other ring is left alone.
TEST(ClientStateLogs, FullRingDropsItsOldestAndLeavesTheOtherRing) {
  auto state = make_state(true);
  ClientStateGuard g = state->lock();
  g->emit(events::Battery{1});  // large ring, seq 0
  // 257 errors, 0 through 256: "Error: 0" is pushed out, so the front becomes "Error: 1".
  for (int i = 0; i < 257; ++i) g->emit(events::Error{std::to_string(i)});
  EXPECT_EQ(g->log_ring_small.size(), 256u);
  EXPECT_EQ(g->log_ring_small.records().front().entry.args[0], "Error: 1");
  EXPECT_EQ(g->log_ring_small.records().back().entry.args[0], "Error: 256");
  ASSERT_EQ(g->log_ring_large.size(), 1u);
  EXPECT_EQ(g->log_ring_large.records().front().seq, 0u);
  // 1 Battery + 800 Steps make 801 large-ring records. 768 are kept, so Battery (seq 0) is among
  // those dropped.
  for (int i = 0; i < 800; ++i) g->emit(events::Step{static_cast<std::uint32_t>(i)});
  EXPECT_EQ(g->log_ring_large.size(), 768u);
  EXPECT_EQ(g->log_ring_small.size(), 256u);
}

// Sequences are Battery 0 and Step 2 in the large ring and Error 1 in the small ring. take_logs
// merges them by sequence and empties both rings.
TEST(ClientStateLogs, TakeLogsMergesBothRingsBySequence) {
  auto state = make_state(true);
  {
    ClientStateGuard g = state->lock();
    g->emit(events::Battery{1});
    g->emit(events::Error{"x"});
    g->emit(events::Step{3});
  }
  auto logs = state->take_logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].seq, 0u);
  EXPECT_EQ(logs[1].entry.kind, LogEventKind::Error);
  EXPECT_EQ(logs[2].seq, 2u);
  EXPECT_TRUE(state->take_logs().empty());
}

// ---- State changes and checks

TEST(ClientStateChecks, SameStateRaisesNothingButDisconnectedStillClearsTheHandshake) {
  // A repeated state raises no event, but setting Disconnected again still clears app_connected.
  auto state = make_state();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  {
    ClientStateGuard g = state->lock();
    g->set_connection_state(ConnectionState::Disconnected);
    g->app_connected = true;
    g->set_connection_state(ConnectionState::Disconnected);
    EXPECT_FALSE(g->app_connected);
    g->set_connection_state(ConnectionState::Idle);
    g->set_connection_state(ConnectionState::Idle);
  }
  EXPECT_EQ(rec.events(), (std::vector<ClientEvent>{events::StateChange{ConnectionState::Disconnected},
                                                    events::StateChange{ConnectionState::Idle}}));
}

TEST(ClientStateChecks, ReportErrorFailsAScanFirst) {
  for (auto start : {ConnectionState::Connected, ConnectionState::Scanning}) {
    auto state = make_state();
    {
      ClientStateGuard g = state->lock();
      // Writing the field directly raises no StateChange, and the recorder is attached only
      // afterwards.
      g->state = start;
      g->app_connected = true;
    }
    EventRecorder rec(state);
    state->push_handle(rec.listener());
    state->report_error("scan failed");
    std::vector<ClientEvent> expected;
    // Only a scan is failed: Scanning moves to Failed before the Error event and clears the
    // handshake. Connected raises only the Error.
    if (start == ConnectionState::Scanning) expected.push_back(events::StateChange{ConnectionState::Failed});
    expected.push_back(events::Error{"scan failed"});
    EXPECT_EQ(rec.events(), expected);
    ClientStateGuard g = state->lock();
    EXPECT_EQ(g->app_connected, start != ConnectionState::Scanning);
  }
}

TEST(ClientStateChecks, ResetSessionNeverGivesStreamZero) {
  struct Case {
    std::uint64_t before, after;
  };
  // The stream never becomes 0: 0 goes to 1, the maximum wraps past 0 to 1, and 41 goes to 42. The
  // finalised and restart flags are cleared as well.
  for (auto c : {Case{0, 1}, Case{std::numeric_limits<std::uint64_t>::max(), 1}, Case{41, 42}}) {
    auto state = make_state();
    ClientStateGuard g = state->lock();
    g->audio.recording_stream = c.before;
    g->audio.finalised = true;
    g->audio_restart->store(true);
    g->reset_session();
    EXPECT_EQ(g->audio.recording_stream, c.after);
    EXPECT_FALSE(g->audio.finalised);
    EXPECT_FALSE(g->audio_restart->load());
  }
}

// Setting only the width is rejected as InvalidArgument, and the message names the size it got
// (1920x0).
TEST(ClientStateChecks, HidScreenSizeNeedsBothDimensions) {
  ClientSettings s;
  s.hid_width = 1920;
  auto state = ClientState::create(s);
  auto r = state->hid_screen_size_check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RingErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().to_string().find("got 1920x0;") != std::string::npos, true) << r.error().to_string();
  EXPECT_EQ(r.error().as_failure()->message,
            "SET_HID screen size is not configured: got 1920x0; pass real screen pixels through client options "
            "(desktop: RingClientOptions.hidWidth / hidHeight)");
  s.hid_height = 1080;
  EXPECT_TRUE(ClientState::create(s)->hid_screen_size_check().ok());
}

// ensure_same_link passes only for the current generation (4). A stale generation is Cancelled,
// both for a command and for a handshake finishing late.
TEST(ClientStateChecks, LinkGenerationAndHandshakeChecks) {
  auto state = make_state();
  {
    ClientStateGuard g = state->lock();
    g->link_generation = 4;
  }
  EXPECT_EQ(state->current_link(), 4u);
  EXPECT_TRUE(state->ensure_same_link(4).ok());
  auto stale = state->ensure_same_link(3);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), RingError(RingErrorKind::Cancelled, "the link was replaced before this command could be sent"));

  // The gate says RunNow before the handshake. After a current-link finish, it says AlreadyDone.
  EXPECT_EQ(*state->app_connect_gate(), AppConnectGate::RunNow);
  auto late = state->finish_app_connect(3);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(),
            RingError(RingErrorKind::Cancelled, "the link was replaced while the APP_CONNECT handshake was in flight"));
  EXPECT_TRUE(state->finish_app_connect(4).ok());
  EXPECT_EQ(*state->app_connect_gate(), AppConnectGate::AlreadyDone);

  {
    ClientStateGuard g = state->lock();
    g->app_connected = false;
    // With the handshake cleared and a single-file download in progress, the gate refuses with
    // StateConflict.
    g->lower_download.mode = LowerDownloadMode::SingleFile;
  }
  auto busy = state->app_connect_gate();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), RingError(RingErrorKind::StateConflict,
                                    "cannot run the APP_CONNECT handshake while a download is already in progress"));
}

// Only the current attempt id passes ensure_connect_attempt or ends the attempt.
TEST(ClientStateChecks, ConnectAttemptsEndOnlyWhenCurrent) {
  auto state = make_state();
  async::CancelToken token;
  {
    ClientStateGuard g = state->lock();
    auto [signal, t] = async::cancel_signal();
    token = std::move(t);
    g->connect_attempt = 2;
    g->attempt_cancel = std::move(signal);
    g->connecting_link = 11;
    g->dropped_link = 12;
  }
  EXPECT_TRUE(state->ensure_connect_attempt(2).ok());
  auto other = state->ensure_connect_attempt(1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), RingError(RingErrorKind::Cancelled, "GATT connection attempt was cancelled"));
  ClientStateGuard g = state->lock();
  // A stale id ends nothing: the token stays unraised and the fields stay set.
  EXPECT_FALSE(g->finish_connect_attempt(1));
  EXPECT_FALSE(token.is_raised());
  EXPECT_TRUE(g->finish_connect_attempt(2));
  // Ending the current attempt clears all four fields. Dropping the cancel signal raises the
  // token, as the next check shows.
  EXPECT_FALSE(g->connect_attempt || g->attempt_cancel || g->connecting_link || g->dropped_link);
  EXPECT_TRUE(token.is_raised()) << "the attempt's cancel signal did not end";
}

// detach_link raises the attempt's token, closes the file-list waiter, clears both fields and
// counts the detach.
TEST(ClientStateChecks, DetachLinkCancelsTheAttemptAndWakesTheFileList) {
  auto state = make_state();
  async::CancelToken token;
  async::OneShotReceiver<std::monostate> list_rx;
  {
    ClientStateGuard g = state->lock();
    auto [signal, t] = async::cancel_signal();
    token = std::move(t);
    g->connect_attempt = 5;
    g->attempt_cancel = std::move(signal);
    auto [tx, rx] = async::oneshot<std::monostate>();
    g->list_waiter = std::move(tx);
    list_rx = std::move(rx);
  }
  state->detach_link();
  EXPECT_TRUE(token.is_raised());
  EXPECT_TRUE(list_rx.closed());
  ClientStateGuard g = state->lock();
  EXPECT_EQ(g->detach_count, 1u);
  EXPECT_FALSE(g->connect_attempt || g->attempt_cancel || g->list_waiter);
}

TEST(ClientStateChecks, RemovePendingClosesItsWaiterAndKeepsTheOthersInOrder) {
  auto state = make_state();
  std::vector<async::OneShotReceiver<CommandOutcome>> receivers;
  {
    ClientStateGuard g = state->lock();
    for (std::uint64_t id = 1; id <= 3; ++id) {
      auto [tx, rx] = async::oneshot<CommandOutcome>();
      PendingCommand p;
      p.id = id;
      p.expected_kind = "battery";
      p.waiter = std::move(tx);
      g->pending.push_back(std::move(p));
      receivers.push_back(std::move(rx));
    }
    // Removing id 2 drops its sender, which closes only that receiver. The unknown id 99 changes
    // nothing, and the order 1, 3 is kept.
    g->remove_pending(2);
    g->remove_pending(99);
    ASSERT_EQ(g->pending.size(), 2u);
    EXPECT_EQ(g->pending[0].id, 1u);
    EXPECT_EQ(g->pending[1].id, 3u);
  }
  EXPECT_FALSE(receivers[0].closed());
  EXPECT_TRUE(receivers[1].closed());
  EXPECT_FALSE(receivers[2].closed());
}

// download_snapshot takes the file list only when the id matches. A wrong id leaves it in place,
// and after one take there is nothing left to take.
TEST(ClientStateChecks, DownloadSnapshotTakesOnlyTheMatchingSession) {
  auto state = make_state();
  {
    ClientStateGuard g = state->lock();
    g->file_list.emplace();
    g->file_list->id = 7;
    g->file_list->expect_seq = 3;
  }
  EXPECT_FALSE(state->download_snapshot(6).has_value());
  auto taken = state->download_snapshot(7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->expect_seq, 3);
  EXPECT_FALSE(state->download_snapshot(7).has_value());
}

// On a fresh state the command counter makes this entry id 1, which is the id the cleanup removes.
asio::awaitable<void> command_with_cleanup(std::shared_ptr<ClientState> state, test::ManualClock& clock) {
  {
    ClientStateGuard g = state->lock();
    PendingCommand p;
    p.id = ++g->command_counter;
    g->pending.push_back(std::move(p));
  }
  // The cleanup runs on the state's fields when the record is destroyed, unless it has been
  // disarmed.
  CleanupRecord cleanup(state, [](ClientStateFields& f) { f.remove_pending(1); });
  co_await async::sleep_forever(clock);
}

TEST(ClientStateChecks, CleanupRunsWhenTheOperationIsAbandonedAndNotWhenDisarmed) {
  asio::io_context ctx;
  test::ManualClock clock;
  auto state = make_state();
  auto task = test::start(ctx, command_with_cleanup(state, clock));
  test::drain(ctx);
  // The temporary guard from lock() is released at the end of each full expression.
  EXPECT_EQ(state->lock()->pending.size(), 1u);
  task->abort();
  test::drain(ctx);
  EXPECT_EQ(state->lock()->pending.size(), 0u);

  bool ran = false;
  {
    CleanupRecord disarmed(state, [&](ClientStateFields&) { ran = true; });
    disarmed.disarm();
  }
  EXPECT_FALSE(ran);
}

// Ids, variant names, log kinds and state names are looked up by position and kind;
// ReconnectGaveUp logs under the Reconnecting kind.
TEST(ClientEvents, IdsNamesAndKinds) {
  EXPECT_EQ(event_id(events::StateChange{}), 0);
  EXPECT_EQ(event_id(events::ReconnectGaveUp{}), 17);
  EXPECT_EQ(event_id(events::Error{}), 19);
  EXPECT_EQ(event_variant_name(18), "Response");
  EXPECT_EQ(log_kind_of(events::ReconnectGaveUp{}), LogEventKind::Reconnecting);
  EXPECT_EQ(log_kind_of(events::Response{}), LogEventKind::Response);
  EXPECT_EQ(log_event_kind_name(LogEventKind::Response), "response");
  EXPECT_EQ(log_event_kind_name(LogEventKind::Rx), "rx");
  EXPECT_EQ(connection_state_name(ConnectionState::Disconnected), "disconnected");
  EXPECT_EQ(CLIENT_STATE_NAMES[5], "failed");
  EXPECT_EQ(event_debug_text(events::BatteryStatus{std::nullopt, ChargingState::Full}),
            "BatteryStatus { percent: None, charging_state: Full }");
  // Debug text quotes strings and escapes the quotes inside them.
  EXPECT_EQ(event_debug_text(events::Version{"v\"1\""}), "Version(\"v\\\"1\\\"\")");
}

}  // namespace
}  // namespace ring
