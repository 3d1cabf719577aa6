// race: run several waits at once; the first to finish normally wins, the others are cancelled.
//
//   std::optional<Reply> reply;                              // the value lives in a slot...
//   std::size_t winner = co_await ring::async::race(
//       rx.wait(),                                           // ...the branches only signal
//       ring::async::sleep_ms(clock, timeout_ms));
//   if (winner == 1) { /* timed out; rx.try_take() may still hold a late reply */ }
//
// Rules (they make races safe to use everywhere in the core):
// - The race returns only after every loser has finished: each branch must end promptly when
//   cancelled. Every wait of the kit (locks, channels, sleeps, transport fakes) does.
// - A branch that throws never wins; when every branch throws, the race rethrows the first
//   exception. Domain failures are `Result` values, never exceptions.
// - A loser's outcome is thrown away: branches signal readiness only, and the caller takes the
//   value from its slot after the race (a reply that arrived is never lost).
// - Run the race on the session's strand: Asio's per-operation cancellation is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/clock.h"

namespace ring::async {

namespace detail {

template <class Tuple, std::size_t... I>
std::array<std::exception_ptr, sizeof...(I)> race_errors(Tuple& t, std::index_sequence<I...>) {
  return {std::get<I + 1>(t)...};
}

}  // namespace detail

// The index of the winning branch. Branches are awaitables of void (wrap a value-producing wait
// in `store_into`, below, if needed).
template <class... Branches>
asio::awaitable<std::size_t> race(asio::awaitable<void> first, Branches... rest) {
  constexpr std::size_t kCount = 1 + sizeof...(Branches);
  static_assert(kCount >= 2, "a race needs two branches");
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(first), asio::experimental::deferred),
                    asio::co_spawn(ex, std::move(rest), asio::experimental::deferred)...)
                    .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  const std::array<std::size_t, kCount>& order = std::get<0>(result);
  const auto errors = detail::race_errors(result, std::make_index_sequence<kCount>());
  for (std::size_t i : order) {
    if (!errors[i]) co_return i;
  }
  std::rethrow_exception(errors[order[0]]);
}

// A race branch for a wait that yields a value: the value goes into `slot`, where the caller
// reads it after the race (the branch itself only signals that it finished).
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
  *slot = co_await std::move(op);
}

// True when `work` finished before `d` passed on `clock` (saturating: kNever waits forever).
inline asio::awaitable<bool> finishes_within(Clock& clock, Clock::duration d, asio::awaitable<void> work) {
  std::size_t winner = co_await race(std::move(work), sleep_for(clock, d));
  co_return winner == 0;
}

}  // namespace ring::async
