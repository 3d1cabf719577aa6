/*
 * Gives tests a RingTransport whose operations run a scripted outcome on the caller's coroutine.
 * Each operation passes through record_call, which logs it under mu_ and takes the next queued
 * outcome, the default or ok; run_outcome then plays it. The operation's effect on the link state
 * or listeners is applied only on success, except close, which always clears. Listener events run
 * on a private thread that runs ctx_; run_on_thread either posts to it or blocks until done.
 * Listener snapshots are read under mu_ and called outside it, so a listener may call back into
 * the fake.
 */
#include "ring-core/tests/support/fake_transport.h"

#include <future>

#include <asio/post.hpp>

namespace ring::test {

// Values outside the enum fall through to "unknown".
std::string_view transport_op_name(TransportOp op) {
  switch (op) {
    case TransportOp::StartScan: return "start_scan";
    case TransportOp::StopScan: return "stop_scan";
    case TransportOp::Connect: return "connect";
    case TransportOp::Disconnect: return "disconnect";
    case TransportOp::Close: return "close";
    case TransportOp::WriteCommand: return "write_command";
    case TransportOp::ReadRssi: return "read_rssi";
  }
  return "unknown";
}

// Members are built in declaration order, so the thread starts only after every other member
// exists; the work guard keeps run() from returning while the queue is empty.
FakeTransport::FakeTransport(async::Clock* clock)
    : clock_(clock ? clock : &async::steady_clock()), work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}

FakeTransport::~FakeTransport() {
  // stop() makes run() return without running handlers still queued, so posted notifications that
  // have not run are dropped.
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  // Calls still hanging see their sender go and end with a failure.
  std::lock_guard lock(mu_);
  hung_.clear();
}

// The caller holds mu_. Queued outcomes are taken first in order, then the default, then ok;
// operator[] creates an empty queue on first use.
Outcome FakeTransport::next_outcome(TransportOp op) {
  auto& queue = scripts_[op];
  if (!queue.empty()) {
    Outcome o = std::move(queue.front());
    queue.pop_front();
    return o;
  }
  auto it = defaults_.find(op);
  return it == defaults_.end() ? Outcome::ok() : it->second;
}

asio::awaitable<TransportResult> FakeTransport::run_outcome(TransportOp op, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Ok:
      co_return TransportResult();
    case Outcome::Kind::Fail:
      co_return TransportResult(Err(*outcome.error));
    case Outcome::Kind::After:
      // The sleep runs on clock_, so with a manual clock the call ends only when that clock is
      // advanced past the delay.
      co_await async::sleep_for(*clock_, outcome.delay);
      if (outcome.error) co_return TransportResult(Err(*outcome.error));
      co_return TransportResult();
    case Outcome::Kind::Hang: {
      auto [tx, rx] = async::oneshot<TransportResult>();
      {
        // The sender is stored under the lock so that release_hung on another thread can find it.
        std::lock_guard lock(mu_);
        hung_[op].push_back(std::move(tx));
      }
      co_await rx.wait();  // cancellable
      // A wake without a value means the sender was dropped, as the destructor does.
      if (auto r = rx.try_take()) co_return std::move(*r);
      co_return TransportResult(Err(TransportError::plain("fake transport dropped a hung call")));
    }
  }
  co_return TransportResult();
}

// One lock covers logging and taking the outcome, so concurrent calls take outcomes in the order
// they are logged.
Outcome FakeTransport::record_call(Call call) {
  std::lock_guard lock(mu_);
  const TransportOp op = call.op;
  calls_.push_back(std::move(call));
  return next_outcome(op);
}

asio::awaitable<TransportResult> FakeTransport::start_scan(ScanListener listener) {
  Outcome o = record_call({TransportOp::StartScan, {}, 0, {}});
  TransportResult r = co_await run_outcome(TransportOp::StartScan, std::move(o));
  // The listener is stored only on success; a failed start keeps the previous one.
  if (r.ok()) {
    std::lock_guard lock(mu_);
    scan_listener_ = std::move(listener);
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::stop_scan() {
  Outcome o = record_call({TransportOp::StopScan, {}, 0, {}});
  TransportResult r = co_await run_outcome(TransportOp::StopScan, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    scan_listener_.reset();
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::connect(std::string device_id, std::uint64_t link_token) {
  Outcome o = record_call({TransportOp::Connect, std::move(device_id), link_token, {}});
  TransportResult r = co_await run_outcome(TransportOp::Connect, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    connected_ = true;
    link_token_ = link_token;
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::disconnect() {
  Outcome o = record_call({TransportOp::Disconnect, {}, 0, {}});
  TransportResult r = co_await run_outcome(TransportOp::Disconnect, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    connected_ = false;
    link_token_.reset();
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::close() {
  Outcome o = record_call({TransportOp::Close, {}, 0, {}});
  // Close clears the link and scan state whatever its outcome.
  TransportResult r = co_await run_outcome(TransportOp::Close, std::move(o));
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    link_token_.reset();
    scan_listener_.reset();
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::write_command(std::span<const std::uint8_t> frame) {
  // The log and the responder use this copy rather than the caller's span.
  Frame copy(frame.begin(), frame.end());
  Outcome o = record_call({TransportOp::WriteCommand, {}, 0, copy});
  TransportResult r = co_await run_outcome(TransportOp::WriteCommand, std::move(o));
  if (r.ok()) {
    Responder responder;
    {
      std::lock_guard lock(mu_);
      // The responder is copied under the lock and called outside it, so it may call into the
      // fake. Its replies are posted without waiting, since this runs on the caller's coroutine.
      responder = responder_;
    }
    if (responder) {
      for (Frame& reply : responder(copy)) post_notification(std::move(reply));
    }
  }
  co_return r;
}

asio::awaitable<RssiResult> FakeTransport::read_rssi() {
  Outcome o = record_call({TransportOp::ReadRssi, {}, 0, {}});
  // The RSSI is read before awaiting the outcome, so set_rssi during an After delay does not
  // change the result.
  std::int16_t rssi;
  {
    std::lock_guard lock(mu_);
    rssi = rssi_;
  }
  RING_CO_CHECK(co_await run_outcome(TransportOp::ReadRssi, std::move(o)));
  co_return RssiResult(rssi);
}

// An empty listener is stored as null, which makes has_notify_listener false.
void FakeTransport::set_notify_listener(NotifyListener listener) { install(notify_, std::move(listener)); }

void FakeTransport::set_disconnect_listener(DisconnectListener listener) { install(disconnect_, std::move(listener)); }

void FakeTransport::set_reconnecting_listener(ReconnectingListener listener) { install(reconnecting_, std::move(listener)); }

void FakeTransport::set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) { install(gave_up_, std::move(listener)); }

void FakeTransport::script(TransportOp op, Outcome outcome) {
  std::lock_guard lock(mu_);
  scripts_[op].push_back(std::move(outcome));
}

void FakeTransport::set_default(TransportOp op, Outcome outcome) {
  std::lock_guard lock(mu_);
  defaults_[op] = std::move(outcome);
}

// Senders whose receiver is gone are popped and skipped. The lock is dropped before send, so
// nothing the send triggers runs under mu_. Returns false when only closed senders were left.
bool FakeTransport::release_hung(TransportOp op, TransportResult result) {
  std::unique_lock lock(mu_);
  auto& queue = hung_[op];
  while (!queue.empty()) {
    async::OneShotSender<TransportResult> tx = std::move(queue.front());
    queue.pop_front();
    if (tx.is_closed()) continue;  // its caller was cancelled
    lock.unlock();
    return tx.send(std::move(result));
  }
  return false;
}

// Closed senders stay queued until release_hung pops them, so they are counted out here.
std::size_t FakeTransport::hung_count(TransportOp op) const {
  std::lock_guard lock(mu_);
  auto it = hung_.find(op);
  if (it == hung_.end()) return 0;
  std::size_t n = 0;
  for (const auto& tx : it->second) n += tx.is_closed() ? 0 : 1;
  return n;
}

void FakeTransport::set_rssi(std::int16_t dbm) {
  std::lock_guard lock(mu_);
  rssi_ = dbm;
}

void FakeTransport::set_auto_responder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// Written {0x01, 0x07, 0x20, 0x05, 0xAA} gives {0x00, 0x07, 0x20, 0x05} plus tail; a 3-byte write
// gives {0x00, b1, b2} plus tail; bytes past index 3 are never copied.
FakeTransport::Responder FakeTransport::echo_responder(Frame tail) {
  return [tail = std::move(tail)](std::span<const std::uint8_t> written) {
    Frame reply{0x00};
    for (std::size_t i = 1; i < written.size() && i < 4; ++i) reply.push_back(written[i]);
    reply.insert(reply.end(), tail.begin(), tail.end());
    return std::vector<Frame>{std::move(reply)};
  };
}

std::vector<FakeTransport::Call> FakeTransport::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeTransport::call_count(TransportOp op) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

// Frames are logged before their outcome, so failed writes appear here too.
std::vector<FakeTransport::Frame> FakeTransport::written() const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  for (const auto& c : calls_) {
    if (c.op == TransportOp::WriteCommand) out.push_back(c.frame);
  }
  return out;
}

std::optional<std::uint64_t> FakeTransport::link_token() const {
  std::lock_guard lock(mu_);
  return link_token_;
}

bool FakeTransport::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

ScanListener FakeTransport::scan_listener() const {
  std::lock_guard lock(mu_);
  return scan_listener_;
}

bool FakeTransport::has_notify_listener() const { return current(notify_) != nullptr; }

bool FakeTransport::has_disconnect_listener() const { return current(disconnect_) != nullptr; }

bool FakeTransport::has_reconnecting_listener() const { return current(reconnecting_) != nullptr; }

// Waiting from the fake's own thread would deadlock, since that thread would wait for itself, so
// fn runs inline there; posting without waiting is fine from any thread.
void FakeTransport::run_on_thread(std::function<void()> fn, bool wait) {
  if (wait && std::this_thread::get_id() == thread_.get_id()) {
    fn();  // already on the fake's thread (a listener injecting more)
    return;
  }
  if (!wait) {
    asio::post(ctx_, std::move(fn));
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing by reference holds because this call blocks on the future until fn has run.
  asio::post(ctx_, [&fn, &done] {
    fn();
    done.set_value();
  });
  future.wait();
}

void FakeTransport::deliver_notification(Frame frame, bool wait) {
  run_on_thread(
      [this, frame = std::move(frame)]() mutable {
        // The listener is read when the task runs, not when it is posted, so a listener replaced
        // in between receives the frame.
        if (auto l = current(notify_)) (*l)(std::move(frame));
      },
      wait);
}

void FakeTransport::inject_notification(Frame frame) { deliver_notification(std::move(frame), true); }

void FakeTransport::post_notification(Frame frame) { deliver_notification(std::move(frame), false); }

void FakeTransport::inject_link_loss() {
  run_on_thread(
      [this] {
        // Token and flags change in one locked step, so while the listener runs connected() is
        // false and the token it receives is the one that ended.
        std::shared_ptr<const DisconnectListener> l;
        std::optional<std::uint64_t> token;
        {
          std::lock_guard lock(mu_);
          l = disconnect_;
          token = link_token_;
          link_token_.reset();
          connected_ = false;
        }
        if (l) (*l)(token);
      },
      true);
}

void FakeTransport::inject_link_loss(std::optional<std::uint64_t> token) {
  run_on_thread(
      [this, token] {
        // Unlike the overload above, link_token_ and connected_ are left as they are.
        if (auto l = current(disconnect_)) (*l)(token);
      },
      true);
}

void FakeTransport::inject_reconnecting() {
  run_on_thread(
      [this] {
        if (auto l = current(reconnecting_)) (*l)();
      },
      true);
}

void FakeTransport::inject_reconnect_gave_up(std::string reason) {
  run_on_thread(
      [this, reason = std::move(reason)] {
        if (auto l = current(gave_up_)) (*l)(reason);
      },
      true);
}

// Blocks until an empty task posted behind earlier posts has run; from the fake's own thread it
// returns at once.
void FakeTransport::drain() { run_on_thread([] {}, true); }

}  // namespace ring::test
