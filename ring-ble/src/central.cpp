#include "ring-ble/src/central.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "ring-ble/src/classify.h"
#include "ring-ble/src/virtual_radio/socket_central.h"

namespace ring::ble {

namespace {

// The manager of a machine without a usable Bluetooth LE central: it lists no adapter.
class NoAdapterManager final : public Manager {
 public:
  asio::awaitable<CentralResult<std::vector<AdapterHandle>>> adapters() override {
    co_return std::vector<AdapterHandle>{};
  }
};

std::optional<std::string> read_virtual_radio_path() {
  const char* value = std::getenv(virtual_radio::kSocketVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Read once, when the library is loaded (for the Node module: on the JavaScript thread, while
// the host loads it, before registration).
const std::optional<std::string> kVirtualRadioPath = read_virtual_radio_path();

}  // namespace

CentralError oversized_write_error(std::size_t bytes) {
  return CentralError::of(CentralErrorKind::Other, "GATT write of " + std::to_string(bytes) +
                                                       " bytes refused: a characteristic value holds at most " +
                                                       std::to_string(kMaxAttributeValueBytes) + " bytes");
}

// Linux has no central role this system drives directly: with the virtual radio's socket named,
// each call gives a new simulator client; without it, a manager that lists no adapter.
CentralResult<ManagerHandle> platform_manager() {
  if (kVirtualRadioPath) return virtual_radio::open_manager(*kVirtualRadioPath);
  return ManagerHandle(std::make_shared<NoAdapterManager>());
}

TransportError classify_central_error(const CentralError& error) {
  switch (error.kind) {
    case CentralErrorKind::PermissionDenied:
      return TransportError::of(TransportErrorKind::PermissionDenied, error.message);
    case CentralErrorKind::DeviceNotFound:
    case CentralErrorKind::NotConnected:
      return TransportError::of(TransportErrorKind::SessionInvalid, error.message);
    case CentralErrorKind::NotSupported:
      return TransportError::of(TransportErrorKind::Unsupported, error.message);
    case CentralErrorKind::TimedOut:
      return TransportError::of(TransportErrorKind::GattTransient, error.message);
    default:
      return TransportError::plain(error.message);
  }
}

}  // namespace ring::ble
