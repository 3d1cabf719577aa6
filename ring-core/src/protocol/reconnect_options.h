// The options of automatic reconnection and the settings they resolve to.
#pragma once

#include <cstdint>
#include <optional>

namespace ring {

inline constexpr std::int32_t kDefaultReconnectMaxRetries = 5;
inline constexpr std::uint32_t kDefaultReconnectBackoffMs = 1000;
inline constexpr std::uint32_t kDefaultReconnectMaxBackoffMs = 15000;
// A max_retries of -1 means no limit.
inline constexpr std::int32_t kUnlimitedReconnectRetries = -1;

// What JavaScript gave; every field optional.
struct NativeReconnectOptions {
  std::optional<std::int32_t> max_retries;
  std::optional<std::uint32_t> backoff_ms;
  std::optional<std::uint32_t> max_backoff_ms;
  bool operator==(const NativeReconnectOptions&) const = default;
};

// The options with each absent field defaulted on its own; nothing checked or clamped.
struct ReconnectSettings {
  std::int32_t max_retries = kDefaultReconnectMaxRetries;
  std::uint32_t backoff_ms = kDefaultReconnectBackoffMs;
  std::uint32_t max_backoff_ms = kDefaultReconnectMaxBackoffMs;
  bool operator==(const ReconnectSettings&) const = default;
};

ReconnectSettings resolve_reconnect_options(const NativeReconnectOptions& options);

// The wait before reconnect attempt `attempt` (1, 2, ...): backoff_ms doubled attempt-1 times,
// capped at max_backoff_ms (also when the product does not fit 64 bits).
std::uint64_t reconnect_backoff_delay_ms(const ReconnectSettings& settings, std::uint32_t attempt);

}  // namespace ring
