#include "ring-core/tests/support/fake_transport.h"

#include <future>

#include <asio/post.hpp>

namespace ring::test {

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

FakeTransport::FakeTransport(async::Clock* clock)
    : clock_(clock ? clock : &async::steady_clock()), work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}

FakeTransport::~FakeTransport() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  // Calls still hanging see their sender go and end with a failure.
  std::lock_guard lock(mu_);
  hung_.clear();
}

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
      co_await async::sleep_for(*clock_, outcome.delay);
      if (outcome.error) co_return TransportResult(Err(*outcome.error));
      co_return TransportResult();
    case Outcome::Kind::Hang: {
      auto [tx, rx] = async::oneshot<TransportResult>();
      {
        std::lock_guard lock(mu_);
        hung_[op].push_back(std::move(tx));
      }
      co_await rx.wait();  // cancellable
      if (auto r = rx.try_take()) co_return std::move(*r);
      co_return TransportResult(Err(TransportError::plain("fake transport dropped a hung call")));
    }
  }
  co_return TransportResult();
}

asio::awaitable<TransportResult> FakeTransport::start_scan(ScanListener listener) {
  Outcome o;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::StartScan, {}, 0, {}});
    o = next_outcome(TransportOp::StartScan);
  }
  TransportResult r = co_await run_outcome(TransportOp::StartScan, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    scan_listener_ = std::move(listener);
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::stop_scan() {
  Outcome o;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::StopScan, {}, 0, {}});
    o = next_outcome(TransportOp::StopScan);
  }
  TransportResult r = co_await run_outcome(TransportOp::StopScan, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    scan_listener_.reset();
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::connect(std::string device_id, std::uint64_t link_token) {
  Outcome o;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::Connect, device_id, link_token, {}});
    o = next_outcome(TransportOp::Connect);
  }
  TransportResult r = co_await run_outcome(TransportOp::Connect, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    connected_ = true;
    link_token_ = link_token;
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::disconnect() {
  Outcome o;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::Disconnect, {}, 0, {}});
    o = next_outcome(TransportOp::Disconnect);
  }
  TransportResult r = co_await run_outcome(TransportOp::Disconnect, std::move(o));
  if (r.ok()) {
    std::lock_guard lock(mu_);
    connected_ = false;
    link_token_.reset();
  }
  co_return r;
}

asio::awaitable<TransportResult> FakeTransport::close() {
  Outcome o;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::Close, {}, 0, {}});
    o = next_outcome(TransportOp::Close);
  }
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
  Outcome o;
  Frame copy(frame.begin(), frame.end());
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::WriteCommand, {}, 0, copy});
    o = next_outcome(TransportOp::WriteCommand);
  }
  TransportResult r = co_await run_outcome(TransportOp::WriteCommand, std::move(o));
  if (r.ok()) {
    Responder responder;
    {
      std::lock_guard lock(mu_);
      responder = responder_;
    }
    if (responder) {
      for (Frame& reply : responder(copy)) post_notification(std::move(reply));
    }
  }
  co_return r;
}

asio::awaitable<RssiResult> FakeTransport::read_rssi() {
  Outcome o;
  std::int16_t rssi;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({TransportOp::ReadRssi, {}, 0, {}});
    o = next_outcome(TransportOp::ReadRssi);
    rssi = rssi_;
  }
  TransportResult r = co_await run_outcome(TransportOp::ReadRssi, std::move(o));
  if (!r.ok()) co_return RssiResult(Err(std::move(r).error()));
  co_return RssiResult(rssi);
}

void FakeTransport::set_notify_listener(NotifyListener listener) {
  std::lock_guard lock(mu_);
  notify_ = listener ? std::make_shared<const NotifyListener>(std::move(listener)) : nullptr;
}

void FakeTransport::set_disconnect_listener(DisconnectListener listener) {
  std::lock_guard lock(mu_);
  disconnect_ = listener ? std::make_shared<const DisconnectListener>(std::move(listener)) : nullptr;
}

void FakeTransport::set_reconnecting_listener(ReconnectingListener listener) {
  std::lock_guard lock(mu_);
  reconnecting_ = listener ? std::make_shared<const ReconnectingListener>(std::move(listener)) : nullptr;
}

void FakeTransport::set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) {
  std::lock_guard lock(mu_);
  gave_up_ = listener ? std::make_shared<const ReconnectGaveUpListener>(std::move(listener)) : nullptr;
}

void FakeTransport::script(TransportOp op, Outcome outcome) {
  std::lock_guard lock(mu_);
  scripts_[op].push_back(std::move(outcome));
}

void FakeTransport::set_default(TransportOp op, Outcome outcome) {
  std::lock_guard lock(mu_);
  defaults_[op] = std::move(outcome);
}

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

bool FakeTransport::has_notify_listener() const {
  std::lock_guard lock(mu_);
  return notify_ != nullptr;
}

bool FakeTransport::has_disconnect_listener() const {
  std::lock_guard lock(mu_);
  return disconnect_ != nullptr;
}

bool FakeTransport::has_reconnecting_listener() const {
  std::lock_guard lock(mu_);
  return reconnecting_ != nullptr;
}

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
  asio::post(ctx_, [&fn, &done] {
    fn();
    done.set_value();
  });
  future.wait();
}

void FakeTransport::inject_notification(Frame frame) {
  run_on_thread(
      [this, frame = std::move(frame)]() mutable {
        std::shared_ptr<const NotifyListener> l;
        {
          std::lock_guard lock(mu_);
          l = notify_;
        }
        if (l) (*l)(std::move(frame));
      },
      true);
}

void FakeTransport::post_notification(Frame frame) {
  run_on_thread(
      [this, frame = std::move(frame)]() mutable {
        std::shared_ptr<const NotifyListener> l;
        {
          std::lock_guard lock(mu_);
          l = notify_;
        }
        if (l) (*l)(std::move(frame));
      },
      false);
}

void FakeTransport::inject_link_loss() {
  run_on_thread(
      [this] {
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
        std::shared_ptr<const DisconnectListener> l;
        {
          std::lock_guard lock(mu_);
          l = disconnect_;
        }
        if (l) (*l)(token);
      },
      true);
}

void FakeTransport::inject_reconnecting() {
  run_on_thread(
      [this] {
        std::shared_ptr<const ReconnectingListener> l;
        {
          std::lock_guard lock(mu_);
          l = reconnecting_;
        }
        if (l) (*l)();
      },
      true);
}

void FakeTransport::inject_reconnect_gave_up(std::string reason) {
  run_on_thread(
      [this, reason = std::move(reason)] {
        std::shared_ptr<const ReconnectGaveUpListener> l;
        {
          std::lock_guard lock(mu_);
          l = gave_up_;
        }
        if (l) (*l)(reason);
      },
      true);
}

void FakeTransport::drain() { run_on_thread([] {}, true); }

}  // namespace ring::test
