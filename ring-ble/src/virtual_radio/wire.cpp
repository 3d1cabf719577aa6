/*
 * Turns the simulator's byte stream into checked messages. The caller feeds each received chunk to
 * `LineReader::feed`, then calls `next` until it yields no line. It hands each line to
 * `parse_message`, which returns either a reply (the object has "id") or an event (it has
 * "event"). Every check returns an error text instead of throwing, and a reader that once
 * overflowed keeps failing.
 */
#include "ring-ble/src/virtual_radio/wire.h"

#include <limits>

#include "ring-core/src/util/hex.h"

namespace ring::ble::virtual_radio {

void LineReader::feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what earlier lines consumed before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>, std::string> LineReader::next() {
  if (failed_) return Err{std::string("virtual radio line too long")};
  // The search resumes after bytes already scanned, so a long line arriving in many small reads is
  // not searched again from its start each time.
  const std::size_t from = start_ + scanned_;
  const std::size_t nl = buffer_.find('\n', from);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    // The limit is enforced before the "\n" arrives, so a peer that never ends a line cannot grow
    // the buffer past about kMaxLineBytes plus one read.
    if (scanned_ > kMaxLineBytes) {
      failed_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return Err{std::string("virtual radio line too long")};
    }
    return std::optional<std::string>{};
  }
  // A complete line can also exceed the limit when it arrived in the same read as its "\n".
  if (nl - start_ > kMaxLineBytes) {
    failed_ = true;
    buffer_.clear();
    start_ = scanned_ = 0;
    return Err{std::string("virtual radio line too long")};
  }
  std::string line = buffer_.substr(start_, nl - start_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  start_ = nl + 1;
  scanned_ = 0;
  // When everything buffered is consumed, the buffer is reset outright rather than waiting for
  // `feed` to compact it.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>{std::move(line)};
}

namespace {

const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string, std::string> string_field(const nlohmann::json& object, const char* key) {
  const auto* f = field(object, key);
  if (!f || !f->is_string()) return Err{std::string("missing text field \"") + key + "\""};
  return f->get<std::string>();
}

Result<WireReply, std::string> parse_reply(const nlohmann::json& object, const nlohmann::json& id) {
  // A present "id" makes the object a reply, even if it also has "event"; ids must be non-negative
  // integers.
  if (!id.is_number_unsigned()) return Err{std::string("reply id is not an unsigned integer")};
  WireReply reply;
  reply.id = id.get<std::uint64_t>();
  const auto* ok = field(object, "ok");
  const auto* error = field(object, "error");
  // "ok" counts only when it is true and no "error" is present. "ok": false without an error
  // object is rejected.
  if (ok && ok->is_boolean() && ok->get<bool>() && !error) {
    reply.ok = true;
  } else if (error && error->is_object()) {
    RING_TRY(kind, string_field(*error, "kind"));
    RING_TRY(text, string_field(*error, "text"));
    reply.error_kind = std::move(*kind);
    reply.error_text = std::move(*text);
  } else {
    return Err{std::string("reply carries neither ok nor error")};
  }
  // The body keeps the whole object, id and ok included, so callers read extra fields from it by
  // name.
  reply.body = object;
  return reply;
}

Result<WireEvent, std::string> parse_event(const nlohmann::json& object, const std::string& name) {
  WireEvent event;
  if (name == "state") {
    event.kind = WireEvent::Kind::State;
  } else if (name == "discovered") {
    event.kind = WireEvent::Kind::Discovered;
  } else if (name == "updated") {
    event.kind = WireEvent::Kind::Updated;
  } else if (name == "connected") {
    event.kind = WireEvent::Kind::Connected;
  } else if (name == "disconnected") {
    event.kind = WireEvent::Kind::Disconnected;
  } else if (name == "notification") {
    event.kind = WireEvent::Kind::Notification;
  } else {
    return Err{"unknown event \"" + name + "\""};
  }
  if (const auto* adapter = field(object, "adapter")) {
    // "adapter" is optional and stays 0 when absent; values above the uint32_t range are rejected.
    if (!adapter->is_number_unsigned() || adapter->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return Err{std::string("event adapter is not an adapter index")};
    }
    event.adapter = static_cast<std::uint32_t>(adapter->get<std::uint64_t>());
  }
  // A State event needs only its "state" text. Every other kind must name a peripheral.
  if (event.kind == WireEvent::Kind::State) {
    RING_TRY(state, string_field(object, "state"));
    event.state = std::move(*state);
    return event;
  }
  RING_TRY(peripheral, string_field(object, "peripheral"));
  event.peripheral = std::move(*peripheral);
  if (event.kind == WireEvent::Kind::Notification) {
    RING_TRY(ch, string_field(object, "char"));
    event.characteristic = std::move(*ch);
    RING_TRY(value, string_field(object, "value"));
    auto bytes = parse_hex(*value);
    if (!bytes) return Err{std::string("notification value is not hexadecimal")};
    event.value = std::move(*bytes);
  }
  return event;
}

}  // namespace

Result<WireMessage, std::string> parse_message(std::string_view line) {
  // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
  nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return Err{std::string("virtual radio sent a line that is not JSON")};
  if (!object.is_object()) return Err{std::string("virtual radio sent a line that is not a JSON object")};
  WireMessage message;
  if (const auto* id = field(object, "id")) {
    auto reply = parse_reply(object, *id);
    if (!reply) return Err{"virtual radio sent a malformed reply: " + reply.error()};
    message.reply = std::move(*reply);
    return message;
  }
  const auto* name = field(object, "event");
  if (!name || !name->is_string()) return Err{std::string("virtual radio sent a line that is neither reply nor event")};
  auto event = parse_event(object, name->get<std::string>());
  if (!event) return Err{"virtual radio sent a malformed event: " + event.error()};
  message.event = std::move(*event);
  return message;
}

}  // namespace ring::ble::virtual_radio
