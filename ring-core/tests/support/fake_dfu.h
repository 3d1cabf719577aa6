// Test doubles for the Secure DFU transfer and the Nordic back-end run:
//
// - FakeDfuDevice: a small Secure DFU bootloader model, frames in, notifications out. It keeps,
//   per object type, the bytes it holds and how many of them were executed; Create drops what
//   was not executed. Faults: wrong receipt or checksum CRCs, and a hook that replaces the answer
//   to any control request (error results, malformed frames, stray receipts, silence).
// - FakeDfuLink: a DfuLink over the model, with a time limit on the given clock and link loss
//   (by hand or after N data bytes). Every operation first yields, so that a cancelled transfer
//   stops at its next operation.
// - FakeDfuTransport: DfuTransportOps with scripted outcomes per step, steps that never end,
//   a log of calls and a count of the connections held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/dfu/link.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring::test {

struct FakeDfuObject {
  std::uint32_t max_size = 0;
  DfuBytes held;              // every byte received (executed or not)
  std::uint32_t executed = 0;  // bytes made permanent by Execute
};

class FakeDfuDevice {
 public:
  FakeDfuObject command{256, {}, 0};
  FakeDfuObject data{4096, {}, 0};
  std::uint16_t prn_interval = 0;

  int bad_prn_crcs = 0;       // the next N receipts carry a wrong CRC
  int bad_checksums = 0;      // the next N checksum answers carry a wrong CRC
  // Called for every control request before the model. Returning frames replaces the model's
  // answer (the model does not see the request); an empty vector means silence.
  std::function<std::optional<std::vector<DfuBytes>>(const DfuBytes& request)> on_control;

  std::vector<DfuBytes> requests;  // every control request, in order
  std::uint64_t data_bytes = 0;    // every data byte received

  std::vector<DfuBytes> control(const DfuBytes& request);
  std::vector<DfuBytes> packet(const DfuBytes& bytes);

  std::size_t count(std::uint8_t opcode) const;

 private:
  FakeDfuObject& current() { return current_data_ ? data : command; }
  bool current_data_ = false;
  std::uint16_t packets_ = 0;
};

// What a link and its connection share: the loss of the link.
struct FakeLinkState {
  FakeLinkState();
  void lose();
  bool lost = false;
  std::optional<std::uint64_t> lose_after_data_bytes;
  // How long an operation on the lost link takes to report "DFU connection lost" (0: at once).
  std::uint64_t loss_report_delay_ms = 0;
  async::WatchSender<bool> lost_tx;
};

class FakeDfuLink final : public DfuLink {
 public:
  FakeDfuLink(FakeDfuDevice& device, async::Clock& clock, std::shared_ptr<FakeLinkState> state = nullptr);

  asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) override;
  asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) override;
  asio::awaitable<Result<DfuBytes, std::string>> read_response(std::uint64_t limit_ms) override;
  void clear_responses() override;

  std::shared_ptr<FakeLinkState> state() const { return state_; }
  std::size_t reads = 0;  // read_response calls

 private:
  void push(std::vector<DfuBytes> frames);
  asio::awaitable<std::string> lost_text();

  FakeDfuDevice& device_;
  async::Clock& clock_;
  std::shared_ptr<FakeLinkState> state_;
  std::deque<DfuBytes> queue_;
  async::WatchSender<std::uint64_t> arrived_;
  std::uint64_t arrivals_ = 0;
};

class FakeDfuTransport final : public DfuTransportOps {
 public:
  FakeDfuTransport(FakeDfuDevice& device, async::Clock& clock) : device_(device), clock_(clock) {}

  // Outcomes. A connect to an id not in the map fails "no such device <id>".
  std::map<std::string, DfuConnectionMode> modes;
  std::map<std::string, std::string> connect_errors;
  std::optional<std::string> enter_error;
  Result<std::string, std::string> scan_result = std::string("BOOT");
  std::deque<std::string> disconnect_errors;  // the next disconnects fail with these, in order
  std::set<std::string> hang;                 // "connect", "enter", "scan", "disconnect", "link-lost"
  std::optional<std::uint64_t> lose_link_after_data_bytes;
  // As a radio does: the loss event comes before the failure of the operation in flight.
  std::uint64_t loss_report_delay_ms = 10;

  std::vector<std::string> calls;
  std::optional<DfuScanOptions> last_scan;
  int held = 0;
  int max_held = 0;
  std::shared_ptr<FakeLinkState> link_state;  // of the last bootloader connection

  asio::awaitable<Result<std::unique_ptr<DfuConnection>, std::string>> connect(DfuConnectOptions options,
                                                                               std::string device_id) override;
  asio::awaitable<Result<void, std::string>> enter_bootloader(DfuConnection& connection) override;
  asio::awaitable<Result<std::string, std::string>> scan_for_bootloader(DfuScanOptions options) override;
  asio::awaitable<Result<void, std::string>> disconnect(DfuConnection& connection) override;
  asio::awaitable<void> wait_link_lost(DfuConnection& connection) override;
  std::unique_ptr<DfuLink> make_link(DfuConnection& connection) override;

 private:
  asio::awaitable<void> step(const char* name);

  FakeDfuDevice& device_;
  async::Clock& clock_;
};

// Runs `ctx` until `probe` is done, moving the manual clock to the next deadline whenever
// nothing else is ready. False when the task can never finish (nothing ready, no deadline).
inline bool run_to_end(asio::io_context& ctx, ManualClock& clock, const TaskProbe& probe) {
  for (;;) {
    drain(ctx);
    if (probe.done) return true;
    if (!clock.advance_to_next()) return false;
  }
}

}  // namespace ring::test
