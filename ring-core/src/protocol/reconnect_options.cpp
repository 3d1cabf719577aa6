/*
 * Resolves reconnection options into settings, defaulting each absent field, and computes the wait
 * before each reconnect attempt, which doubles from backoff_ms up to max_backoff_ms.
 */
#include "ring-core/src/protocol/reconnect_options.h"

#include <limits>

namespace ring {

ReconnectSettings resolve_reconnect_options(const NativeReconnectOptions& options) {
  return ReconnectSettings{options.max_retries.value_or(kDefaultReconnectMaxRetries),
                           options.backoff_ms.value_or(kDefaultReconnectBackoffMs),
                           options.max_backoff_ms.value_or(kDefaultReconnectMaxBackoffMs)};
}

std::uint64_t reconnect_backoff_delay_ms(const ReconnectSettings& settings, std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Attempts 0 and 1 both wait backoff_ms; attempt 3 doubles twice, so with defaults it waits
  // 4000.
  std::uint32_t doublings = attempt == 0 ? 0 : attempt - 1;
  std::uint64_t factor = doublings < 64 ? std::uint64_t{1} << doublings : kMax;
  unsigned __int128 product = static_cast<unsigned __int128>(settings.backoff_ms) * factor;
  // The 128-bit product cannot overflow. With defaults, attempt 5 gives 1000 * 16 = 16000, which
  // is above 15000, so 15000 is returned.
  if (product > kMax || product > settings.max_backoff_ms) return settings.max_backoff_ms;
  return static_cast<std::uint64_t>(product);
}

}  // namespace ring
