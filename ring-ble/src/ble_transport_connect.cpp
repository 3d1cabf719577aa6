// BleTransport: the connect procedure, discovery of the target and the notification forwarder.
#include <utility>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/ble_transport_internal.h"
#include "ring-ble/src/characteristics.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-core/src/async/spawn.h"

namespace ring::ble {

using detail::cancelled_error;
using detail::race_step;
using detail::StepWinner;

namespace {

// A scan the connect procedure started for itself. Dropped while armed (the procedure was
// abandoned), it stops the scan in the background, waiting at most 10 s; not when the runtime
// has shut down (the guard then goes with the procedure's frame, as the runtime is destroyed).
struct OwnedScanGuard {
  AdapterHandle adapter;
  async::LiveExecutor executor;
  async::Clock* clock = nullptr;
  // Set only after start_scan succeeds, and cleared before discover_target stops the scan itself,
  // so the destructor's background stop runs only for a scan that an abandoned procedure left
  // running.
  bool armed = false;

  OwnedScanGuard() = default;
  OwnedScanGuard(const OwnedScanGuard&) = delete;
  OwnedScanGuard& operator=(const OwnedScanGuard&) = delete;
  ~OwnedScanGuard() {
    if (armed) executor.spawn(detail::stop_scan_quietly(adapter, clock, true));
  }
};

using PeripheralSlot = std::shared_ptr<std::optional<Result<PeripheralHandle, TransportError>>>;

// Waits for the device whose id equals `device_id` and leaves its peripheral result in `slot`,
// because a race branch only signals. Other devices are skipped. A lag (with its count of missed
// advertisements) or a closed stream leaves an error instead, so the slot is filled whenever this
// branch finishes by itself.
asio::awaitable<void> discover_event_reader(async::BroadcastReceiver<DiscoverEvent> rx, std::string device_id,
                                            PeripheralSlot slot) {
  for (;;) {
    async::BroadcastRecv<DiscoverEvent> r = co_await rx.recv();
    if (r.has_item()) {
      if (r.item->device.id == device_id) {
        *slot = std::move(r.item->peripheral);
        co_return;
      }
      continue;
    }
    if (r.lagged()) {
      *slot = Err{TransportError::plain("BLE discover events backlogged, dropped " + std::to_string(r.missed) +
                                        " advertisements")};
    } else {
      *slot = Err{TransportError::plain("BLE discover event stream is closed")};
    }
    co_return;
  }
}

// Delivers the RX notifications of one connection attempt to the notify listener until the stream
// ends. Notifications from other characteristics are dropped. So is any notification that arrives
// once the session's attempt or connected device no longer matches, e.g. after disconnect() bumps
// the attempt. The session lock is released before the listener is called under its own slot lock.
asio::awaitable<void> notification_forwarder(std::string device_id, std::unique_ptr<NotificationStream> stream,
                                             std::shared_ptr<TransportSession> session,
                                             std::shared_ptr<ListenerSlot<NotifyListener>> slot, Uuid rx_uuid,
                                             std::uint64_t attempt) {
  for (;;) {
    std::optional<ValueNotification> n = co_await stream->next();
    if (!n) co_return;
    if (n->uuid != rx_uuid) continue;
    {
      std::lock_guard lock(session->mutex);
      if (session->attempt != attempt || session->connected_device_id != device_id) continue;
    }
    std::lock_guard lock(slot->mutex);
    if (slot->listener) slot->listener(std::move(n->value));
  }
}

// One GATT step: the operation against the limit (0: none) and the cancel signal.
asio::awaitable<TransportResult> run_gatt_step(std::string timeout_text, async::CancelToken cancel,
                                               asio::awaitable<CentralResult<void>> op, std::uint64_t limit_ms,
                                               async::Clock& clock) {
  auto [winner, result] = co_await race_step(std::move(op), clock, limit_ms, std::move(cancel));
  // Only an operation win carries a central result; its failure is classified, e.g. NotConnected
  // becomes SessionInvalid.
  switch (winner) {
    case StepWinner::Operation:
      if (!*result) co_return Err{classify_central_error(result->error())};
      co_return ok_v;
    case StepWinner::Timer:
      co_return Err{TransportError::plain(std::move(timeout_text))};
    case StepWinner::Cancel:
      break;
  }
  co_return Err{cancelled_error()};
}

// E.g. what "timed out connecting to BLE device", ms 10000 and device_id "dev-1" give "timed out
// connecting to BLE device (10000ms): dev-1".
std::string step_timeout(const char* what, std::uint64_t ms, const std::string& device_id) {
  return std::string(what) + " (" + std::to_string(ms) + "ms): " + device_id;
}

asio::awaitable<void> wait_state_change(async::CancelToken cancel) { co_await cancel.wait(); }

asio::awaitable<Result<PeripheralHandle, TransportError>> discover_target(
    std::string device_id, async::CancelToken cancel, std::shared_ptr<TransportSession> session,
    async::BroadcastReceiver<DiscoverEvent> rx, AdapterHandle adapter, async::LiveExecutor executor,
    async::Clock* clock, std::uint64_t limit_ms) {
  // A scan the session already records as active is used as it is and left alone; only a scan
  // started here is stopped afterwards.
  bool scan_running;
  {
    std::lock_guard lock(session->mutex);
    scan_running = session->scan_active;
  }
  OwnedScanGuard guard;
  guard.adapter = adapter;
  guard.executor = executor;
  guard.clock = clock;
  if (!scan_running) {
    RING_CO_CHECK_MAP(co_await adapter->start_scan(ScanFilter{}), classify_central_error);
    guard.armed = true;
  }

  std::string timeout_text = step_timeout("timed out discovering target BLE device", limit_ms, device_id);
  auto slot = std::make_shared<std::optional<Result<PeripheralHandle, TransportError>>>();
  // Branch 0 is the reader, 1 the limit timer and 2 the cancel signal; the losers are cancelled,
  // so the slot is read only after a reader win.
  const std::size_t winner = co_await async::race(discover_event_reader(std::move(rx), device_id, slot),
                                                  detail::limit_timer(*clock, limit_ms), wait_state_change(cancel));
  Result<PeripheralHandle, TransportError> found =
      winner == 0 ? std::move(**slot)
                  : Result<PeripheralHandle, TransportError>(
                        Err{winner == 1 ? TransportError::plain(std::move(timeout_text)) : cancelled_error()});

  // The owned scan is stopped unless the session now records an active scan, which is then left
  // running. The guard is disarmed first so its destructor does not start a second stop. A stop
  // failure is returned only when discovery succeeded, so a discovery error keeps precedence.
  if (guard.armed) {
    bool still_scanning;
    {
      std::lock_guard lock(session->mutex);
      still_scanning = session->scan_active;
    }
    guard.armed = false;
    if (!still_scanning) {
      TransportResult stopped = co_await detail::stop_scan_within(adapter, *clock, "timed out stopping owned BLE scan");
      if (found && !stopped) co_return Err{std::move(stopped).error()};
    }
  }
  co_return found;
}

}  // namespace

// A device missing from the cache needs a scan, so a scan error pending from an earlier scan is
// taken and reported first.
asio::awaitable<TransportResult> BleTransport::connect(std::string device_id, std::uint64_t link_token) {
  if (!hub_.cache->get(device_id)) {
    if (auto pending = session_->take_pending_scan_error()) co_return Err{TransportError::plain(std::move(*pending))};
  }
  auto [signal, token] = async::cancel_signal();
  TransportResult result = co_await establish_session(device_id, link_token, std::move(token));
  signal.close();
  if (result) co_return ok_v;
  // With no peripheral recorded, the attempt failed before a link existed and there is nothing to
  // tear down. Otherwise disconnect() releases the half-built link, and a cleanup failure is
  // appended to the original error text.
  if (!peripheral_) co_return result;
  TransportResult cleanup = co_await disconnect();
  if (cleanup) co_return result;
  co_return Err{TransportError::plain(result.error().to_string() + "; GATT connect cleanup failed: " +
                                      cleanup.error().to_string())};
}

// Each call bumps the session's attempt. A later connect, disconnect() or the disconnect watcher
// bumps it again, which `current` detects, so the procedure stops with the cancelled error at its
// next check between steps.
asio::awaitable<TransportResult> BleTransport::establish_session(std::string device_id, std::uint64_t link_token,
                                                                 async::CancelToken cancel) {
  std::uint64_t attempt;
  {
    std::lock_guard lock(session_->mutex);
    attempt = ++session_->attempt;
    session_->connected_device_id.reset();
    session_->link_token = link_token;
  }
  auto current = [this, attempt] {
    std::lock_guard lock(session_->mutex);
    return session_->attempt == attempt;
  };
  // connectTimeoutMs limits each GATT step and the discovery separately, not the whole procedure.
  const std::uint64_t step_limit = config_.connectTimeoutMs;

  // Adapter: a hub whose adapter went away is built afresh first.
  {
    // With a limit of 0 there is no timer, so any winner other than the operation is the cancel
    // signal.
    auto [winner, renewed] = co_await race_step(renew_adapter_events(), *clock_, 0, cancel);
    if (winner != StepWinner::Operation) co_return Err{cancelled_error()};
    if (!*renewed) co_return std::move(*renewed);
  }
  {
    auto [winner, ready] = co_await race_step(wait_adapter_ready(hub_.state, config_.poweredOnTimeoutMs, *clock_),
                                              *clock_, 0, cancel);
    if (winner != StepWinner::Operation) co_return Err{cancelled_error()};
    if (!*ready) co_return std::move(*ready);
  }
  if (!current()) co_return Err{cancelled_error()};

  // Target: from the cache, else discovered by a scan.
  PeripheralHandle target;
  if (auto cached = hub_.cache->get(device_id)) {
    target = std::move(*cached);
  } else {
    // The discover receiver is created while the arguments are evaluated, before discover_target
    // may start a scan, so advertisements that follow the scan start are not missed.
    RING_CO_TRY(found, co_await discover_target(device_id, cancel, session_, hub_.subscribe_discover(), hub_.adapter,
                                                executor_, clock_, step_limit));
    target = std::move(*found);
  }
  if (!current()) co_return Err{cancelled_error()};

  // Whatever link the transport still records ends here.
  if (auto torn = co_await disconnect_link(); !torn) co_return torn;

  // Recorded before the GATT connect so that, if a later step fails, connect() finds peripheral_
  // and tears the link down.
  target_device_id_ = device_id;
  peripheral_ = target;

  if (auto r = co_await run_gatt_step(step_timeout("timed out connecting to BLE device", step_limit, device_id),
                                      cancel, target->connect(), step_limit, *clock_);
      !r) {
    co_return r;
  }
  if (auto r = session_->mark_connected(attempt, device_id); !r) co_return r;

  {
    // A pause of discoverDelayMs between connecting and service discovery; branch 1 is the cancel
    // signal.
    std::size_t winner =
        co_await async::race(async::sleep_ms(*clock_, config_.discoverDelayMs), wait_state_change(cancel));
    if (winner != 0) co_return Err{cancelled_error()};
  }
  if (!current()) co_return Err{cancelled_error()};

  if (auto r = co_await run_gatt_step(step_timeout("timed out discovering GATT services", step_limit, device_id),
                                      cancel, target->discover_services(), step_limit, *clock_);
      !r) {
    co_return r;
  }
  if (!current()) co_return Err{cancelled_error()};

  // Both characteristics must be found in the ring service. TX must allow write without response,
  // the type write_command uses, and RX must allow notify or indicate.
  const Uuid service = ring_service_uuid();
  auto tx = find_characteristic(*target, service, ring_tx_uuid());
  if (!tx) co_return Err{TransportError::plain("TX write characteristic not found")};
  auto rx = find_characteristic(*target, service, ring_rx_uuid());
  if (!rx) co_return Err{TransportError::plain("RX notify characteristic not found")};
  if (auto r = require_write_without_response(*tx); !r) co_return r;
  if (auto r = require_notify_or_indicate(*rx); !r) co_return r;

  // The forwarder runs before the subscription is made, so that no notification is missed.
  RING_CO_TRY_MAP(stream, co_await target->notifications(), classify_central_error);
  // The forwarder carries this attempt's number, so it goes quiet once the attempt is superseded;
  // disconnect_link aborts it.
  notification_task_ = LinkTask::spawn(executor_, notification_forwarder(device_id, std::move(*stream), session_,
                                                                        notify_slot_, rx->uuid, attempt));

  if (auto r = co_await run_gatt_step("timed out subscribing to the RX characteristic (" + std::to_string(step_limit) +
                                          "ms): " + device_id,
                                      cancel, target->subscribe(*rx), step_limit, *clock_);
      !r) {
    co_return r;
  }
  if (!current()) co_return Err{cancelled_error()};

  // TX and RX are stored only after every step has passed; until then write_command refuses to
  // write.
  tx_ = std::move(tx);
  rx_ = std::move(rx);
  co_return ok_v;
}

}  // namespace ring::ble
