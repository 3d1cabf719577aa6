// BleTransport: writes, disconnect, the GATT teardown, the disconnect watcher and close.
#include <utility>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/ble_transport_internal.h"

namespace ring::ble {

using detail::format_ms;

// Sends one frame to TX as a write without response. The session must record a connected device,
// and the connect procedure must have stored TX.
asio::awaitable<TransportResult> BleTransport::write_command(std::span<const std::uint8_t> frame) {
  static constexpr const char* kNoTx = "not connected or TX characteristic not found, cannot write command";
  {
    std::lock_guard lock(session_->mutex);
    if (!session_->connected_device_id) co_return Err{TransportError::plain(kNoTx)};
  }
  if (!peripheral_) co_return Err{TransportError::plain("not connected to a BLE device")};
  if (!tx_) co_return Err{TransportError::plain(kNoTx)};
  // This local copy of the handle keeps the peripheral alive across the write even if a teardown
  // resets peripheral_ meanwhile.
  PeripheralHandle peripheral = peripheral_;
  RING_CO_CHECK_MAP(co_await peripheral->write(*tx_, Bytes(frame.begin(), frame.end()), WriteType::WithoutResponse),
           classify_central_error);
  co_return ok_v;
}

asio::awaitable<RssiResult> BleTransport::read_rssi() {
  {
    std::lock_guard lock(session_->mutex);
    if (!session_->connected_device_id) co_return Err{TransportError::plain("not connected, cannot read RSSI")};
  }
  if (!peripheral_) co_return Err{TransportError::plain("not connected to a BLE device")};
  // Once the connection checks pass, this fails as Unsupported.
  co_return Err{TransportError::of(TransportErrorKind::Unsupported,
                                   "underlying transport does not support live RSSI; the BLE central client only "
                                   "provides the last advertised RSSI")};
}

// Bumping the attempt stops an in-flight establish_session at its next check and silences the
// notification forwarder. disconnect_link then releases the link fields.
asio::awaitable<TransportResult> BleTransport::disconnect() {
  {
    std::lock_guard lock(session_->mutex);
    ++session_->attempt;
    session_->connected_device_id.reset();
    session_->link_token.reset();
  }
  co_return co_await disconnect_link();
}

// Called at the start of disconnect_link so that no task of the old link keeps running through the
// teardown.
void BleTransport::abort_link_tasks() {
  if (notification_task_) {
    notification_task_->abort();
    notification_task_.reset();
  }
  for (auto& t : further_link_tasks_) t.abort();
  further_link_tasks_.clear();
}

// Forgets the link, so write_command and a later teardown see no peripheral.
void BleTransport::clear_link() {
  peripheral_.reset();
  target_device_id_.reset();
  tx_.reset();
  rx_.reset();
  further_subscriptions_.clear();
  expected_disconnect_registered_ = false;
}

asio::awaitable<TransportResult> BleTransport::disconnect_link() {
  // Copies are taken before any await, so the handle and characteristics stay in hand even after
  // the members are cleared.
  PeripheralHandle peripheral = peripheral_;
  std::optional<std::string> target = target_device_id_;
  std::optional<Characteristic> rx = rx_;
  std::vector<Characteristic> further = further_subscriptions_;

  abort_link_tasks();

  bool release;
  if (adapter_down()) {
    // Nor does a link: a powered-off or vanished adapter has nothing left to release.
    std::lock_guard lock(session_->mutex);
    session_->link_lost = false;
    release = false;
  } else if (expected_disconnect_registered_) {
    std::lock_guard lock(session_->mutex);
    release = !std::exchange(session_->link_lost, false);
  } else {
    // A disconnect is registered as expected only when there is both a target id and a peripheral,
    // and the flag is set only then. The watcher then absorbs the disconnect event that this
    // teardown causes instead of reporting it.
    std::optional<std::string> id = (target && peripheral) ? target : std::nullopt;
    release = session_->register_expected_disconnect(id);
    if (release && id) expected_disconnect_registered_ = true;
  }
  // Not to be released: the disconnect watcher already saw this link drop and reported it.
  if (!release || !peripheral) {
    clear_link();
    co_return ok_v;
  }

  std::optional<TransportError> first;
  std::vector<Characteristic> subscribed;
  if (rx) subscribed.push_back(*rx);
  subscribed.insert(subscribed.end(), further.begin(), further.end());
  // Every subscription is undone, each within kFixedStepLimitMs. A failure is kept as the first
  // error but stops neither the rest nor the disconnect.
  for (const auto& c : subscribed) {
    TransportResult r =
        co_await detail::central_step_within(peripheral->unsubscribe(c), *clock_, kFixedStepLimitMs,
                                             format_ms("timed out unsubscribing from GATT notification (",
                                                       kFixedStepLimitMs, "ms)"));
    if (!r && !first) first = std::move(r).error();
  }

  bool released = false;
  auto [winner, result] =
      co_await detail::race_step(peripheral->disconnect(), *clock_, kFixedStepLimitMs, std::nullopt);
  if (winner != detail::StepWinner::Operation) {
    if (!first) first = TransportError::plain(format_ms("timed out disconnecting the GATT link (", kFixedStepLimitMs, "ms)"));
  } else if (*result) {
    released = true;
  } else {
    TransportError e = classify_central_error(result->error());
    // NotConnected and DeviceNotFound classify as SessionInvalid: the peripheral has nothing left
    // to release, which counts as released.
    if (e.classified && e.kind == TransportErrorKind::SessionInvalid) {
      released = true;
    } else if (!first) {
      first = std::move(e);
    }
  }

  // After a failed or timed-out disconnect the link fields are kept, so a later teardown can try
  // again. The first error is still returned even when the link was released.
  if (released || !first) clear_link();
  if (first) co_return Err{std::move(*first)};
  co_return ok_v;
}

// Watches the disconnect events until their stream closes. It reports an unexpected loss of the
// connected link to the disconnect listener, together with that link's token.
asio::awaitable<void> disconnect_watcher(async::BroadcastReceiver<DisconnectEvent> rx,
                                         std::shared_ptr<TransportSession> session,
                                         std::shared_ptr<PeripheralCache> cache,
                                         std::shared_ptr<ListenerSlot<DisconnectListener>> slot) {
  auto report = [&slot](std::optional<std::uint64_t> token) {
    std::lock_guard lock(slot->mutex);
    if (slot->listener) slot->listener(token);
  };
  for (;;) {
    async::BroadcastRecv<DisconnectEvent> r = co_await rx.recv();
    if (r.closed()) co_return;
    if (r.has_item() && r.item->adapter_lost) {
      // The adapter went away with the link that was up: lost as after a lag, except that the
      // peripheral went with the adapter, so the next teardown does not ask to release it.
      std::optional<std::string> id;
      std::optional<std::uint64_t> token;
      {
        std::lock_guard lock(session->mutex);
        // An event token must equal the session's, and an event without a token matches only a
        // session without one. E.g. token 7 against 7 matches; no token against 5 does not.
        const bool same_link = r.item->link_token ? session->link_token == r.item->link_token : !session->link_token;
        if (session->connected_device_id && same_link) {
          id = std::exchange(session->connected_device_id, std::nullopt);
          ++session->attempt;
          session->link_lost = true;
          token = std::exchange(session->link_token, std::nullopt);
        }
      }
      if (id) {
        cache->remove(*id);
        report(token);
      }
      continue;
    }
    if (r.has_item()) {
      const DisconnectEvent& ev = *r.item;
      bool lost = false;
      std::optional<std::uint64_t> token;
      {
        std::lock_guard lock(session->mutex);
        // A teardown's registrations count the disconnects to expect for a device. A positive
        // count absorbs one event silently; an entry at zero is erased and the event is handled as
        // unexpected.
        auto it = session->expected_disconnects.find(ev.device_id);
        if (it != session->expected_disconnects.end()) {
          if (it->second > 0) {
            // Caused by the transport itself.
            if (--it->second == 0) session->expected_disconnects.erase(it);
            continue;
          }
          session->expected_disconnects.erase(it);
        }
        const bool same_link = ev.link_token ? session->link_token == ev.link_token : !session->link_token;
        // Unlike after an adapter loss, an ordinary drop keeps the peripheral in the cache.
        if (session->connected_device_id == ev.device_id && same_link) {
          ++session->attempt;
          session->connected_device_id.reset();
          session->link_lost = true;
          token = std::exchange(session->link_token, std::nullopt);
          lost = true;
        }
      }
      if (lost) report(token);
      continue;
    }
    // Lagged: a loss may have been missed; assume the current link is gone.
    std::optional<std::string> id;
    std::optional<std::uint64_t> token;
    {
      std::lock_guard lock(session->mutex);
      if (session->connected_device_id) {
        id = std::exchange(session->connected_device_id, std::nullopt);
        ++session->attempt;
        // Left false, so the next teardown of this link still asks the peripheral to release it.
        session->link_lost = false;
        token = std::exchange(session->link_token, std::nullopt);
      }
    }
    if (id) {
      cache->remove(*id);
      report(token);
    }
  }
}

// The scan is stopped and the adapter event task joined before the cache is cleared. Then the link
// is torn down, then the watcher is stopped. Every step runs, and the first failure is returned,
// with a scan error ahead of a disconnect error.
asio::awaitable<TransportResult> BleTransport::close() {
  closed_ = true;
  abort_scan_task();
  // A scan does not outlive its adapter: powered off or gone, there is nothing to stop.
  TransportResult stopped = ok_v;
  if (!adapter_down()) stopped = co_await run_with_deadline(hub_.adapter, *clock_);
  if (auto task = abort_adapter_event_task()) co_await task->join();
  hub_.cache->clear();

  std::optional<TransportError> first;
  if (TransportResult scan = detail::combine_scan_errors(session_->take_pending_scan_error(), stopped); !scan) {
    first = std::move(scan).error();
  }
  if (TransportResult d = co_await disconnect(); !d && !first) first = std::move(d).error();

  // The watcher is stopped only after disconnect(), and it is joined, so it no longer runs when
  // close returns.
  if (disconnect_watcher_) {
    disconnect_watcher_->abort();
    co_await disconnect_watcher_->join();
    disconnect_watcher_.reset();
  }

  // The listeners are released outside their locks.
  NotifyListener notify;
  DisconnectListener lost;
  ScanErrorListener scan_error;
  {
    std::lock_guard lock(notify_slot_->mutex);
    std::swap(notify, notify_slot_->listener);
  }
  {
    std::lock_guard lock(disconnect_slot_->mutex);
    std::swap(lost, disconnect_slot_->listener);
  }
  {
    std::lock_guard lock(scan_error_slot_->mutex);
    std::swap(scan_error, scan_error_slot_->listener);
  }
  if (first) co_return Err{std::move(*first)};
  co_return ok_v;
}

}  // namespace ring::ble
