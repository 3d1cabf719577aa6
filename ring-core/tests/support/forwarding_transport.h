// ForwardingTransport: an inner link for a transport wrapper under test that forwards every call
// to a FakeTransport the test owns, so that the fake outlives the wrapper (and its runtime) and
// the test can see when the wrapper lets go of its inner link. Reconnect news is not forwarded:
// the reconnect setters keep the interface's defaults, as a plain link's do.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ring-core/src/client/transport.h"
#include "ring-core/tests/support/fake_transport.h"

namespace ring::test {

class ForwardingTransport final : public RingTransport {
 public:
  // `released`, when given, turns true once the forwarder is destroyed.
  explicit ForwardingTransport(FakeTransport& fake, bool* released = nullptr) : fake_(fake), released_(released) {}
  ~ForwardingTransport() override {
    fake_.set_notify_listener({});
    fake_.set_disconnect_listener({});
    if (released_) *released_ = true;
  }

  asio::awaitable<TransportResult> start_scan(ScanListener l) override { return fake_.start_scan(std::move(l)); }
  asio::awaitable<TransportResult> stop_scan() override { return fake_.stop_scan(); }
  asio::awaitable<TransportResult> connect(std::string id, std::uint64_t token) override {
    return fake_.connect(std::move(id), token);
  }
  asio::awaitable<TransportResult> disconnect() override { return fake_.disconnect(); }
  asio::awaitable<TransportResult> close() override { return fake_.close(); }
  asio::awaitable<TransportResult> write_command(std::span<const std::uint8_t> f) override {
    return fake_.write_command(f);
  }
  asio::awaitable<RssiResult> read_rssi() override { return fake_.read_rssi(); }
  void set_notify_listener(NotifyListener l) override { fake_.set_notify_listener(std::move(l)); }
  void set_disconnect_listener(DisconnectListener l) override { fake_.set_disconnect_listener(std::move(l)); }

 private:
  FakeTransport& fake_;
  bool* released_;
};

}  // namespace ring::test
