// RingTransport: the one interface through which the core reaches a ring.
//
// The core encodes frames, writes their bytes with `write_command`, and receives raw
// notification bytes, link losses and reconnection news through listeners. What is written and
// what the notify listener receives are the bytes of exactly one frame each, untouched by the
// link. Implementations: the BLE link, and the reconnecting wrapper around it; tests use the
// FakeTransport of ring-core/tests/support.
//
// Operations that complete later are coroutines awaited on the task runtime. They hold a
// reference to the transport (and `write_command` to the caller's bytes), so both must stay
// alive and unmoved until the awaitable has completed or been dropped. Every failure is a
// `TransportError` value; no operation throws one (an awaitable does throw when its awaiting
// coroutine is cancelled, like every Asio wait, and must end promptly then).
//
// What a caller may rely on, for every implementation:
// 1. The listener setters take effect at once, may be called at any time, and replace (and drop)
//    the listener set before.
// 2. Listeners are called from the transport's own background tasks, never from inside the
//    caller's call of an operation. A listener must return promptly and must not call the same
//    transport's setter for its own kind.
// 3. The notify listener receives each notification of the link that the latest successful
//    `connect` established, once, in arrival order.
// 4. The disconnect listener is called only for a loss that the caller did not cause (never for
//    its own `disconnect` or `close`), with the link token given to that link's `connect`.
// 5. A failed operation leaves the transport usable for the next one.
// 6. Operations need exclusive use of the transport while they run: a holder that shares it
//    between tasks guards it with an asynchronous lock held for the whole operation.
//
// Calling order: create; set listeners (the core sets reconnecting, reconnect-gave-up, notify,
// disconnect, in this order); optionally start_scan / stop_scan; connect(device id, link token);
// any number of write_command; disconnect, possibly connect again; close once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ring-core/src/protocol/advertisement.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/util/result.h"

namespace ring {

// The failure of a connect attempt that was called off (overtaken by a newer attempt, or ended
// by a disconnect or close), at every layer of the link.
inline constexpr std::string_view kConnectCancelledText = "GATT connection attempt was cancelled";

using TransportResult = Result<void, TransportError>;
// A signal-strength reading in dBm.
using RssiResult = Result<std::int16_t, TransportError>;

// Called once per advertisement turned into a ScanDevice while the scan runs. Shared: the
// transport may hand it to several of its tasks.
using ScanListener = std::shared_ptr<const std::function<void(ScanDevice)>>;
// Called once per notification with its raw bytes.
using NotifyListener = std::function<void(std::vector<std::uint8_t>)>;
// Called when the current link is lost without the caller asking for it: the lost link's token,
// or none when that link had none.
using DisconnectListener = std::function<void(std::optional<std::uint64_t>)>;
// Called when a transport that reconnects by itself has re-established a lost link.
using ReconnectingListener = std::function<void()>;
// Called with the reason when such a transport stops trying.
using ReconnectGaveUpListener = std::function<void(std::string)>;

class RingTransport {
 public:
  virtual ~RingTransport() = default;

  // The eleven operations, in their fixed order.
  virtual asio::awaitable<TransportResult> start_scan(ScanListener listener) = 0;
  virtual asio::awaitable<TransportResult> stop_scan() = 0;
  virtual asio::awaitable<TransportResult> connect(std::string device_id, std::uint64_t link_token) = 0;
  virtual asio::awaitable<TransportResult> disconnect() = 0;
  virtual asio::awaitable<TransportResult> close() = 0;
  // `frame` is borrowed until the returned awaitable completes or is dropped.
  virtual asio::awaitable<TransportResult> write_command(std::span<const std::uint8_t> frame) = 0;
  virtual asio::awaitable<RssiResult> read_rssi() = 0;
  virtual void set_notify_listener(NotifyListener listener) = 0;
  virtual void set_disconnect_listener(DisconnectListener listener) = 0;
  // A transport that does not reconnect by itself accepts these listeners and drops them at
  // once (it never calls them); an empty function means "none".
  virtual void set_reconnecting_listener(ReconnectingListener listener) { (void)listener; }
  virtual void set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) { (void)listener; }
};

}  // namespace ring
