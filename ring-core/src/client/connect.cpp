// The connect procedure of RingClientCore: one attempt at a time per core, a fresh link
// generation, per-try time limits, retries with a doubling back-off, fast retries for transient
// GATT failures, and cancellation through ClientState::detach_link.
#include <deque>
#include <limits>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/src/client/link_id.h"

namespace ring {

namespace {

constexpr std::uint32_t kFastRetryBudget = 3;
constexpr std::uint64_t kNeverMs = std::numeric_limits<std::uint64_t>::max();

RingError attempt_cancelled() { return RingError(RingErrorKind::Cancelled, "GATT connection attempt was cancelled"); }

// The connect step of one try: under the transport lock, make this try's link the one whose
// reports the session accepts, then connect. The outcome goes into `out`.
asio::awaitable<void> connect_step(std::shared_ptr<RingClientCore> core, std::string device_id, std::uint64_t attempt,
                                   std::uint64_t token, RingResult<void>* out) {
  auto transport = co_await core->transport_lock().lock();
  {
    ClientStateGuard g = core->state()->lock();
    if (g->connect_attempt != attempt) {
      g.release();
      *out = Err(attempt_cancelled());
      co_return;
    }
    g->connecting_link = token;
    g->active_link = token;
    g->dropped_link.reset();
    g.release();
  }
  TransportResult connected = co_await (*transport)->connect(std::move(device_id), token);
  if (connected) {
    *out = ok_v;
  } else {
    *out = Err(RingError(std::move(connected).error()));
  }
}

// Finishes as soon as the attempt's cancel signal is raised, changes or ends.
asio::awaitable<void> cancelled(async::CancelToken token) { co_await token.wait(); }

asio::awaitable<void> sleep_ms(std::shared_ptr<RuntimeContextSource> context, std::uint64_t ms) {
  co_await context->sleep(ms);
}

bool gives_up_at_once(const RingError& error) {
  const TransportError* t = error.as_transport();
  if (!t || !t->classified) return false;
  switch (t->kind) {
    case TransportErrorKind::PermissionDenied:
    case TransportErrorKind::RadioOff:
    case TransportErrorKind::Unsupported:
    case TransportErrorKind::ConnectRejected: return true;
    default: return false;
  }
}

bool is_gatt_transient(const RingError& error) {
  const TransportError* t = error.as_transport();
  return t && t->classified && t->kind == TransportErrorKind::GattTransient;
}

}  // namespace

asio::awaitable<RingResult<void>> RingClientCore::connect(std::string device_id) {
  auto self = shared_from_this();

  // ---- Start of the attempt
  std::uint64_t attempt = 0;
  async::CancelToken cancel;
  std::deque<PendingCommand> discarded;
  {
    ClientStateGuard g = state_->lock();
    if (g->connect_attempt) {
      g.release();
      co_return Err(RingError(RingErrorKind::StateConflict, "a connect attempt is already in progress"));
    }
    auto [signal, token] = async::cancel_signal();
    cancel = std::move(token);
    g->attempt_cancel = std::move(signal);  // the previous signal, if any, ends here
    attempt = ++g->attempt_counter;
    g->connect_attempt = attempt;
    g->connecting_link.reset();
    g->dropped_link.reset();
    ++g->link_generation;
    g->reset_session();
    g->app_connected = false;
    discarded = std::exchange(g->pending, {});
    g->set_connection_state(ConnectionState::Connecting);
    for (PendingCommand& command : discarded) {
      (void)command.waiter.send(
          Err(RingError(RingErrorKind::Cancelled, "a new connect attempt discarded this pending command")));
    }
    g.release();
  }
  discarded.clear();
  // If this procedure is abandoned, the attempt still ends in the state.
  CleanupRecord release_attempt(state_, [attempt](ClientStateFields& fields) {
    (void)fields.finish_connect_attempt(attempt);
  });

  co_await context_->yield_now();
  if (auto running = state_->ensure_connect_attempt(attempt); !running) co_return Err(std::move(running).error());

  // ---- Retry plan
  const bool retrying = config_.connect_timeout_ms != 0 || config_.connect_max_attempts >= 2;
  const std::uint32_t tries = retrying ? std::max<std::uint32_t>(config_.connect_max_attempts, 1) : 1;
  const std::uint64_t backoff_base = retrying ? config_.connect_retry_backoff_ms : 0;
  std::uint32_t fast_retries = retrying ? kFastRetryBudget : 0;
  const std::uint64_t timeout_ms = config_.connect_timeout_ms;

  // Gives up with `error`: the attempt ends as failed if it is still the running one.
  auto give_up = [&](RingError error) -> RingResult<void> {
    ClientStateGuard g = state_->lock();
    if (g->finish_connect_attempt(attempt)) {
      release_attempt.disarm();
      g->active_link.reset();
      g->app_connected = false;
      g->set_connection_state(ConnectionState::Failed);
    }
    g.release();
    return Err(std::move(error));
  };

  std::uint32_t try_number = 1;
  for (;;) {
    // ---- One try
    if (auto running = state_->ensure_connect_attempt(attempt); !running) co_return Err(std::move(running).error());
    const std::uint64_t token = next_link_id();

    RingResult<void> outcome = ok_v;
    const std::size_t winner =
        co_await async::race(connect_step(self, device_id, attempt, token, &outcome), cancelled(cancel),
                             sleep_ms(context_, timeout_ms == 0 ? kNeverMs : timeout_ms));
    if (winner == 1) {
      outcome = Err(attempt_cancelled());
    } else if (winner == 2) {
      outcome = Err(RingError(RingErrorKind::Timeout, "GATT connection timed out (" + seconds_text(timeout_ms) + "s)"));
    }

    if (outcome) {
      ClientStateGuard g = state_->lock();
      if (g->connect_attempt != attempt) {
        g.release();
        co_return Err(attempt_cancelled());
      }
      const bool dropped = g->dropped_link == token;
      if (g->connecting_link == token) g->connecting_link.reset();
      if (dropped && g->active_link == token) g->active_link.reset();
      (void)g->finish_connect_attempt(attempt);
      release_attempt.disarm();
      if (dropped) {
        g->app_connected = false;
        g->set_connection_state(ConnectionState::Disconnected);
        g.release();
        co_return Err(RingError(RingErrorKind::Cancelled, "the link dropped while the GATT connection was completing"));
      }
      g->set_connection_state(ConnectionState::Connected);
      g.release();
      co_return ok_v;
    }

    // ---- The try failed
    RingError error = std::move(outcome).error();
    {
      ClientStateGuard g = state_->lock();
      if (g->connect_attempt != attempt) {
        g.release();
        co_return Err(attempt_cancelled());
      }
      if (g->connecting_link == token) g->connecting_link.reset();
      if (g->active_link == token) g->active_link.reset();
      g.release();
    }
    {
      auto transport = co_await transport_lock_.lock();
      if (auto running = state_->ensure_connect_attempt(attempt); !running) co_return Err(std::move(running).error());
      (void)co_await (*transport)->disconnect();
    }
    if (auto running = state_->ensure_connect_attempt(attempt); !running) co_return Err(std::move(running).error());

    // ---- Retry decision
    if (is_gatt_transient(error) && fast_retries > 0) {
      --fast_retries;
      continue;  // at once, same try number, no event
    }
    if (gives_up_at_once(error) || try_number >= tries) co_return give_up(std::move(error));

    const std::uint64_t wait_ms = connect_backoff_ms(backoff_base, try_number);
    {
      ClientStateGuard g = state_->lock();
      g->emit(events::Reconnecting{try_number});
      g.release();
    }
    ++try_number;
    if (wait_ms != 0) {
      const std::size_t woke = co_await async::race(sleep_ms(context_, wait_ms), cancelled(cancel));
      if (woke == 1) co_return Err(attempt_cancelled());
    }
  }
}

}  // namespace ring
