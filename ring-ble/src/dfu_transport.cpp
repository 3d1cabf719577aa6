/*
 * Drives the Bluetooth side of a DFU run through a shared `DfuBleCentral`: scanning for a
 * bootloader or a known identifier, connecting and sorting the device into a mode, the buttonless
 * jump, disconnecting and watching for link loss. Each step waits on several sources with
 * `async::race` and then re-checks them in code, so the order of checks decides which outcome
 * wins. A `BleDfuConnection` and every `BleDfuLink` made from it share one atomic closed flag, so
 * a loss seen by either side is seen by both. Clean-up after a failure is always attempted, and
 * its error is merged into the first one.
 */
#include "ring-ble/src/dfu_transport.h"

#include <utility>
#include <vector>

#include "ring-ble/src/dfu_uuids.h"

namespace ring::ble {

namespace {

using Text = DfuText;
using async::Clock;

std::string ms_text(std::uint64_t ms) { return std::to_string(ms); }

// Makes an absolute deadline on `clock`; both the conversion and the addition saturate, so a huge
// `ms` gives a far deadline instead of wrapping into the past.
Clock::duration deadline_after(Clock& clock, std::uint64_t ms) {
  return async::saturating_deadline(clock.now(), async::saturating_ms(ms));
}

// A scan abandoned half-way (the caller cancelled) is stopped in the background.
struct ScanGuard {
  // Callers set `armed` to false once they have stopped the scan themselves or the start already
  // stopped it, so the destructor only acts when the coroutine frame is destroyed mid-await.
  std::shared_ptr<DfuBleCentral> central;
  bool armed = true;
  ~ScanGuard() {
    if (armed) DfuBleCentral::abandon_scan(central);
  }
};

// A connect attempt abandoned half-way is cancelled in the background.
struct ConnectGuard {
  // `identifier` is kept so the background cancel targets the same peripheral that `dfu_connect`
  // was started for.
  std::shared_ptr<DfuBleCentral> central;
  std::string identifier;
  bool armed = true;
  ~ConnectGuard() {
    if (armed) DfuBleCentral::abandon_connect(central, identifier);
  }
};

// These wrappers take their sources by value, so the shared queue or connection stays alive for as
// long as the racing coroutine needs it.
asio::awaitable<void> wait_signal(std::shared_ptr<SignalQueue<DfuScanSignal>> signals) { co_await signals->wait_ready(); }
asio::awaitable<void> wait_value(std::shared_ptr<DfuNotificationQueue> queue) { co_await queue->wait_ready(); }
asio::awaitable<void> wait_lost(DfuBleConnectionHandle connection) { co_await connection->wait_disconnected(); }
asio::awaitable<void> wait_until(Clock& clock, Clock::duration deadline) { co_await clock.sleep_until(deadline); }

// A simple scan for one identifier: it, an error signal, or `not_found` at the deadline. The
// scan is stopped on every road that started it.
asio::awaitable<Result<std::string, std::string>> confirmed_scan(std::shared_ptr<DfuBleCentral> central,
                                                                 std::string identifier, std::uint64_t limit_ms,
                                                                 std::string not_found) {
  Clock& clock = central->clock();
  auto signals = central->signals();
  ScanGuard guard{central};
  Text started = co_await start_dfu_scan_limited(central);
  if (!started) {
    guard.armed = false;  // the failed start stopped what it started
    co_return Err(started.error());
  }
  // The deadline starts only after the scan has started, so a slow start does not shorten the
  // search window.
  const Clock::duration deadline = deadline_after(clock, limit_ms);
  std::optional<Result<std::string, std::string>> outcome;
  // Queued signals are drained before sleeping; a device with another identifier is skipped, and
  // the loop ends only on a match, an error signal or the deadline.
  while (!outcome) {
    if (clock.now() >= deadline) {
      outcome.emplace(Err(not_found));
      break;
    }
    if (std::optional<DfuScanSignal> signal = signals->try_pop()) {
      if (auto* text = std::get_if<std::string>(&*signal)) {
        outcome.emplace(Err(*text));
      } else if (std::get<DfuDiscoveredDevice>(*signal).identifier == identifier) {
        outcome.emplace(identifier);
      }
      continue;
    }
    // The race wakes on whichever comes first; the loop then re-checks the deadline and the queue,
    // so a spurious wake only costs one more pass.
    co_await async::race(wait_signal(signals), wait_until(clock, deadline));
  }
  // Stopping runs on every outcome, including a match, and its failure is merged into the outcome
  // by `merge_scan_cleanup_result`.
  Text stopped = co_await stop_dfu_scan_limited(central);
  guard.armed = false;
  co_return merge_scan_cleanup_result(std::move(*outcome), std::move(stopped));
}

}  // namespace

std::string dfu_step_timeout_text(DfuStepTimeout kind, std::uint64_t ms, const std::string& id) {
  const std::string m = ms_text(ms);
  switch (kind) {
    case DfuStepTimeout::Connect:
      return "timed out connecting to the DFU device (" + m + "ms, id=" + id + ")";
    case DfuStepTimeout::CancelConnect:
      return "timed out cancelling in-flight DFU connect (" + m + "ms, id=" + id + ")";
    case DfuStepTimeout::Discover:
      return "timed out discovering DFU characteristics (" + m + "ms)";
    case DfuStepTimeout::SubscribeControlPoint:
      return "timed out subscribing to the DFU control point (" + m + "ms)";
    case DfuStepTimeout::StartScan:
      return "timed out starting DFU scan (" + m + "ms)";
    case DfuStepTimeout::StopScan:
      return "timed out stopping DFU scan (" + m + "ms)";
    case DfuStepTimeout::Disconnect:
      return "timed out disconnecting DFU connection (" + m + "ms)";
    case DfuStepTimeout::SubscribeButtonless:
      return "timed out subscribing to buttonless DFU (" + m + "ms)";
    case DfuStepTimeout::ControlWrite:
      return "DFU control point write timed out (" + m + "ms)";
    case DfuStepTimeout::DataWrite:
      return "DFU data write timed out (" + m + "ms)";
  }
  // Reached only for a value outside the listed enumerators; it gives an empty text.
  return {};
}

// ---- connection and link ----

BleDfuConnection::BleDfuConnection(DfuBleConnectionHandle connection, std::uint64_t buttonless_timeout_ms,
                                   std::uint64_t gatt_timeout_ms, DfuConnectionMode mode, async::Clock& clock)
    : connection_(std::move(connection)),
      buttonless_timeout_ms_(buttonless_timeout_ms),
      gatt_timeout_ms_(gatt_timeout_ms),
      closed_(std::make_shared<std::atomic<bool>>(connection_->is_disconnected())),
      mode_(mode),
      clock_(&clock) {}

// `closed` is the owning `BleDfuConnection`'s flag, so a loss recorded here makes `is_closed()`
// true for the connection too.
BleDfuLink::BleDfuLink(DfuBleConnectionHandle connection, std::shared_ptr<std::atomic<bool>> closed,
                       std::uint64_t gatt_timeout_ms, async::Clock& clock)
    : connection_(std::move(connection)), closed_(std::move(closed)), gatt_timeout_ms_(gatt_timeout_ms), clock_(&clock) {}

// Either source counts: the flag may have been set by another holder, or the connection may have
// dropped before anyone recorded it.
bool BleDfuLink::lost() const { return closed_->load(std::memory_order_acquire) || connection_->is_disconnected(); }

asio::awaitable<Result<void, std::string>> BleDfuLink::write_control(DfuBytes bytes) {
  if (lost()) co_return Err(std::string("DFU connection lost"));
  // Control-point writes use WithResponse, so the limited step covers the peripheral's
  // confirmation, not just the local queueing.
  auto write = connection_->write(DfuCharacteristic::ControlPoint, std::move(bytes), WriteType::WithResponse);
  co_return co_await run_limited_step(DfuStepTimeout::ControlWrite, std::move(write), gatt_timeout_ms_, *clock_);
}

asio::awaitable<Result<void, std::string>> BleDfuLink::write_data(DfuBytes bytes) {
  if (lost()) co_return Err(std::string("DFU connection lost"));
  // Packet writes use WithoutResponse, so the `gatt_timeout_ms_` limit bounds only the local send.
  auto write = connection_->write(DfuCharacteristic::Packet, std::move(bytes), WriteType::WithoutResponse);
  co_return co_await run_limited_step(DfuStepTimeout::DataWrite, std::move(write), gatt_timeout_ms_, *clock_);
}

asio::awaitable<Result<DfuBytes, std::string>> BleDfuLink::read_response(std::uint64_t limit_ms) {
  const auto& queue = connection_->notifications(DfuCharacteristic::ControlPoint);
  // A response already queued costs no timer, and wins over a loss that came after it. The
  // notification task queues what arrived before a loss and only then marks the connection lost,
  // so once the loss is seen one more look at the queue finds every such value.
  if (auto value = queue->try_pop()) co_return std::move(*value);
  if (lost()) {
    if (auto value = queue->try_pop()) co_return std::move(*value);  // queued as the loss was seen
    co_return Err(std::string("DFU connection lost"));
  }
  // The deadline is fixed once, so repeated wakes inside the loop never extend the total wait
  // beyond `limit_ms`.
  const Clock::duration deadline = deadline_after(*clock_, limit_ms);
  for (;;) {
    co_await async::race(wait_value(queue), wait_lost(connection_), wait_until(*clock_, deadline));
    // In this order: the response, the loss, the timer.
    if (auto value = queue->try_pop()) co_return std::move(*value);
    if (connection_->is_disconnected()) {
      if (auto value = queue->try_pop()) co_return std::move(*value);  // queued as the loss was seen
      // Recording the loss on the shared flag lets `dfu_transport_disconnect` return at once, and
      // lets later link calls fail without asking the connection.
      closed_->store(true, std::memory_order_release);
      co_return Err(std::string("DFU connection lost"));
    }
    // If neither a value nor a loss is present and the deadline has not passed, the wake was early
    // and the loop races again.
    if (clock_->now() >= deadline) {
      co_return Err("DFU control point response timed out (" + ms_text(limit_ms) + "ms)");
    }
  }
}

// Discards every queued control-point notification, so a following `read_response` cannot return
// an answer to an earlier request.
void BleDfuLink::clear_responses() { connection_->clear_notifications(DfuCharacteristic::ControlPoint); }

// ---- scans ----

asio::awaitable<DfuText> start_dfu_scan_limited(std::shared_ptr<DfuBleCentral> central) {
  auto start = central->dfu_start_scan();
  Text started = co_await run_limited_step(DfuStepTimeout::StartScan, std::move(start), kDfuScanStartStopMs,
                                           central->clock());
  // On failure, including the start timeout, the scan is stopped here, which is why callers disarm
  // their `ScanGuard` when the start fails.
  if (started) co_return started;
  Text stopped = co_await stop_dfu_scan_limited(central);
  // Both texts are kept: the start error first, then any stop failure appended.
  co_return merge_scan_cleanup_result(std::move(started), std::move(stopped));
}

asio::awaitable<DfuText> stop_dfu_scan_limited(std::shared_ptr<DfuBleCentral> central) {
  auto stop = central->dfu_stop_scan();
  co_return co_await run_limited_step(DfuStepTimeout::StopScan, std::move(stop), kDfuScanStartStopMs,
                                      central->clock());
}

Result<std::string, std::string> choose_bootloader_candidate(const std::set<std::string>& candidates) {
  if (candidates.empty()) return Err(std::string("DFU bootloader not found (confirm the device is in upgrade mode)"));
  // Because `std::set` is ordered, the joined list is deterministic; for {"B", "A"} the error
  // reads "multiple DFU bootloader candidates found: A, B; set bootloader_device_id to the
  // confirmed target".
  if (candidates.size() == 1) return *candidates.begin();
  std::string ids;
  for (const std::string& c : candidates) {
    if (!ids.empty()) ids += ", ";
    ids += c;
  }
  return Err("multiple DFU bootloader candidates found: " + ids +
             "; set bootloader_device_id to the confirmed target");
}

bool is_bootloader_candidate(const DfuDiscoveredDevice& device, const DfuScanOptions& options) {
  // Checks run in this order: an empty identifier or the excluded one never counts, an explicit
  // bootloader name replaces every other test, then the service UUID, then the default name.
  if (device.identifier.empty()) return false;
  if (options.excludeId && device.identifier == *options.excludeId) return false;
  if (options.bootloaderName) return device.local_name && *device.local_name == *options.bootloaderName;
  const std::string short_form(dfu_gatt::kServiceShortUuid);
  const std::string prefixed = "0000" + short_form;
  for (const std::string& service : device.services) {
    const std::string n = normalize_uuid_text(service);
    // `rfind(prefixed, 0) == 0` is a prefix test: the short form alone, or a full UUID beginning
    // with "0000" plus the short form, matches.
    if (n == short_form || n.rfind(prefixed, 0) == 0) return true;
  }
  return device.local_name && *device.local_name == dfu_gatt::kDefaultBootloaderName;
}

asio::awaitable<Result<std::string, std::string>> scan_for_bootloader(DfuScanOptions options,
                                                                      std::shared_ptr<DfuBleCentral> central) {
  // A zero window is rejected before any Bluetooth work; an absent window defaults to the whole
  // scan time, so the scan then runs to its deadline unless a second candidate appears.
  if (options.scanStabilityWindowMs && *options.scanStabilityWindowMs == 0) {
    co_return Err(std::string("DFU scan stabilityWindowMs must be greater than 0"));
  }
  RING_CO_CHECK(co_await central->dfu_wait_adapter_ready(kDfuAdapterReadyMs));
  const std::uint64_t scan_ms = options.scanTimeoutMs.value_or(kDfuDefaultScanTimeoutMs);
  const std::uint64_t window_ms = options.scanStabilityWindowMs.value_or(scan_ms);

  // With a confirmed identifier the name, exclusion and window options play no part; only that
  // identifier can succeed.
  if (options.bootloaderDeviceId) {
    const std::string id = *options.bootloaderDeviceId;
    co_return co_await confirmed_scan(central, id, scan_ms, "confirmed DFU bootloader not found (id=" + id + ")");
  }

  Clock& clock = central->clock();
  auto signals = central->signals();
  ScanGuard guard{central};
  Text started = co_await start_dfu_scan_limited(central);
  if (!started) {
    guard.armed = false;
    co_return Err(started.error());
  }
  const Clock::duration deadline = deadline_after(clock, scan_ms);
  std::optional<Clock::duration> window;  // runs from the first candidate
  std::set<std::string> candidates;
  std::optional<std::string> error;
  for (;;) {
    const Clock::duration now = clock.now();
    // The scan ends at the overall deadline or at the window's end, whichever comes first.
    if (now >= deadline || (window && now >= *window)) break;
    if (std::optional<DfuScanSignal> signal = signals->try_pop()) {
      if (auto* text = std::get_if<std::string>(&*signal)) {
        error = *text;
        break;
      }
      const DfuDiscoveredDevice& device = std::get<DfuDiscoveredDevice>(*signal);
      if (!is_bootloader_candidate(device, options)) continue;
      // A repeated sighting of a known candidate is ignored and does not restart the window.
      if (!candidates.insert(device.identifier).second) continue;
      // A second distinct candidate ends the scan at once, because the result is then an ambiguity
      // error whatever arrives later.
      if (candidates.size() >= 2) break;
      // The window runs from the first candidate: with a 30000 ms scan and a 5000 ms window, a
      // candidate seen at 2000 ms ends the scan at about 7000 ms if no rival appears.
      window = deadline_after(clock, window_ms);
      continue;
    }
    // The sleep targets the earlier of the two ends, so neither limit is overshot.
    const Clock::duration wake = window ? std::min(*window, deadline) : deadline;
    co_await async::race(wait_signal(signals), wait_until(clock, wake));
  }
  Result<std::string, std::string> outcome =
      error ? Result<std::string, std::string>(Err(*error)) : choose_bootloader_candidate(candidates);
  Text stopped = co_await stop_dfu_scan_limited(central);
  guard.armed = false;
  co_return merge_scan_cleanup_result(std::move(outcome), std::move(stopped));
}

// ---- connect ----

asio::awaitable<Result<std::unique_ptr<BleDfuConnection>, std::string>> dfu_transport_connect(
    DfuConnectOptions options, std::shared_ptr<DfuBleCentral> central, std::string identifier) {
  const std::uint64_t discover_delay = options.discoverDelayMs.value_or(kDfuDefaultDiscoverDelayMs);
  const std::uint64_t buttonless_ms = options.buttonlessTimeoutMs.value_or(kDfuDefaultButtonlessTimeoutMs);
  const std::uint64_t gatt_ms = options.gattOperationTimeoutMs.value_or(kDfuDefaultGattOperationTimeoutMs);
  // Zero limits are rejected up front, while a zero discover delay is allowed and simply skips the
  // wait.
  if (buttonless_ms == 0) co_return Err(std::string("DFU buttonlessTimeoutMs must be greater than 0"));
  if (gatt_ms == 0) co_return Err(std::string("DFU gattOperationTimeoutMs must be greater than 0"));
  Clock& clock = central->clock();

  RING_CO_CHECK(co_await central->dfu_wait_adapter_ready(kDfuAdapterReadyMs));

  // The target scan lets the central know the peripheral: only seen identifiers connect.
  RING_CO_CHECK(co_await confirmed_scan(central, identifier, kDfuTargetScanMs,
                                        "target DFU device not found (id=" + identifier + "), scan timed out (" +
                                            ms_text(kDfuTargetScanMs) + "ms)"));

  DfuBleConnectionHandle connection;
  {
    ConnectGuard guard{central, identifier};
    // The slot is shared so the connect result outlives the race; a handle that arrives after the
    // timer won is still held by the slot, not lost in a dropped frame.
    auto slot = std::make_shared<std::optional<Result<DfuBleConnectionHandle, std::string>>>();
    auto connect = central->dfu_connect(identifier);
    auto timer = async::sleep_ms(clock, kDfuConnectAttemptMs);
    const std::size_t winner = co_await async::race(detail::keep_result(std::move(connect), slot), std::move(timer));
    // Success requires the connect to finish first and succeed; every other case goes through the
    // cancel path.
    if (winner == 0 && *slot && (*slot)->ok()) {
      connection = std::move(**slot).value();
      guard.armed = false;
    } else {
      // The primary error is the connect's own failure when it finished, otherwise the timeout
      // text naming the identifier.
      Text primary = (winner == 0 && *slot)
                         ? Text(Err((*slot)->error()))
                         : Text(Err(dfu_step_timeout_text(DfuStepTimeout::Connect, kDfuConnectAttemptMs, identifier)));
      // The cancel is bounded by the GATT limit, and the guard is disarmed after it, since the
      // cancel has then been tried here.
      auto cancel = central->dfu_cancel_connect(identifier);
      Text cancelled =
          co_await run_limited_step(DfuStepTimeout::CancelConnect, std::move(cancel), gatt_ms, clock, identifier);
      guard.armed = false;
      Text merged = merge_cleanup_result_labeled(std::move(primary), std::move(cancelled), "DFU connect cleanup failed");
      co_return Err(merged.error());
    }
  }

  if (discover_delay > 0) co_await async::sleep_ms(clock, discover_delay);

  // Steps that need the connection closed again when they fail.
  std::optional<DfuConnectionMode> mode;
  Text sorted;
  {
    std::vector<std::string> wanted = {dfu_characteristic_uuid_text(DfuCharacteristic::ControlPoint),
                                       dfu_characteristic_uuid_text(DfuCharacteristic::Packet),
                                       dfu_characteristic_uuid_text(DfuCharacteristic::Buttonless)};
    // Discovery asks for all three characteristics; `found` lists those the device actually
    // exposes.
    auto find = connection->find_characteristics(std::string(dfu_gatt::kServiceShortUuid), std::move(wanted));
    auto found = co_await run_limited_step(DfuStepTimeout::Discover, std::move(find), gatt_ms, clock);
    if (!found) {
      sorted = Err(found.error());
    } else {
      auto has = [&](DfuCharacteristic c) { return std::find(found->begin(), found->end(), c) != found->end(); };
      // Control point plus packet means bootloader mode and takes precedence, so a device exposing
      // all three characteristics is sorted as bootloader; that mode also needs the control-point
      // subscription to succeed.
      if (has(DfuCharacteristic::ControlPoint) && has(DfuCharacteristic::Packet)) {
        auto subscribe = connection->subscribe(DfuCharacteristic::ControlPoint);
        sorted = co_await run_limited_step(DfuStepTimeout::SubscribeControlPoint, std::move(subscribe), gatt_ms, clock);
        if (sorted) mode = DfuConnectionMode::Bootloader;
      } else if (has(DfuCharacteristic::Buttonless)) {
        // Application mode needs no subscription here; `enter_bootloader` subscribes to the
        // buttonless characteristic later.
        mode = DfuConnectionMode::AppButtonless;
      } else {
        sorted = Err(std::string("device does not expose the Nordic DFU service"));
      }
    }
  }
  // Any failure after the connection opened closes it again, and a close failure is appended to
  // the sorting error.
  if (!sorted) {
    auto close = connection->close();
    Text closed = co_await run_limited_step(DfuStepTimeout::Disconnect, std::move(close), gatt_ms, clock);
    Text merged = merge_cleanup_result_labeled(std::move(sorted), std::move(closed), "DFU connection cleanup failed");
    co_return Err(merged.error());
  }
  // `mode` is set on each path where `sorted` stays successful, so dereferencing it here is valid.
  co_return std::make_unique<BleDfuConnection>(std::move(connection), buttonless_ms, gatt_ms, *mode, clock);
}

// ---- buttonless jump ----

namespace {

// Takes the jump's answers queued so far: a success answer (0x20 0x01 0x01) is noted in
// `success`; a rejection (another result, or none) ends the jump with its text; other values are
// skipped.
std::optional<Text> take_jump_answers(DfuNotificationQueue& answers, bool& success) {
  while (std::optional<Bytes> value = answers.try_pop()) {
    const Bytes& v = *value;
    if (v.size() < 2 || v[0] != 0x20 || v[1] != 0x01) continue;
    if (v.size() >= 3 && v[2] == 0x01) {
      success = true;
      // Scanning continues after a success, so a rejection queued in the same batch still ends the
      // jump with its error.
      continue;
    }
    // An answer with the right prefix but no result byte is reported as result -1; for example,
    // 0x20 0x01 0x02 reports result=2.
    const int result = v.size() >= 3 ? static_cast<int>(v[2]) : -1;
    return Text(Err("buttonless request rejected (result=" + std::to_string(result) + ")"));
  }
  return std::nullopt;
}

// The jump once the loss is seen, while writing or while waiting. The notification task queues
// what arrived before a loss and only then marks the connection lost, so one more look at the
// queue finds every answer the ring gave: a success among them completes the jump (the ring
// answered and restarted before the write's confirmation reached us), a rejection reports
// itself, and with neither the jump fails with `lost`.
Text jump_after_loss(BleDfuConnection& c, DfuNotificationQueue& answers, bool success, const char* lost) {
  // The loss is recorded first, so the connection counts as closed whatever the jump's outcome.
  c.mark_closed();
  if (std::optional<Text> rejected = take_jump_answers(answers, success)) return std::move(*rejected);
  if (success) return Text();
  return Err(std::string(lost));
}

}  // namespace

asio::awaitable<DfuText> enter_bootloader(BleDfuConnection& c) {
  if (c.mode() == DfuConnectionMode::Bootloader) {
    co_return Err(std::string("already in bootloader mode, jumpToBootloader is not needed"));
  }
  DfuBleConnectionHandle connection = c.connection();
  // Both the shared flag and the live connection are checked, since either may know of the loss
  // first.
  if (c.is_closed() || connection->is_disconnected()) co_return Err(std::string("DFU connection lost"));
  Clock& clock = c.clock();
  const std::uint64_t limit = c.buttonless_timeout_ms();

  // The subscription is made before the request is written, so an answer sent right after the
  // write is already queued.
  auto subscribe = connection->subscribe(DfuCharacteristic::Buttonless);
  Text subscribed =
      co_await run_limited_step(DfuStepTimeout::SubscribeButtonless, std::move(subscribe), c.gatt_timeout_ms(), clock);
  if (!subscribed) co_return subscribed;

  const auto& answers = connection->notifications(DfuCharacteristic::Buttonless);
  // One deadline covers both writing the request and waiting for the restart, so
  // `buttonless_timeout_ms` bounds the whole jump.
  const Clock::duration deadline = deadline_after(clock, limit);

  // Writing the jump request: the write, the loss and the deadline, in this order.
  {
    auto slot = std::make_shared<std::optional<Text>>();
    Bytes request = {0x01};
    auto write = connection->write(DfuCharacteristic::Buttonless, std::move(request), WriteType::WithResponse);
    co_await async::race(detail::keep_result(std::move(write), slot), wait_lost(connection),
                         wait_until(clock, deadline));
    // A finished write that failed returns its error; a successful write falls through to the
    // wait.
    if (*slot) {
      if (!**slot) co_return std::move(**slot);
    } else if (connection->is_disconnected()) {
      co_return jump_after_loss(c, *answers, false, "DFU device disconnected before buttonless write completed");
    } else {
      co_return Err("buttonless DFU deadline exceeded (" + ms_text(limit) + "ms) while writing jump request");
    }
  }

  // Waiting for the jump: the answer, the loss and the deadline, in this order.
  bool success = false;
  for (;;) {
    // A success answer alone does not end the jump: it completes only when the disconnect follows,
    // and success without a disconnect before the deadline still gives the timeout error.
    if (std::optional<Text> rejected = take_jump_answers(*answers, success)) co_return std::move(*rejected);
    if (connection->is_disconnected()) {
      co_return jump_after_loss(c, *answers, success, "DFU device disconnected before buttonless success indication");
    }
    if (clock.now() >= deadline) {
      co_return Err("timed out waiting for device disconnect (" + ms_text(limit) +
                    "ms, buttonless jump did not complete)");
    }
    co_await async::race(wait_value(answers), wait_lost(connection), wait_until(clock, deadline));
  }
}

// ---- disconnect and loss ----

asio::awaitable<DfuText> dfu_transport_disconnect(BleDfuConnection& c) {
  // A connection already known closed disconnects as a no-op success.
  if (c.is_closed()) co_return Text();
  DfuBleConnectionHandle connection = c.connection();
  // After an earlier failed close, the reported disconnected state is not taken on trust, and
  // close is attempted again.
  if (!c.disconnect_failed().load(std::memory_order_acquire) && connection->is_disconnected()) {
    c.mark_closed();
    co_return Text();
  }
  auto close = connection->close();
  Text closed = co_await run_limited_step(DfuStepTimeout::Disconnect, std::move(close), c.gatt_timeout_ms(), c.clock());
  if (!closed) {
    // The failure flag makes the next call retry the close rather than trusting the connection
    // state.
    c.disconnect_failed().store(true, std::memory_order_release);
    co_return closed;
  }
  // A successful close is confirmed against the connection's state before the connection is marked
  // closed.
  if (connection->is_disconnected()) {
    c.mark_closed();
    c.disconnect_failed().store(false, std::memory_order_release);
    co_return Text();
  }
  c.disconnect_failed().store(true, std::memory_order_release);
  co_return Err(std::string("DFU disconnect reported success but the connection is still connected"));
}

asio::awaitable<void> wait_link_lost(BleDfuConnection& c) {
  DfuBleConnectionHandle connection = c.connection();
  // First waits for the Bluetooth link to drop.
  co_await connection->wait_disconnected();
  // A control-point answer that arrived before the loss is the transfer's to read (the last
  // Execute is answered just before the bootloader restarts and drops the link): the loss counts
  // once nothing is left unread. The transfer ends promptly either way, since after the loss
  // every write fails and a read with nothing queued reports the loss.
  const auto queue = connection->notifications(DfuCharacteristic::ControlPoint);
  // Then waits until the transfer has read every queued control-point answer, and only after that
  // marks the connection closed.
  co_await queue->wait_empty();
  c.mark_closed();
}

// ---- DfuTransport ----

asio::awaitable<Result<std::unique_ptr<DfuConnection>, std::string>> DfuTransport::connect(DfuConnectOptions options,
                                                                                           std::string device_id) {
  RING_CO_TRY(r, co_await dfu_transport_connect(options, central_, std::move(device_id)));
  // Converts the concrete connection to the run's `DfuConnection` interface.
  co_return std::unique_ptr<DfuConnection>(std::move(r).value());
}

asio::awaitable<Result<void, std::string>> DfuTransport::enter_bootloader(DfuConnection& connection) {
  // The cast requires `connection` to have been made by this transport's `connect`, which always
  // yields a `BleDfuConnection`.
  return ble::enter_bootloader(static_cast<BleDfuConnection&>(connection));
}

asio::awaitable<Result<std::string, std::string>> DfuTransport::scan_for_bootloader(DfuScanOptions options) {
  return ble::scan_for_bootloader(std::move(options), central_);
}

asio::awaitable<Result<void, std::string>> DfuTransport::disconnect(DfuConnection& connection) {
  return dfu_transport_disconnect(static_cast<BleDfuConnection&>(connection));
}

asio::awaitable<void> DfuTransport::wait_link_lost(DfuConnection& connection) {
  return ble::wait_link_lost(static_cast<BleDfuConnection&>(connection));
}

std::unique_ptr<DfuLink> DfuTransport::make_link(DfuConnection& connection) {
  auto& c = static_cast<BleDfuConnection&>(connection);
  // The link shares the connection's closed flag, so losses recorded by the link and by the
  // transport are seen by both.
  return std::make_unique<BleDfuLink>(c.connection(), c.closed(), c.gatt_timeout_ms(), c.clock());
}

}  // namespace ring::ble
