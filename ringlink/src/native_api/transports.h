// NobleTransport and ReconnectingTransport: frame-level access to one ring link from JavaScript.
// NobleTransport drives a BleTransport; ReconnectingTransport drives an AutoReconnectTransport
// around one. Bytes pass through unchanged both ways: JavaScript writes raw command frames and
// receives every notification as a Buffer, with disconnect reports, reconnect attempts and
// errors through callbacks.
//
// Both classes share one implementation (transports.cpp): the link cell, the callback slots, the
// obtaining of the link, scan, stopScan, writeCommand, close, the setters and the environment
// clean-up. They differ in how the link is built, in connect and in disconnect:
// - NobleTransport runs the BLE connect procedure itself under the cell's lock, with a cancel
//   signal that `disconnect` and `close` take out and raise;
// - ReconnectingTransport races the wrapper's connect against the cancel signal, which
//   `disconnect` and `close` raise but leave stored until the cancelled connect has cleaned up.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "napi/memory.h"
#include "ring-ble/src/ble_transport.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/reconnect.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

inline constexpr std::string_view kNobleClosedText = "NobleTransport is closed";
inline constexpr std::string_view kReconnectingClosedText = "ReconnectingTransport is closed";
inline constexpr std::string_view kNobleConnectBusyText = "a NobleTransport connect attempt is already in progress";
inline constexpr std::string_view kReconnectingConnectBusyText =
    "a ReconnectingTransport connect attempt is already in progress";

// The link of one transport object behind an asynchronous lock: empty until the first operation
// that needs it builds it, never emptied again. Every link operation runs under the lock.
template <class Link>
struct TransportCell {
  async::AsyncMutex lock;
  std::unique_ptr<Link> link;  // under lock
};

// The cancel signal of the connect in progress: a watched boolean whose sending side is kept
// here with the number of the attempt that stored it. Sending true on it, or dropping it, ends
// that connect.
class ConnectCancellation {
 public:
  struct Attempt {
    std::uint64_t number = 0;
    async::WatchReceiver<bool> cancelled;
  };
  // A new signal for a new attempt; nothing while one is stored.
  std::optional<Attempt> begin();
  // Drops the stored signal if it is still the one of attempt `number`.
  void finish(std::uint64_t number);
  // Raises the stored signal; `take_out` also drops it from the record.
  void raise(bool take_out);

 private:
  std::mutex lock_;
  std::uint64_t counter_ = 0;
  std::uint64_t attempt_ = 0;
  std::optional<async::WatchSender<bool>> sender_;
};

// The fields both classes share.
struct TransportObject {
  std::shared_ptr<ListenerSlot> notify_slot = std::make_shared<ListenerSlot>("notify");
  std::shared_ptr<ListenerSlot> disconnect_slot = std::make_shared<ListenerSlot>("disconnect");
  std::shared_ptr<ListenerSlot> error_slot = std::make_shared<ListenerSlot>("error");
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  ConnectCancellation cancellation;
  napi::ExternalMemory memory;
};

struct NativeNobleTransport : TransportObject {
  static constexpr std::string_view kNativeName = "NativeNobleTransport";
  using Link = ble::BleTransport;
  static constexpr std::string_view kClosedText = kNobleClosedText;

  NativeNobleTransportOptions options;
  std::shared_ptr<TransportCell<Link>> link = std::make_shared<TransportCell<Link>>();

  // The link's limits: each option when present, else 2000, 8000 and 10000.
  ble::BleTransportConfig link_config() const;
  static void environment_cleanup(void* arg);
};

struct NativeReconnectingTransport : TransportObject {
  static constexpr std::string_view kNativeName = "NativeReconnectingTransport";
  using Link = AutoReconnectTransport;
  static constexpr std::string_view kClosedText = kReconnectingClosedText;

  NativeReconnectOptions options;
  std::shared_ptr<TransportCell<Link>> link = std::make_shared<TransportCell<Link>>();
  std::shared_ptr<ListenerSlot> reconnecting_slot = std::make_shared<ListenerSlot>("reconnecting");

  static void environment_cleanup(void* arg);
};

}  // namespace ring
