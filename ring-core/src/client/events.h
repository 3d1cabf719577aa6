// Client events, connection states and log records of one client session.
//
// `ClientEvent` has twenty variants; the position of each is its event id (0 to 19), which the
// binding layer uses to pick the JavaScript event name. Events are queued under the client-state
// lock and delivered after it is released (client_state.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ring-core/src/client/ota_progress.h"
#include "ring-core/src/protocol/history.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

enum class ConnectionState : std::uint8_t {
  Idle = 0,
  Scanning = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
};

// The names of the connection states in value order ("idle" ... "failed").
inline constexpr std::array<std::string_view, 6> CLIENT_STATE_NAMES = {
    "idle", "scanning", "connecting", "connected", "disconnected", "failed"};

std::string_view connection_state_name(ConnectionState state);

namespace events {

struct StateChange {
  ConnectionState state = ConnectionState::Idle;
  bool operator==(const StateChange&) const = default;
};
struct Battery {
  std::uint8_t percent = 0;
  bool operator==(const Battery&) const = default;
};
struct ChargingState {
  ring::ChargingState state = ring::ChargingState::NotCharging;
  bool operator==(const ChargingState&) const = default;
};
// A battery status reading (raised by the battery-status method).
struct BatteryStatus {
  std::optional<std::uint8_t> percent;
  ring::ChargingState charging_state = ring::ChargingState::NotCharging;
  bool operator==(const BatteryStatus&) const = default;
};
struct Version {
  std::string text;
  bool operator==(const Version&) const = default;
};
struct Key {
  std::uint8_t key_code = 0;
  Bytes raw;
  bool operator==(const Key&) const = default;
};
struct Audio {
  std::vector<std::int16_t> pcm;  // channels interleaved
  std::uint8_t channels = 1;
  bool operator==(const Audio&) const = default;
};
enum class DiscontinuityReason : std::uint8_t { BufferedGapSkip, OldSequenceRestart };
struct AudioDiscontinuity {
  DiscontinuityReason reason = DiscontinuityReason::BufferedGapSkip;
  std::uint32_t expected_seq = 0;
  std::uint32_t observed_seq = 0;
  std::optional<std::uint32_t> skipped_packet_count;  // present for BufferedGapSkip
  Bytes raw;  // the frame that showed the gap
  bool operator==(const AudioDiscontinuity&) const = default;
};
struct FileListItem {
  ring::FileListItem item;
  bool operator==(const FileListItem&) const = default;
};
struct HeartRate {
  std::uint8_t bpm = 0;
  bool operator==(const HeartRate&) const = default;
};
struct Spo2 {
  std::uint8_t percent = 0;
  bool operator==(const Spo2&) const = default;
};
struct Temperature {
  double celsius = 0.0;
  bool operator==(const Temperature&) const = default;
};
struct BloodPressure {
  std::uint8_t systolic = 0;
  std::uint8_t diastolic = 0;
  bool operator==(const BloodPressure&) const = default;
};
struct Step {
  std::uint32_t steps = 0;
  bool operator==(const Step&) const = default;
};
struct HistoryRecord {
  ring::HistoryRecord record;
  bool operator==(const HistoryRecord&) const = default;
};
struct OtaProgress {
  ring::OtaProgress progress;
  bool operator==(const OtaProgress&) const = default;
};
// From the connect procedure: the number of the try that just failed; from automatic
// reconnection: the attempt number.
struct Reconnecting {
  std::uint32_t attempt = 0;
  bool operator==(const Reconnecting&) const = default;
};
struct ReconnectGaveUp {
  std::string reason;
  bool operator==(const ReconnectGaveUp&) const = default;
};
struct Response {
  ParsedResponse response;
  bool operator==(const Response&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace events

using ClientEvent = std::variant<
    events::StateChange, events::Battery, events::ChargingState, events::BatteryStatus, events::Version,
    events::Key, events::Audio, events::AudioDiscontinuity, events::FileListItem, events::HeartRate,
    events::Spo2, events::Temperature, events::BloodPressure, events::Step, events::HistoryRecord,
    events::OtaProgress, events::Reconnecting, events::ReconnectGaveUp, events::Response, events::Error>;

inline constexpr std::size_t kClientEventCount = std::variant_size_v<ClientEvent>;
static_assert(kClientEventCount == 20);

// The event id (0 to 19).
inline std::uint8_t event_id(const ClientEvent& event) { return static_cast<std::uint8_t>(event.index()); }

// The variant's name: "StateChange", ..., "Error".
std::string_view event_variant_name(std::size_t id);

// The event's diagnostic text: its variant name followed by its data, for example
// StateChange(Connected) or Key { key_code: 1, raw: [1, 2] }.
std::string event_debug_text(const ClientEvent& event);

// ---- Log records ------------------------------------------------------------------------------

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "debug", "info", "warn", "error".
std::string_view log_level_name(LogLevel level);

// The event names without "reconnectGaveUp", then "tx" (a frame written) and "rx" (received).
enum class LogEventKind : std::uint8_t {
  StateChange, Battery, ChargingState, BatteryStatus, Version, Key, Audio, AudioDiscontinuity,
  FileListItem, HeartRate, Spo2, Temperature, BloodPressure, Step, HistoryRecord, OtaProgress,
  Reconnecting, Response, Error, Tx, Rx,
};

inline constexpr std::size_t kLogEventKindCount = 21;

// "stateChange", ..., "error", "tx", "rx".
std::string_view log_event_kind_name(LogEventKind kind);

// The log kind of an event (ReconnectGaveUp logs as "reconnecting").
LogEventKind log_kind_of(const ClientEvent& event);

// True for the kinds kept in the small (256-record) ring: stateChange, audioDiscontinuity,
// reconnecting and error.
bool is_small_ring_kind(LogEventKind kind);

struct LogEntry {
  LogLevel level = LogLevel::Debug;
  LogEventKind kind = LogEventKind::Error;
  std::vector<std::string> args;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

// A record as the rings keep it: the entry and its sequence number, which orders the records of
// both rings.
struct LogRecord {
  std::uint64_t seq = 0;
  LogEntry entry;
  bool operator==(const LogRecord&) const = default;
};

}  // namespace ring
