/*
 * Implements the bootloader model, a link over it and the scripted transport. A write on
 * FakeDfuLink hands its bytes to FakeDfuDevice::control or packet, queues the answer frames on the
 * link and bumps a watch counter, which wakes a pending read_response; reads then take the frames
 * in arrival order. A FakeLinkState shared by a FakeConnection and every link made from it carries
 * the loss of the link. enter_bootloader, disconnect or a data-byte threshold set that loss; after
 * it, writes fail and reads fail once the queue is empty. Each transport step logs its name and
 * can be set to hang until cancelled.
 */
#include "ring-core/tests/support/fake_dfu.h"

#include <algorithm>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/dfu/protocol.h"

namespace ring::test {

namespace {

namespace p = dfu_protocol;

// Little-endian: byte i holds bits 8i..8i+7, so 0x01020304 appends 04 03 02 01.
void put32(DfuBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the four bytes at `at` in put32's order; the caller must check that at + 4 fits (Create
// checks for size 6 before reading offset 2).
std::uint32_t get32(const DfuBytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The model answers 0x01 to accepted requests, 0x03 to malformed ones, 0x04 to sizes above
// max_size and 0x02 to unknown opcodes.
DfuBytes answer(std::uint8_t op, std::uint8_t result) { return {p::kResponseCode, op, result}; }

// The CRC covers every held byte, executed or not; `corrupt` flips only the lowest bit, so it
// differs from the right value by one bit.
DfuBytes offset_crc(std::uint8_t op, const FakeDfuObject& o, bool corrupt) {
  DfuBytes out = answer(op, 0x01);
  std::uint32_t crc = p::crc32(0, o.held);
  if (corrupt) crc ^= 0x1;
  put32(out, static_cast<std::uint32_t>(o.held.size()));
  put32(out, crc);
  return out;
}

}  // namespace

// The request is logged before the hook runs, so `requests` and count() include requests whose
// answer was replaced.
std::vector<DfuBytes> FakeDfuDevice::control(const DfuBytes& request) {
  requests.push_back(request);
  if (on_control) {
    // nullopt from the hook falls through to the model; an empty vector queues nothing and so
    // leaves the reader waiting.
    if (auto replaced = on_control(request)) return *replaced;
  }
  if (request.empty()) return {answer(0, 0x00)};
  const std::uint8_t op = request[0];
  switch (op) {
    case p::kOpSelect: {
      // Select must be exactly the opcode plus an object type.
      if (request.size() != 2 || (request[1] != p::kObjectCommand && request[1] != p::kObjectData)) {
        return {answer(op, 0x03)};
      }
      // The selected object is the one that later packets, Checksum and Execute act on.
      current_data_ = request[1] == p::kObjectData;
      DfuBytes out = answer(op, 0x01);
      put32(out, current().max_size);
      put32(out, static_cast<std::uint32_t>(current().held.size()));
      put32(out, p::crc32(0, current().held));
      return {out};
    }
    case p::kOpCreate: {
      // Create is the opcode, the object type and a 4-byte size.
      if (request.size() != 6 || (request[1] != p::kObjectCommand && request[1] != p::kObjectData)) {
        return {answer(op, 0x03)};
      }
      current_data_ = request[1] == p::kObjectData;
      // The switch of the current object above stays in effect even when the size is refused.
      if (get32(request, 2) > current().max_size) return {answer(op, 0x04)};
      FakeDfuObject& o = current();
      // The rest of Create truncates `held` to `executed`: data holding 5000 bytes with 4096
      // executed keeps 4096, while a command object keeps none. Resetting packets_ restarts the
      // receipt count.
      if (!current_data_) o.executed = 0;  // a new init packet replaces the old one
      o.held.resize(o.executed);
      packets_ = 0;
      return {answer(op, 0x01)};
    }
    case p::kOpSetPrn:
      if (request.size() != 3) return {answer(op, 0x03)};
      // Bytes 1 and 2 form the interval low byte first: 0x0A 0x00 gives 10. An interval of 0
      // disables receipts.
      prn_interval = static_cast<std::uint16_t>(request[1] | (request[2] << 8));
      packets_ = 0;
      return {answer(op, 0x01)};
    case p::kOpChecksum: {
      // Each Checksum answer uses up one pending bad CRC.
      const bool corrupt = bad_checksums > 0;
      if (corrupt) --bad_checksums;
      return {offset_crc(op, current(), corrupt)};
    }
    case p::kOpExecute:
      // Execute marks everything held as permanent, so a later Create keeps it.
      current().executed = static_cast<std::uint32_t>(current().held.size());
      return {answer(op, 0x01)};
    default:
      return {answer(op, 0x02)};
  }
}

// Bytes are appended with no check against max_size; data_bytes counts them across both objects.
std::vector<DfuBytes> FakeDfuDevice::packet(const DfuBytes& bytes) {
  data_bytes += bytes.size();
  FakeDfuObject& o = current();
  o.held.insert(o.held.end(), bytes.begin(), bytes.end());
  // With an interval of 3, packets 1 and 2 return nothing, and packet 3 returns a receipt and
  // resets the count.
  if (prn_interval == 0 || ++packets_ < prn_interval) return {};
  packets_ = 0;
  const bool corrupt = bad_prn_crcs > 0;
  if (corrupt) --bad_prn_crcs;
  // A receipt has the same shape and opcode as a Checksum answer.
  return {offset_crc(p::kOpChecksum, o, corrupt)};
}

// Empty requests never match any opcode.
std::size_t FakeDfuDevice::count(std::uint8_t opcode) const {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const DfuBytes& r) { return !r.empty() && r[0] == opcode; }));
}

// Only the sender is kept; watchers subscribe later through lost_tx.
FakeLinkState::FakeLinkState() {
  auto [tx, rx] = async::watch<bool>(false);
  lost_tx = std::move(tx);
}

// Only the first call sends, so watchers see one change.
void FakeLinkState::lose() {
  if (lost) return;
  lost = true;
  lost_tx.send(true);
}

// Without a shared state the link gets a private one, which only the link's own data threshold can
// mark lost.
FakeDfuLink::FakeDfuLink(FakeDfuDevice& device, async::Clock& clock, std::shared_ptr<FakeLinkState> state)
    : device_(device), clock_(clock), state_(state ? std::move(state) : std::make_shared<FakeLinkState>()) {
  auto [tx, rx] = async::watch<std::uint64_t>(0);
  arrived_ = std::move(tx);
}

// Silence sends no notification. Incrementing the counter gives each batch a new value, so every
// batch wakes a waiting reader.
void FakeDfuLink::push(std::vector<DfuBytes> frames) {
  if (frames.empty()) return;
  for (auto& f : frames) queue_.push_back(std::move(f));
  arrived_.send(++arrivals_);
}

asio::awaitable<Result<void, std::string>> FakeDfuLink::write_control(DfuBytes bytes) {
  // Yielding first lets a cancelled transfer stop here before the device sees the bytes.
  co_await async::yield_now();
  if (state_->lost) {
    std::string lost = co_await lost_text();
    co_return Err(std::move(lost));
  }
  push(device_.control(bytes));
  co_return Result<void, std::string>();
}

asio::awaitable<Result<void, std::string>> FakeDfuLink::write_data(DfuBytes bytes) {
  co_await async::yield_now();
  if (state_->lost) {
    std::string lost = co_await lost_text();
    co_return Err(std::move(lost));
  }
  push(device_.packet(bytes));
  // The threshold is checked after delivery: the write that crosses it succeeds and its receipt is
  // queued. With a threshold of 100 and 64-byte writes, the second write reaches 128, succeeds,
  // and the link is lost.
  if (state_->lose_after_data_bytes && device_.data_bytes >= *state_->lose_after_data_bytes) state_->lose();
  co_return Result<void, std::string>();
}

asio::awaitable<Result<DfuBytes, std::string>> FakeDfuLink::read_response(std::uint64_t limit_ms) {
  // Counted before anything else, so failed reads count too.
  ++reads;
  co_await async::yield_now();
  if (queue_.empty() && !state_->lost) {
    // Notification first, then the loss of the link, then the time limit.
    auto arrived = arrived_.subscribe();
    auto lost = state_->lost_tx.subscribe();
    // The wait happens at most once; the sleep runs on the given clock, so a manual clock controls
    // the time limit.
    co_await async::race(arrived.changed(), lost.changed(), async::sleep_ms(clock_, limit_ms));
  }
  // Queued frames win even if the link was lost meanwhile.
  if (!queue_.empty()) {
    DfuBytes f = std::move(queue_.front());
    queue_.pop_front();
    co_return f;
  }
  if (state_->lost) {
    std::string lost = co_await lost_text();
    co_return Err(std::move(lost));
  }
  // A limit of 500 reports "... timed out (500ms)".
  co_return Err("DFU control point response timed out (" + std::to_string(limit_ms) + "ms)");
}

asio::awaitable<std::string> FakeDfuLink::lost_text() {
  // The delay lets the loss event be seen before the operation fails.
  if (state_->loss_report_delay_ms > 0) co_await async::sleep_ms(clock_, state_->loss_report_delay_ms);
  co_return std::string("DFU connection lost");
}

// Only the queue is cleared; the arrival counter keeps counting.
void FakeDfuLink::clear_responses() { queue_.clear(); }

namespace {

// Counts live connections through references into the transport's held and max_held, so the
// transport must outlive them.
class FakeConnection final : public DfuConnection {
 public:
  FakeConnection(DfuConnectionMode mode, int& held, int& max_held, std::shared_ptr<FakeLinkState> state)
      : mode_(mode), held_(held), state(std::move(state)) {
    // The increment comes first: with 1 held, held becomes 2 and max_held at least 2.
    max_held = std::max(max_held, ++held_);
  }
  ~FakeConnection() override { --held_; }
  DfuConnectionMode mode() const override { return mode_; }

 private:
  DfuConnectionMode mode_;
  int& held_;

 public:
  // make_link hands this state to the link, so a loss set on the connection reaches its link.
  std::shared_ptr<FakeLinkState> state;
};

}  // namespace

// A hung step sleeps on the clock with no deadline, so only cancellation ends it; its name is
// already logged.
asio::awaitable<void> FakeDfuTransport::step(const char* name) {
  calls.push_back(name);
  co_await async::yield_now();
  if (hang.count(name)) co_await async::sleep_forever(clock_);
}

asio::awaitable<Result<std::unique_ptr<DfuConnection>, std::string>> FakeDfuTransport::connect(
    DfuConnectOptions options, std::string device_id) {
  co_await step("connect");
  // The log entry becomes "connect <id>".
  calls.back() += " " + device_id;
  // connect_errors is checked before modes, so a scripted error wins even for a known id.
  if (auto e = connect_errors.find(device_id); e != connect_errors.end()) co_return Err(e->second);
  auto m = modes.find(device_id);
  if (m == modes.end()) co_return Err("no such device " + device_id);
  auto state = std::make_shared<FakeLinkState>();
  // Each connection gets a fresh state with the transport's current loss settings.
  state->lose_after_data_bytes = lose_link_after_data_bytes;
  state->loss_report_delay_ms = loss_report_delay_ms;
  if (m->second == DfuConnectionMode::Bootloader) link_state = state;
  co_return std::unique_ptr<DfuConnection>(std::make_unique<FakeConnection>(m->second, held, max_held, state));
}

asio::awaitable<Result<void, std::string>> FakeDfuTransport::enter_bootloader(DfuConnection& connection) {
  co_await step("enter");
  if (enter_error) co_return Err(*enter_error);
  // Marking the link lost lets wait_link_lost return for this connection.
  static_cast<FakeConnection&>(connection).state->lose();  // the ring restarts into its bootloader
  co_return Result<void, std::string>();
}

asio::awaitable<Result<std::string, std::string>> FakeDfuTransport::scan_for_bootloader(DfuScanOptions options) {
  co_await step("scan");
  // Options are stored only when the step returns, not while it hangs.
  last_scan = options;
  co_return scan_result;
}

asio::awaitable<Result<void, std::string>> FakeDfuTransport::disconnect(DfuConnection& connection) {
  co_await step("disconnect");
  // The loss comes before the error check, so a failing disconnect still ends the link.
  static_cast<FakeConnection&>(connection).state->lose();
  if (!disconnect_errors.empty()) {
    std::string e = std::move(disconnect_errors.front());
    disconnect_errors.pop_front();
    co_return Err(std::move(e));
  }
  co_return Result<void, std::string>();
}

asio::awaitable<void> FakeDfuTransport::wait_link_lost(DfuConnection& connection) {
  auto state = static_cast<FakeConnection&>(connection).state;
  if (hang.count("link-lost")) co_await async::sleep_forever(clock_);
  // Subscribing before the check means a loss after the check still changes the watched value.
  auto rx = state->lost_tx.subscribe();
  if (!state->lost) co_await rx.changed();
}

std::unique_ptr<DfuLink> FakeDfuTransport::make_link(DfuConnection& connection) {
  return std::make_unique<FakeDfuLink>(device_, clock_, static_cast<FakeConnection&>(connection).state);
}

}  // namespace ring::test
