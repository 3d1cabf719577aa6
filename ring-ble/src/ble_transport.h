// BleTransport: the native Bluetooth LE link to one ring, over the central interface.
//
// One object per ring link. It keeps
// - the adapter-event hub (`AdapterEvents`): the adapter, its state watch, three lagging
//   broadcasts of 128 items (discoveries, advertisements, disconnects) and the peripheral cache,
//   fed by the `adapter_event_task`;
// - the shared `TransportSession` (attempt counter, connected device, link token, expected
//   disconnects, scan flag, pending scan error);
// - the notify, disconnect and scan error listener slots;
// - the link fields (peripheral, target id, TX and RX) and its tasks: the disconnect watcher
//   (always), the scan forwarder (while scanning) and the notification forwarder (while linked).
//
// Operations need exclusive use of the transport while they run (the holder guards it with an
// async lock); its tasks share only the session, the cache, the channels and the slots, never
// the object itself, so a task that outlives the object touches nothing freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-ble/src/central.h"
#include "ring-ble/src/link_task.h"
#include "ring-core/src/async/broadcast.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/transport.h"
#include "ring-core/src/protocol/advertisement.h"
#include "ring-core/src/protocol/errors.h"

namespace ring::ble {

// Time limits in milliseconds; 0 means no limit (or no pause).
struct BleTransportConfig {
  std::uint64_t discoverDelayMs = 2000;
  std::uint64_t poweredOnTimeoutMs = 8000;
  std::uint64_t connectTimeoutMs = 10000;
};

// Fixed limits of stopping a scan, unsubscribing and disconnecting.
inline constexpr std::uint64_t kFixedStepLimitMs = 10000;
// Capacity of each adapter-event broadcast.
inline constexpr std::size_t kAdapterChannelCapacity = 128;
// The failure of every link and central built on a manager that lists no adapter.
inline constexpr std::string_view kNoAdapterText = "no usable Bluetooth adapter found";

// The link's shared session state, behind the "transport session lock".
struct TransportSession {
  std::mutex mutex;
  std::optional<std::uint64_t> link_token;
  std::optional<std::string> pending_scan_error;
  std::optional<std::string> connected_device_id;
  std::map<std::string, std::uint32_t> expected_disconnects;
  std::uint64_t attempt = 0;
  bool scan_active = false;
  bool link_lost = false;

  // Fails with "GATT connection attempt was cancelled" when the attempt was overtaken;
  // otherwise records the connected device. Expected disconnects are left alone: the event that
  // confirms an earlier release may come after the new link is up, and consumes its count then.
  TransportResult mark_connected(std::uint64_t attempt_number, const std::string& device_id);
  // Takes the link-lost flag; when it was clear and an id is given, expects one more disconnect
  // event of that device. True when the flag was clear.
  bool register_expected_disconnect(const std::optional<std::string>& device_id);
  // Takes the pending scan error out of the session.
  std::optional<std::string> take_pending_scan_error();
};

// Device id (36 characters) to peripheral handle, behind the "peripheral cache lock".
class PeripheralCache {
 public:
  std::optional<PeripheralHandle> get(const std::string& id) const;
  void insert(const std::string& id, PeripheralHandle handle);
  void remove(const std::string& id);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PeripheralHandle> map_;
};

struct DiscoverEvent {
  ScanDevice device;
  std::vector<std::string> services;  // 32 lower-case hexadecimal digits each
  PeripheralHandle peripheral;
};

struct DisconnectEvent {
  std::optional<std::uint64_t> link_token;
  std::string device_id;
  // The adapter went away as a whole (powered off, or its event stream ended): no device id, and
  // whatever link held `link_token` is gone with it.
  bool adapter_lost = false;
};

// The senders of the hub's channels. Only the adapter event task owns them, so the channels
// close (their readers see the end) once that task is gone.
struct AdapterChannels {
  async::WatchSender<AdapterState> state;
  async::BroadcastSender<DiscoverEvent> discover;
  async::BroadcastSender<ScanDevice> scan;
  async::BroadcastSender<DisconnectEvent> disconnect;
};

// The slot of the adapter event task, behind the "adapter event task lock".
struct AdapterTaskSlot {
  std::mutex mutex;
  std::optional<LinkTask> task;
};

// Environment the link runs in: the runtime's executor, the clock of its timers, the central.
struct BleEnvironment {
  asio::any_io_executor executor;
  async::Clock* clock = nullptr;
  ManagerHandle manager;
};

// The adapter-event hub of one adapter.
class AdapterEvents {
 public:
  AdapterEvents() = default;
  AdapterEvents(AdapterEvents&&) noexcept = default;
  // Releases the hub held before (as its drop would), then takes the other's place.
  AdapterEvents& operator=(AdapterEvents&& other) noexcept;
  // When no other holder shares the task slot: aborts the adapter event task and asks the
  // adapter, in the background, to stop scanning (not when the runtime has shut down).
  ~AdapterEvents() { release(); }

  AdapterHandle adapter;
  async::WatchReceiver<AdapterState> state;
  std::shared_ptr<PeripheralCache> cache;
  std::shared_ptr<AdapterTaskSlot> task_slot;
  // Set by the adapter event task when the adapter's event stream ends by itself: the adapter
  // went away, its scan and links with it. Each hub has its own, so that a hub built afresh
  // starts clear however soon its own stream ends.
  std::shared_ptr<std::atomic<bool>> ended;
  // The runtime's executor, kept so that the hub may outlive the runtime.
  async::LiveExecutor executor;
  async::Clock* clock = nullptr;

  // New readers; a reader of a channel whose task has ended sees the end at once.
  async::BroadcastReceiver<DiscoverEvent> subscribe_discover() const;
  async::BroadcastReceiver<ScanDevice> subscribe_scan() const;
  async::BroadcastReceiver<DisconnectEvent> subscribe_disconnect() const;

  std::weak_ptr<AdapterChannels> channels;

 private:
  void release() noexcept;
};

// Without limit: success once powered on, RadioOff when powered off, "Bluetooth adapter
// unavailable: state event stream is closed" when the state is no longer published.
asio::awaitable<TransportResult> check_adapter_state(async::WatchReceiver<AdapterState> state);

// Waits for a powered-on adapter: "timed out waiting for Bluetooth adapter to become ready
// (<ms>ms)" after `limit_ms` (0: no limit), RadioOff when powered off, or "Bluetooth adapter
// unavailable: state event stream is closed".
asio::awaitable<TransportResult> wait_adapter_ready(async::WatchReceiver<AdapterState> state, std::uint64_t limit_ms,
                                                    async::Clock& clock);

// Asks the adapter to stop scanning, waiting at most 10000 ms ("timed out stopping BLE scan
// (10000ms)").
asio::awaitable<TransportResult> run_with_deadline(AdapterHandle adapter, async::Clock& clock);

// The three listener slots.
template <class L>
struct ListenerSlot {
  std::mutex mutex;
  L listener;
};

class BleTransport final : public RingTransport {
 public:
  using ScanErrorListener = std::shared_ptr<std::function<void(std::string)>>;

  // Builds the transport on the manager's `first_adapter`.
  static asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> create(BleTransportConfig config,
                                                                                       BleEnvironment env);
  // The same with the environment's parts given one by one.
  static asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> create_on(
      BleTransportConfig config, asio::any_io_executor executor, async::Clock* clock, ManagerHandle manager);
  // On the platform central and the steady clock; the link's tasks run on `executor` (pass the
  // runtime's executor, not a strand, so that they do not share the caller's strand).
  static asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> create(BleTransportConfig config,
                                                                                       asio::any_io_executor executor);
  // As above, on the calling coroutine's executor.
  static asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> create(BleTransportConfig config);

  // The first adapter `manager` lists: kNoAdapterText when it lists none, a failed listing as
  // `classify_central_error` reads it.
  static asio::awaitable<Result<AdapterHandle, TransportError>> first_adapter(ManagerHandle manager);
  static asio::awaitable<Result<AdapterEvents, TransportError>> open_adapter_events(
      AdapterHandle adapter, std::shared_ptr<TransportSession> session, asio::any_io_executor executor,
      async::Clock& clock);

  BleTransport(const BleTransport&) = delete;
  BleTransport& operator=(const BleTransport&) = delete;
  // Aborts the link's tasks and releases the link in the background (stops the scan,
  // disconnects the peripheral). The transport may outlive its runtime (finalisers run after the
  // environment clean-up): the release is then skipped, and the platform handles are dropped.
  ~BleTransport() override;

  // ---- RingTransport ----
  asio::awaitable<TransportResult> start_scan(ScanListener listener) override;
  asio::awaitable<TransportResult> stop_scan() override;
  asio::awaitable<TransportResult> connect(std::string device_id, std::uint64_t link_token) override;
  asio::awaitable<TransportResult> disconnect() override;
  asio::awaitable<TransportResult> close() override;
  asio::awaitable<TransportResult> write_command(std::span<const std::uint8_t> frame) override;
  asio::awaitable<RssiResult> read_rssi() override;
  void set_notify_listener(NotifyListener listener) override;
  void set_disconnect_listener(DisconnectListener listener) override;
  void set_reconnecting_listener(ReconnectingListener listener) override;
  void set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) override;

  // ---- beyond the interface ----
  void set_scan_error_listener(ScanErrorListener listener);

  // The connect procedure without the clean-up of `connect`; `cancel` raised ends it with
  // "GATT connection attempt was cancelled".
  asio::awaitable<TransportResult> establish_session(std::string device_id, std::uint64_t link_token,
                                                     async::CancelToken cancel);
  // GATT teardown shared by `disconnect` and the connect procedure.
  asio::awaitable<TransportResult> disconnect_link();

  // Inspection (tests, holders).
  const std::shared_ptr<TransportSession>& session() const { return session_; }
  const AdapterEvents& adapter_events() const { return hub_; }
  bool has_peripheral() const { return peripheral_ != nullptr; }

 private:
  BleTransport() = default;

  void abort_scan_task();
  // The current hub's adapter went away (its event stream ended).
  bool adapter_gone() const;
  // The adapter holds no scan and no link: it is powered off, or it went away.
  bool adapter_down() const;
  std::optional<LinkTask> abort_adapter_event_task();
  void clear_link();
  // Aborts the link's notification task and its further subscriptions' tasks.
  void abort_link_tasks();
  // Once the adapter has gone away (its event stream ended), builds the hub and the disconnect
  // watcher afresh on the manager's first adapter, so that the link works again when the adapter
  // is back. Nothing to do otherwise, or after close.
  asio::awaitable<TransportResult> renew_adapter_events();

  BleTransportConfig config_;
  async::LiveExecutor executor_;
  async::Clock* clock_ = nullptr;
  ManagerHandle manager_;
  bool closed_ = false;
  AdapterEvents hub_;
  std::shared_ptr<TransportSession> session_;
  std::shared_ptr<ListenerSlot<NotifyListener>> notify_slot_;
  std::shared_ptr<ListenerSlot<DisconnectListener>> disconnect_slot_;
  std::shared_ptr<ListenerSlot<ScanErrorListener>> scan_error_slot_;

  // Link fields.
  PeripheralHandle peripheral_;
  std::optional<std::string> target_device_id_;
  std::optional<Characteristic> tx_;
  std::optional<Characteristic> rx_;
  std::vector<Characteristic> further_subscriptions_;
  bool expected_disconnect_registered_ = false;

  // Tasks.
  std::optional<LinkTask> scan_task_;
  std::optional<LinkTask> notification_task_;
  std::vector<LinkTask> further_link_tasks_;
  std::optional<LinkTask> disconnect_watcher_;
};

}  // namespace ring::ble
