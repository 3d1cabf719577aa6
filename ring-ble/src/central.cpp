#include "ring-ble/src/central.h"

#include "ring-ble/src/classify.h"

namespace ring::ble {

namespace {

// The manager of a machine without a usable Bluetooth LE central: it lists no adapter.
class NoAdapterManager final : public Manager {
 public:
  asio::awaitable<CentralResult<std::vector<AdapterHandle>>> adapters() override {
    co_return std::vector<AdapterHandle>{};
  }
};

}  // namespace

CentralResult<ManagerHandle> platform_manager() { return ManagerHandle(std::make_shared<NoAdapterManager>()); }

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
