/*
 * Gives names and diagnostic text for client events, connection states and log kinds. Two name
 * tables are indexed by a variant position or an enum value, and an index past the end falls back
 * to "Unknown" or "unknown". `DebugText` has one overload per event variant, and
 * `event_debug_text` applies it through `std::visit`. Small helpers render strings, numbers, byte
 * lists and optionals for it. `log_kind_of` maps variant positions onto `LogEventKind`, which
 * lacks a ReconnectGaveUp entry, so the positions after it shift down by one.
 */
#include "ring-core/src/client/events.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ring {

namespace {

// The order must match the ClientEvent alternatives, because `event_variant_name` indexes this
// table by variant position.
constexpr std::array<std::string_view, kClientEventCount> kVariantNames = {
    "StateChange", "Battery", "ChargingState", "BatteryStatus", "Version", "Key", "Audio",
    "AudioDiscontinuity", "FileListItem", "HeartRate", "Spo2", "Temperature", "BloodPressure",
    "Step", "HistoryRecord", "OtaProgress", "Reconnecting", "ReconnectGaveUp", "Response", "Error"};

// The order must match the `LogEventKind` enumerators, because `log_event_kind_name` indexes this
// table by enum value.
constexpr std::array<std::string_view, kLogEventKindCount> kLogKindNames = {
    "stateChange", "battery", "chargingState", "batteryStatus", "version", "key", "audio",
    "audioDiscontinuity", "fileListItem", "heartRate", "spo2", "temperature", "bloodPressure",
    "step", "historyRecord", "otaProgress", "reconnecting", "response", "error", "tx", "rx"};

// Capitalised names for debug text, separate from the lowercase `CLIENT_STATE_NAMES`. "Unknown" is
// reached only for a value outside the enumerators, such as a state cast from the byte 9.
std::string_view state_debug_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Idle: return "Idle";
    case ConnectionState::Scanning: return "Scanning";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
  }
  return "Unknown";
}

std::string_view charging_debug_name(ChargingState s) { return debug_form::charging_state(s); }

std::string quoted(std::string_view s) {
  std::string out;
  debug_form::string_literal(out, s);
  return out;
}

std::string float_text(double v) {
  std::string out;
  debug_form::number(out, v);
  return out;
}

// Each byte is written in decimal with ", " between bytes: {0, 255} gives "[0, 255]", and an empty
// list gives "[]".
std::string bytes_text(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
  // A `uint8_t` goes through `std::to_string` as an integer, so 7 prints "Some(7)" and not a
  // character.
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

struct DebugText {
  std::string operator()(const events::StateChange& e) const {
    return "StateChange(" + std::string(state_debug_name(e.state)) + ")";
  }
  std::string operator()(const events::Battery& e) const { return "Battery(" + std::to_string(e.percent) + ")"; }
  std::string operator()(const events::ChargingState& e) const {
    return "ChargingState(" + std::string(charging_debug_name(e.state)) + ")";
  }
  std::string operator()(const events::BatteryStatus& e) const {
    return "BatteryStatus { percent: " + optional_text(e.percent) +
           ", charging_state: " + std::string(charging_debug_name(e.charging_state)) + " }";
  }
  std::string operator()(const events::Version& e) const { return "Version(" + quoted(e.text) + ")"; }
  std::string operator()(const events::Key& e) const {
    return "Key { key_code: " + std::to_string(e.key_code) + ", raw: " + bytes_text(e.raw) + " }";
  }
  std::string operator()(const events::Audio& e) const {
    // Only the count is printed. `pcm.size()` counts interleaved values, so 160 stereo frames read
    // "<320 samples>".
    return "Audio { pcm: <" + std::to_string(e.pcm.size()) + " samples>, channels: " + std::to_string(e.channels) + " }";
  }
  std::string operator()(const events::AudioDiscontinuity& e) const {
    // A two-way choice: any reason other than BufferedGapSkip prints as OldSequenceRestart.
    return std::string("AudioDiscontinuity { reason: ") +
           (e.reason == events::DiscontinuityReason::BufferedGapSkip ? "BufferedGapSkip" : "OldSequenceRestart") +
           ", expected_seq: " + std::to_string(e.expected_seq) + ", observed_seq: " + std::to_string(e.observed_seq) +
           ", skipped_packet_count: " + optional_text(e.skipped_packet_count) + ", raw: " + bytes_text(e.raw) + " }";
  }
  std::string operator()(const events::FileListItem& e) const { return "FileListItem(" + e.item.debug_string() + ")"; }
  std::string operator()(const events::HeartRate& e) const { return "HeartRate(" + std::to_string(e.bpm) + ")"; }
  std::string operator()(const events::Spo2& e) const { return "Spo2(" + std::to_string(e.percent) + ")"; }
  std::string operator()(const events::Temperature& e) const { return "Temperature(" + float_text(e.celsius) + ")"; }
  std::string operator()(const events::BloodPressure& e) const {
    return "BloodPressure { systolic: " + std::to_string(e.systolic) + ", diastolic: " + std::to_string(e.diastolic) + " }";
  }
  std::string operator()(const events::Step& e) const { return "Step(" + std::to_string(e.steps) + ")"; }
  std::string operator()(const events::HistoryRecord& e) const {
    return "HistoryRecord(" + e.record.debug_string() + ")";
  }
  std::string operator()(const events::OtaProgress& e) const {
    // The inner struct's name is repeated inside the variant's name, so the output matches the
    // nested form of the other wrapped variants.
    return "OtaProgress(OtaProgress { percent: " + float_text(e.progress.percent) + ", phase: " + quoted(e.progress.phase) + " })";
  }
  std::string operator()(const events::Reconnecting& e) const { return "Reconnecting(" + std::to_string(e.attempt) + ")"; }
  std::string operator()(const events::ReconnectGaveUp& e) const { return "ReconnectGaveUp(" + quoted(e.reason) + ")"; }
  std::string operator()(const events::Response& e) const { return "Response(" + e.response.debug_string() + ")"; }
  std::string operator()(const events::Error& e) const { return "Error(" + quoted(e.message) + ")"; }
};

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  // The enum value is the index: Connected (3) gives "connected", and any value of 6 or more gives
  // "unknown".
  const auto i = static_cast<std::size_t>(state);
  return i < CLIENT_STATE_NAMES.size() ? CLIENT_STATE_NAMES[i] : "unknown";
}

std::string_view event_variant_name(std::size_t id) { return id < kVariantNames.size() ? kVariantNames[id] : "Unknown"; }

// `std::visit` calls the overload for the alternative the event holds. A variant added without an
// overload fails to compile.
std::string event_debug_text(const ClientEvent& event) { return std::visit(DebugText{}, event); }

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "debug";
}

std::string_view log_event_kind_name(LogEventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kLogKindNames.size() ? kLogKindNames[i] : "unknown";
}

// This relies on both orderings staying aligned. Ids 0 to 16 equal the kinds StateChange to
// Reconnecting, and id 17 (ReconnectGaveUp) folds into Reconnecting. Ids 18 (Response) and 19
// (Error) become kinds 17 and 18.
LogEventKind log_kind_of(const ClientEvent& event) {
  const std::size_t id = event.index();
  if (id <= 16) return static_cast<LogEventKind>(id);
  if (id == 17) return LogEventKind::Reconnecting;  // ReconnectGaveUp has no kind of its own
  return static_cast<LogEventKind>(id - 1);          // Response, Error
}

// ReconnectGaveUp events also land in the small ring, because `log_kind_of` gives them the
// Reconnecting kind.
bool is_small_ring_kind(LogEventKind kind) {
  return kind == LogEventKind::StateChange || kind == LogEventKind::AudioDiscontinuity ||
         kind == LogEventKind::Reconnecting || kind == LogEventKind::Error;
}

}  // namespace ring
