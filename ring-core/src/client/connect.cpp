// The connect procedure of RingClientCore: one attempt at a time per core, a fresh link
// generation, per-try time limits, retries with a doubling back-off, fast retries for transient
// GATT failures, and cancellation through ClientState::detach_link.
#include <algorithm>
#include <deque>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/src/client/link_id.h"

namespace ring {

namespace {

constexpr std::uint32_t kFastRetryBudget = 3;

RingError attempt_cancelled() { return RingError(RingErrorKind::Cancelled, std::string(kConnectCancelledText)); }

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

// A connect attempt that has started: its number and the token of its cancel signal.
struct StartedAttempt {
  std::uint64_t number = 0;
  async::CancelToken cancel;
};

// Starts an attempt, unless one is running: a fresh attempt number and cancel signal (the previous
// signal, if any, ends here), a new link generation, an empty session, and the pending commands
// discarded.
RingResult<StartedAttempt> start_attempt(ClientState& state) {
  std::deque<PendingCommand> discarded;  // released after the lock
  ClientStateGuard g = state.lock();
  if (g->connect_attempt) {
    g.release();
    return Err(RingError(RingErrorKind::StateConflict, "a connect attempt is already in progress"));
  }
  auto [signal, token] = async::cancel_signal();
  g->attempt_cancel = std::move(signal);
  const std::uint64_t attempt = ++g->attempt_counter;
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
  return StartedAttempt{attempt, std::move(token)};
}

// How an attempt retries, from the configuration: without a time limit and with fewer than two
// attempts configured it makes one try and nothing else.
struct RetryPlan {
  std::uint32_t tries = 1;
  std::uint64_t backoff_base_ms = 0;
  std::uint32_t fast_retries = 0;  // for transient GATT failures: at once, same try number
  std::uint64_t timeout_ms = 0;    // per try; 0: none
};

RetryPlan retry_plan(const ClientConfig& config) {
  const bool retrying = config.connect_timeout_ms != 0 || config.connect_max_attempts >= 2;
  if (!retrying) return RetryPlan{1, 0, 0, config.connect_timeout_ms};
  return RetryPlan{std::max<std::uint32_t>(config.connect_max_attempts, 1), config.connect_retry_backoff_ms,
                   kFastRetryBudget, config.connect_timeout_ms};
}

// One try: the connect step raced against the attempt's cancel signal and the try's time limit.
asio::awaitable<RingResult<void>> run_try(std::shared_ptr<RingClientCore> core, std::string device_id,
                                          std::uint64_t attempt, std::uint64_t token, async::CancelToken cancel,
                                          std::uint64_t timeout_ms) {
  RingResult<void> outcome = ok_v;
  const std::size_t winner =
      co_await async::race(connect_step(core, std::move(device_id), attempt, token, &outcome),
                           cancelled(std::move(cancel)), limit_timer(core->frame_context(), timeout_ms));
  if (winner == 1) co_return Err(attempt_cancelled());
  if (winner == 2) {
    co_return Err(RingError(RingErrorKind::Timeout, "GATT connection timed out (" + seconds_text(timeout_ms) + "s)"));
  }
  co_return outcome;
}

// A try connected: the attempt ends as connected, unless the link dropped while the connection
// was completing, or the attempt was cancelled meanwhile.
RingResult<void> finish_connected(ClientState& state, std::uint64_t attempt, std::uint64_t token,
                                  CleanupRecord& release_attempt) {
  ClientStateGuard g = state.lock();
  if (g->connect_attempt != attempt) {
    g.release();
    return Err(attempt_cancelled());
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
    return Err(RingError(RingErrorKind::Cancelled, "the link dropped while the GATT connection was completing"));
  }
  g->set_connection_state(ConnectionState::Connected);
  g.release();
  return ok_v;
}

// A try failed: the session forgets its link (cancelled when the attempt no longer runs).
RingResult<void> forget_failed_try(ClientState& state, std::uint64_t attempt, std::uint64_t token) {
  ClientStateGuard g = state.lock();
  if (g->connect_attempt != attempt) {
    g.release();
    return Err(attempt_cancelled());
  }
  if (g->connecting_link == token) g->connecting_link.reset();
  if (g->active_link == token) g->active_link.reset();
  g.release();
  return ok_v;
}

// Gives up with `error`: the attempt ends as failed if it is still the running one.
RingResult<void> give_up(ClientState& state, std::uint64_t attempt, CleanupRecord& release_attempt, RingError error) {
  ClientStateGuard g = state.lock();
  if (g->finish_connect_attempt(attempt)) {
    release_attempt.disarm();
    g->active_link.reset();
    g->app_connected = false;
    g->set_connection_state(ConnectionState::Failed);
  }
  g.release();
  return Err(std::move(error));
}

}  // namespace

asio::awaitable<RingResult<void>> RingClientCore::connect(std::string device_id) {
  auto self = shared_from_this();
  RING_CO_TRY(started, start_attempt(*state_));
  const std::uint64_t attempt = started->number;
  async::CancelToken cancel = std::move(started->cancel);
  // If this procedure is abandoned, the attempt still ends in the state.
  CleanupRecord release_attempt(state_, [attempt](ClientStateFields& fields) {
    (void)fields.finish_connect_attempt(attempt);
  });

  co_await context_->yield_now();
  RING_CO_CHECK(state_->ensure_connect_attempt(attempt));

  const RetryPlan plan = retry_plan(config_);
  std::uint32_t fast_retries = plan.fast_retries;
  std::uint32_t try_number = 1;
  for (;;) {
    RING_CO_CHECK(state_->ensure_connect_attempt(attempt));
    const std::uint64_t token = next_link_id();
    RingResult<void> outcome = co_await run_try(self, device_id, attempt, token, cancel, plan.timeout_ms);
    if (outcome) co_return finish_connected(*state_, attempt, token, release_attempt);

    // ---- The try failed
    RingError error = std::move(outcome).error();
    RING_CO_CHECK(forget_failed_try(*state_, attempt, token));
    {
      auto transport = co_await transport_lock_.lock();
      RING_CO_CHECK(state_->ensure_connect_attempt(attempt));
      (void)co_await (*transport)->disconnect();
    }
    RING_CO_CHECK(state_->ensure_connect_attempt(attempt));

    // ---- Retry decision
    if (is_gatt_transient(error) && fast_retries > 0) {
      --fast_retries;
      continue;  // at once, same try number, no event
    }
    if (gives_up_at_once(error) || try_number >= plan.tries) {
      co_return give_up(*state_, attempt, release_attempt, std::move(error));
    }
    const std::uint64_t wait_ms = connect_backoff_ms(plan.backoff_base_ms, try_number);
    {
      ClientStateGuard g = state_->lock();
      g->emit(events::Reconnecting{try_number});
      g.release();
    }
    ++try_number;
    if (wait_ms != 0) {
      const std::size_t woke = co_await async::race(context_->sleep(wait_ms), cancelled(cancel));
      if (woke == 1) co_return Err(attempt_cancelled());
    }
  }
}

}  // namespace ring
