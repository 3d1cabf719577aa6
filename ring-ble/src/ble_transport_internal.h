// Pieces shared by the parts of BleTransport: races of one central operation against a limit
// and a cancel signal, and the texts of the link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/classify.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/async/watch.h"

namespace ring::ble::detail {

inline constexpr const char* kAttemptCancelled = "GATT connection attempt was cancelled";

inline TransportError cancelled_error() { return TransportError::plain(kAttemptCancelled); }

// Runs `op` and keeps its result in `slot` (a race branch only signals; the value is read after).
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
  *slot = co_await std::move(op);
}

// A limit of 0 never fires.
inline asio::awaitable<void> limit_timer(async::Clock& clock, std::uint64_t limit_ms) {
  if (limit_ms == 0) {
    co_await async::sleep_forever(clock);
  } else {
    co_await async::sleep_ms(clock, limit_ms);
  }
}

inline asio::awaitable<void> wait_cancel(async::CancelToken token) { co_await token.wait(); }

enum class StepWinner { Operation, Timer, Cancel };

// Races a central operation against a limit (0: none) and, when given, a cancel signal.
template <class T>
asio::awaitable<std::pair<StepWinner, std::optional<T>>> race_step(asio::awaitable<T> op, async::Clock& clock,
                                                                   std::uint64_t limit_ms,
                                                                   std::optional<async::CancelToken> cancel) {
  auto slot = std::make_shared<std::optional<T>>();
  std::size_t winner = 0;
  if (cancel) {
    winner = co_await async::race(store_into(std::move(op), slot), limit_timer(clock, limit_ms),
                                  wait_cancel(std::move(*cancel)));
  } else {
    winner = co_await async::race(store_into(std::move(op), slot), limit_timer(clock, limit_ms));
  }
  if (winner == 0) co_return std::pair{StepWinner::Operation, std::move(*slot)};
  co_return std::pair{winner == 1 ? StepWinner::Timer : StepWinner::Cancel, std::optional<T>{}};
}

// A central operation within a limit: its classified failure, or `timeout_text` when the limit
// passes first.
inline asio::awaitable<TransportResult> central_step_within(asio::awaitable<CentralResult<void>> op,
                                                            async::Clock& clock, std::uint64_t limit_ms,
                                                            std::string timeout_text) {
  auto [winner, result] = co_await race_step(std::move(op), clock, limit_ms, std::nullopt);
  if (winner != StepWinner::Operation) co_return Err{TransportError::plain(std::move(timeout_text))};
  if (!*result) co_return Err{classify_central_error(result->error())};
  co_return ok_v;
}

// Stops the adapter's scan within 10000 ms, or fails with `timeout_text`.
asio::awaitable<TransportResult> stop_scan_within(AdapterHandle adapter, async::Clock& clock, std::string timeout_text);

// Combines a pending scan error with the result of stopping the scan.
TransportResult combine_scan_errors(std::optional<std::string> pending, const TransportResult& stop);

// Detached background work of the link (drops and abandoned scans); outcomes are ignored.
asio::awaitable<void> stop_scan_quietly(AdapterHandle adapter, async::Clock* clock, bool limited);

std::string format_ms(const char* before, std::uint64_t ms, const char* after);

}  // namespace ring::ble::detail
