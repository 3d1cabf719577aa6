// FakeTransport: an in-process RingTransport for tests.
//
// - Scripted outcomes per operation: `script(op, Outcome::...)` queues outcomes that the next
//   calls of that operation take in order; without a script an operation uses its default
//   (ok, unless changed with `set_default`). Outcomes: ok, fail(TransportError), hang (until
//   `release_hung` or cancellation), after(d, ...) (completes after d on the fake's clock).
// - Every wait honours cancellation: a hung or delayed call whose awaiting coroutine is
//   cancelled (it lost a race, its task was aborted) ends at once.
// - Records every call (`calls`, `call_count`) and every frame handed to `write_command`
//   (`written`), whatever its outcome.
// - Injects notifications, link losses and reconnection news from its own thread, the way a
//   real link calls listeners from its background tasks. `inject_*` return after the listener
//   has returned; `post_*` return at once (`drain` waits until everything posted has run).
// - Optional auto-responder: after each successful write it computes reply frames from the
//   written frame and injects them as notifications. `echo_responder()` answers with the
//   frame's own head (0x00, sequence number, command byte, sub-command) plus a given tail.
// - Link tokens: a successful `connect` makes its token the current link's; `disconnect` and
//   `close` end the link without calling the disconnect listener; `inject_link_loss()` ends it
//   and hands its token to the disconnect listener.
// - Declare it after the io_context its callers run on: destroying it ends hung calls, which
//   posts to their executors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/client/transport.h"

namespace ring::test {

enum class TransportOp : std::uint8_t { StartScan, StopScan, Connect, Disconnect, Close, WriteCommand, ReadRssi };

std::string_view transport_op_name(TransportOp op);

struct Outcome {
  enum class Kind : std::uint8_t { Ok, Fail, Hang, After };
  Kind kind = Kind::Ok;
  std::optional<TransportError> error;  // Fail, or After with a failure
  async::Clock::duration delay{0};       // After

  static Outcome ok() { return {}; }
  static Outcome fail(TransportError e) { return {Kind::Fail, std::move(e), {}}; }
  static Outcome hang() { return {Kind::Hang, std::nullopt, {}}; }
  static Outcome after(async::Clock::duration d, std::optional<TransportError> e = std::nullopt) {
    return {Kind::After, std::move(e), d};
  }
};

class FakeTransport final : public RingTransport {
 public:
  using Frame = std::vector<std::uint8_t>;
  using Responder = std::function<std::vector<Frame>(std::span<const std::uint8_t> written)>;

  struct Call {
    TransportOp op;
    std::string device_id;  // Connect
    std::uint64_t link_token = 0;  // Connect
    Frame frame;  // WriteCommand
  };

  // `clock` times the After outcomes (default: the steady clock); it must outlive the fake.
  explicit FakeTransport(async::Clock* clock = nullptr);
  ~FakeTransport() override;

  // ---- RingTransport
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

  // ---- Scripting
  void script(TransportOp op, Outcome outcome);
  void set_default(TransportOp op, Outcome outcome);
  // Completes the oldest call of `op` that hangs (and is still awaited) with `result`; false
  // when there is none.
  bool release_hung(TransportOp op, TransportResult result = {});
  std::size_t hung_count(TransportOp op) const;
  void set_rssi(std::int16_t dbm);
  void set_auto_responder(Responder responder);
  // Replies with 0x00, the written sequence number, command byte and (when written) sub-command,
  // followed by `tail`.
  static Responder echo_responder(Frame tail = {});

  // ---- Records
  std::vector<Call> calls() const;
  std::size_t call_count(TransportOp op) const;
  std::vector<Frame> written() const;
  std::optional<std::uint64_t> link_token() const;
  bool connected() const;
  ScanListener scan_listener() const;
  bool has_notify_listener() const;
  bool has_disconnect_listener() const;
  bool has_reconnecting_listener() const;

  // ---- Injection from the fake's own thread
  void inject_notification(Frame frame);
  void post_notification(Frame frame);
  // Ends the current link and reports its token to the disconnect listener.
  void inject_link_loss();
  // Reports the given token (or none) without looking at the current link.
  void inject_link_loss(std::optional<std::uint64_t> token);
  void inject_reconnecting();
  void inject_reconnect_gave_up(std::string reason);
  // Waits until everything posted to the fake's thread has run.
  void drain();
  std::thread::id injection_thread() const { return thread_.get_id(); }

 private:
  Outcome next_outcome(TransportOp op);
  asio::awaitable<TransportResult> run_outcome(TransportOp op, Outcome outcome);
  // Logs the call and takes the outcome it is to have. Callers take it into a named local before
  // awaiting run_outcome: g++ 12 mishandles a braced temporary inside a co_await expression.
  Outcome record_call(Call call);
  void run_on_thread(std::function<void()> fn, bool wait);
  void deliver_notification(Frame frame, bool wait);

  // Listeners are read under the lock and called outside it.
  template <class Listener>
  void install(std::shared_ptr<const Listener>& slot, Listener listener) {
    std::lock_guard lock(mu_);
    slot = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  }
  template <class Listener>
  std::shared_ptr<const Listener> current(const std::shared_ptr<const Listener>& slot) const {
    std::lock_guard lock(mu_);
    return slot;
  }

  async::Clock* clock_;
  mutable std::mutex mu_;
  std::map<TransportOp, std::deque<Outcome>> scripts_;
  std::map<TransportOp, Outcome> defaults_;
  std::map<TransportOp, std::deque<async::OneShotSender<TransportResult>>> hung_;
  std::vector<Call> calls_;
  std::optional<std::uint64_t> link_token_;
  bool connected_ = false;
  std::int16_t rssi_ = -60;
  Responder responder_;
  ScanListener scan_listener_;
  std::shared_ptr<const NotifyListener> notify_;
  std::shared_ptr<const DisconnectListener> disconnect_;
  std::shared_ptr<const ReconnectingListener> reconnecting_;
  std::shared_ptr<const ReconnectGaveUpListener> gave_up_;

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ring::test
