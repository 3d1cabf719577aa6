/*
 * Simulates a firmware-update bootloader at the byte level, together with the peripheral model
 * that carries its traffic. Bootloader::Impl keeps two objects, the init packet (command) and the
 * image (data), each with bytes held, an executed prefix and running CRCs. Control-point writes go
 * through write_control into perform, and packet writes go through write_packet; each returns
 * Events (notify, drop link, reboot). JSON faults are matched by take_fault at each hook and
 * alter, withhold or replace those events. BootloaderModel turns host writes into these calls,
 * optionally delays them and their answers by the scenario's link shape, and then emits the events
 * to the host.
 */
#include "tools/virtual-radio/dfu_model/bootloader.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include <zlib.h>

#include "ring-ble/src/dfu_uuids.h"
#include "tools/virtual-radio/dfu_model/scenario.h"
#include "tools/virtual-radio/dfu_model/swap_host.h"

namespace vradio::dfu_model {

namespace {

using nlohmann::json;
using Span = std::span<const std::uint8_t>;
using namespace scenario;

// Every answer frame is kResponse, the op it answers and a result code, as answer() builds.
constexpr std::uint8_t kResponse = 0x60;
constexpr std::uint8_t kCreate = 0x01, kSetPrn = 0x02, kChecksum = 0x03, kExecute = 0x04, kSelect = 0x06;
constexpr std::uint8_t kSuccess = 0x01, kOpNotSupported = 0x02, kInvalidParameter = 0x03,
                       kInsufficientResources = 0x04, kInvalidObject = 0x05, kUnsupportedType = 0x07,
                       kNotPermitted = 0x08, kExtendedError = 0x0B;
constexpr std::uint8_t kCommandObject = 0x01, kDataObject = 0x02;

// Little-endian read of four bytes; the caller must ensure at + 4 fits in p. Bytes 10 00 00 00
// give 16.
std::uint32_t rd32(Span p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
// Little-endian append, matching rd32.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// These three sets decide which hook can consume a fault: control writes, receipt notifications,
// or packet bytes.
const std::set<std::string> kControlKinds{"result", "truncate", "extend", "replace", "strayPrn", "silence", "dropLink"};
const std::set<std::string> kPrnKinds{"prnOffset", "prnCrc", "prnReplace", "prnWithhold"};
const std::set<std::string> kPacketKinds{"corrupt", "dropAfterBytes"};

// One parsed fault; fault_of fills only the fields its kind uses.
struct Fault {
  std::string kind;
  std::optional<std::uint8_t> op;
  std::optional<std::uint8_t> type;
  // Number of matching occasions passed over before the fault first fires.
  std::int64_t skip = 0;
  // Decremented each time the fault fires; 0 means spent and skipped everywhere.
  std::int64_t remaining = 1;  // -1: always
  std::uint8_t result = 0;
  std::optional<std::uint8_t> extended;
  std::size_t bytes = 0;
  Bytes frame;
  std::int64_t count = 1;
  bool after = false;
  // A signed delta stored as uint32, so adding it wraps: -1 becomes 0xFFFFFFFF, and 100 plus that
  // gives 99.
  std::uint32_t delta = 0;
  std::uint32_t mask = 0;
  // For corrupt, an absolute byte position in the object's held bytes; for dropAfterBytes, the
  // held byte count at which the link drops.
  std::uint64_t offset = 0;

  // Only the fields common to all kinds appear in state().
  json to_json() const {
    json j{{"kind", kind}, {"times", remaining}, {"skip", skip}};
    if (op) j["op"] = *op;
    if (type) j["type"] = *type;
    return j;
  }
};

Fault fault_of(const json& f) {
  if (!f.is_object()) bad("fault", "must be an object");
  Fault out;
  out.kind = text_of(f, "kind", "");
  if (!kControlKinds.contains(out.kind) && !kPrnKinds.contains(out.kind) && !kPacketKinds.contains(out.kind)) {
    bad("fault.kind", "unknown fault kind \"" + out.kind + "\"");
  }
  if (f.contains("op")) out.op = static_cast<std::uint8_t>(integer(f, "op", 0, 0, 255));
  if (f.contains("type")) out.type = static_cast<std::uint8_t>(integer(f, "type", 0, 0, 255));
  out.skip = integer(f, "skip", 0, 0, INT32_MAX);
  out.remaining = integer(f, "times", 1, -1, INT32_MAX);
  // Zero uses would mean a fault that is spent from the start.
  if (out.remaining == 0) bad("fault.times", "must be -1 or above 0");
  if (out.kind == "result") {
    if (f.contains("extended")) {
      // An extended result always carries kExtendedError, and write_control appends the extra byte
      // after it.
      out.result = kExtendedError;
      out.extended = static_cast<std::uint8_t>(integer(f, "extended", 0, 0, 255));
    } else {
      out.result = static_cast<std::uint8_t>(integer(f, "result", kNotPermitted, 0, 255));
    }
  }
  if (out.kind == "truncate") out.bytes = static_cast<std::size_t>(integer(f, "bytes", 2, 0, 64));
  if (out.kind == "extend") {
    out.frame = from_hex("fault.hex", text_of(f, "hex", "00"));
    if (out.frame.empty() || out.frame.size() > 64) bad("fault.hex", "must hold 1 to 64 bytes");
  }
  if (out.kind == "replace" || out.kind == "prnReplace") {
    out.frame = from_hex("fault.hex", text_of(f, "hex", ""));
    // Empty hex is accepted here, so the answer or receipt becomes an empty frame.
    if (out.frame.size() > 512) bad("fault.hex", "must hold at most 512 bytes");
  }
  if (out.kind == "strayPrn") out.count = integer(f, "count", 1, 1, 64);
  if (out.kind == "dropLink") {
    const std::string when = text_of(f, "when", "before");
    if (when != "before" && when != "after") bad("fault.when", "must be \"before\" or \"after\"");
    out.after = when == "after";
  }
  // Negative deltas wrap into the uint32 field, which the wrap-around addition in receipt()
  // undoes.
  if (out.kind == "prnOffset") out.delta = static_cast<std::uint32_t>(integer(f, "delta", 1, -0x7FFFFFFFll, 0x7FFFFFFFll));
  if (out.kind == "prnCrc" || out.kind == "corrupt") {
    // The minimum of 1 means the XOR always changes something; corrupt defaults to flipping a
    // whole byte and prnCrc one bit.
    out.mask = static_cast<std::uint32_t>(integer(f, "xor", out.kind == "corrupt" ? 0xFF : 1, 1, 0xFFFFFFFFll));
    if (out.kind == "corrupt" && out.mask > 0xFF) bad("fault.xor", "must be a byte for a corrupted packet byte");
  }
  if (out.kind == "corrupt") out.offset = static_cast<std::uint64_t>(integer(f, "offset", 0, 0, 0xFFFFFFFFll));
  // dropAfterBytes reuses offset for its byte count.
  if (out.kind == "dropAfterBytes") out.offset = static_cast<std::uint64_t>(integer(f, "bytes", 1, 1, 0xFFFFFFFFll));
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // Chained calls give the CRC of the concatenation: crc32(b, crc32(a)) equals the CRC of a
  // followed by b, which Object relies on.
  if (bytes.empty()) return crc;  // zlib answers 0 for no buffer at all
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

// ---- The byte-level bootloader ------------------------------------------------------------------

struct Bootloader::Impl {
  // One object type: what it holds from the start of its image, how far it is executed, and the
  // object being written (created, or left open by a dropped link). The CRC of what is held is
  // carried on as bytes arrive, and the CRC of the executed bytes kept, where a replaced object
  // cuts the held bytes back to: a receipt never reads the whole image again.
  struct Object {
    // Largest size a Create of this type accepts.
    std::uint32_t max = 0;
    Bytes held;
    // Length of the held prefix that has been executed.
    std::size_t executed = 0;
    bool open = false;
    // An open object covers held bytes [start, start + size).
    std::size_t start = 0;
    std::size_t size = 0;
    std::uint32_t held_crc = 0;
    std::uint32_t executed_crc = 0;

    // An image held from the start: `bytes`, the first `executed_bytes` of them executed.
    void hold(Bytes bytes, std::size_t executed_bytes) {
      held = std::move(bytes);
      executed = executed_bytes;
      executed_crc = crc32(std::span(held).first(executed));
      // The executed prefix's CRC is chained into the rest, so held_crc covers all held bytes
      // without a second pass.
      held_crc = crc32(std::span(held).subspan(executed), executed_crc);
    }
    void append(Span bytes) {
      held.insert(held.end(), bytes.begin(), bytes.end());
      held_crc = crc32(bytes, held_crc);
    }
    void execute() {
      executed = held.size();
      executed_crc = held_crc;
    }
    // Drops the unexecuted tail and restores its CRC from executed_crc instead of recomputing it.
    void cut_to_executed() {
      held.resize(executed);
      held_crc = executed_crc;
    }
    std::uint32_t crc() const { return held_crc; }
    // With start 4096 and size 1000, the object is complete once 5096 bytes are held.
    bool complete() const { return open && held.size() == start + size; }
  };

  explicit Impl(const json& cfg);

  std::vector<Event> write_control(Span frame);
  std::vector<Event> write_packet(Span bytes);
  Bytes perform(Span frame, bool& reboot);
  Bytes answer(std::uint8_t op, std::uint8_t result) const { return {kResponse, op, result}; }
  Bytes prn_frame(std::uint8_t type) const;
  std::optional<Bytes> receipt();  // the receipt notification with its faults; nullopt: withheld
  // Any type other than the command object selects data; callers that need it check the type
  // first.
  Object& object(std::uint8_t type) { return type == kCommandObject ? command : data; }
  const Object& object(std::uint8_t type) const { return type == kCommandObject ? command : data; }
  Fault* take_fault(const std::set<std::string>& kinds, const std::function<bool(const Fault&)>& fits);
  void reboot_into(std::vector<Event>& events, bool drop);

  Object command, data;
  // Object that Checksum, Execute, receipts and packet writes apply to; Create and Select change
  // it.
  std::uint8_t current = kCommandObject;
  // Set once an init packet is executed; a data Create is refused until then.
  bool init_valid = false;
  std::uint16_t prn_interval = 0;
  // Packets since the last receipt; a control write or a new link resets it.
  std::uint32_t packets = 0;
  // While set, writes are ignored until link_opened.
  bool dropped = false;
  // Never cleared: after a reboot every write and link change is ignored.
  bool rebooted = false;
  // True only right after a successful data Execute; any later control or packet write clears it,
  // and link_closed reads it.
  bool last_executed_data = false;
  std::optional<std::uint32_t> image_length;
  bool reject_init = false;
  std::string firmware;
  std::vector<Fault> faults;
  std::uint64_t ignored_bytes = 0;
  // Counts control writes that reached the bootloader, faulted ones included.
  std::uint64_t requests = 0;
};

Bootloader::Impl::Impl(const json& cfg) {
  if (!cfg.is_object() && !cfg.is_null()) bad("scenario", "must be an object");
  // A command object needs at least one byte, while data may be configured with a maximum of 0.
  command.max = static_cast<std::uint32_t>(integer(cfg, "maxCommandSize", 512, 1, 0xFFFFFFFFll));
  data.max = static_cast<std::uint32_t>(integer(cfg, "maxDataSize", 4096, 0, 0xFFFFFFFFll));
  if (cfg.is_object() && cfg.contains("imageLength")) {
    image_length = static_cast<std::uint32_t>(integer(cfg, "imageLength", 0, 1, 0xFFFFFFFFll));
  }
  reject_init = flag_of(cfg, "rejectInit", false);
  firmware = text_of(cfg, "firmware", "2.0.0");

  const json& held = section(cfg, "held");
  const json& c = section(held, "command");
  command.hold(from_hex("held.command.hex", text_of(c, "hex", "")), 0);
  if (command.held.size() > command.max) bad("held.command.hex", "longer than maxCommandSize");
  const std::size_t c_size = static_cast<std::size_t>(integer(c, "size", static_cast<std::int64_t>(command.held.size()), 0, command.max));
  if (c_size < command.held.size()) bad("held.command.size", "below the bytes held");
  // By default a non-empty init packet counts as executed when it is complete.
  const bool c_executed = flag_of(c, "executed", !command.held.empty() && c_size == command.held.size());
  if (c_executed) {
    if (c_size != command.held.size() || command.held.empty()) bad("held.command.executed", "only a complete init packet is executed");
    command.execute();
    init_valid = true;
  } else if (c_size > 0) {
    command.open = true;
    command.size = c_size;
  }

  const json& d = section(held, "data");
  Bytes data_held = from_hex("held.data.hex", text_of(d, "hex", ""));
  // Defaults to all held data executed; it cannot exceed the bytes held.
  const auto data_executed = static_cast<std::size_t>(integer(d, "executed", static_cast<std::int64_t>(data_held.size()), 0,
                                                              static_cast<std::int64_t>(data_held.size())));
  data.hold(std::move(data_held), data_executed);
  if (data.executed < data.held.size()) {
    std::size_t fallback = data.max;
    // With maxDataSize 4096, imageLength 10000 and 8192 bytes executed, the default object size is
    // min(4096, 1808) = 1808.
    if (image_length && *image_length > data.executed) fallback = std::min<std::size_t>(fallback, *image_length - data.executed);
    data.open = true;
    data.start = data.executed;
    data.size = static_cast<std::size_t>(integer(d, "objectSize", static_cast<std::int64_t>(fallback), 1, data.max));
    if (data.held.size() - data.start > data.size) bad("held.data.objectSize", "below the bytes held after the executed ones");
  }
  // Any held data makes the data object current from the start.
  if (!data.held.empty()) current = kDataObject;

  if (cfg.is_object() && cfg.contains("faults")) {
    if (!cfg.at("faults").is_array()) bad("faults", "must be a list");
    for (const json& f : cfg.at("faults")) faults.push_back(fault_of(f));
  }
}

// Returns the first fault in list order of the given kinds that still has uses and fits; its skip
// count is spent one matching occasion at a time, and earlier faults shadow later ones. The
// pointer stays valid only until faults changes.
Fault* Bootloader::Impl::take_fault(const std::set<std::string>& kinds, const std::function<bool(const Fault&)>& fits) {
  for (Fault& f : faults) {
    if (!kinds.contains(f.kind) || f.remaining == 0 || !fits(f)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.remaining > 0) --f.remaining;
    return &f;
  }
  return nullptr;
}

// Checksum answer: three header bytes, then the held size as the offset and the CRC of the held
// bytes, 11 bytes in all.
Bytes Bootloader::Impl::prn_frame(std::uint8_t type) const {
  const Object& o = object(type);
  Bytes out{kResponse, kChecksum, kSuccess};
  put32(out, static_cast<std::uint32_t>(o.held.size()));
  put32(out, o.crc());
  return out;
}

std::optional<Bytes> Bootloader::Impl::receipt() {
  Bytes frame = prn_frame(current);
  // A fault without a type applies to receipts for either object.
  Fault* f = take_fault(kPrnKinds, [&](const Fault& x) { return !x.type || *x.type == current; });
  if (!f) return frame;
  if (f->kind == "prnWithhold") return std::nullopt;
  if (f->kind == "prnReplace") return f->frame;
  // The offset sits at byte 3 and the CRC at byte 7; both are rebuilt so only the faulted field
  // changes.
  const std::uint32_t off = rd32(frame, 3) + (f->kind == "prnOffset" ? f->delta : 0);
  const std::uint32_t crc = rd32(frame, 7) ^ (f->kind == "prnCrc" ? f->mask : 0);
  frame.resize(3);
  put32(frame, off);
  put32(frame, crc);
  return frame;
}

// `drop` decides whether a DropLink goes out before the Reboot; the state is marked dropped either
// way.
void Bootloader::Impl::reboot_into(std::vector<Event>& events, bool drop) {
  rebooted = true;
  dropped = true;
  if (drop) events.push_back({Event::Kind::DropLink, {}, {}});
  events.push_back({Event::Kind::Reboot, {}, firmware});
}

std::vector<Event> Bootloader::Impl::write_control(Span frame) {
  std::vector<Event> events;
  // Writes on a dropped or rebooted link, and empty frames, are ignored without being counted.
  if (rebooted || dropped || frame.empty()) return events;
  ++requests;
  packets = 0;
  last_executed_data = false;
  const std::uint8_t op = frame[0];
  // Create and Select name their type in frame[1]; every other op, and a too-short frame, is
  // matched against the current type.
  const std::uint8_t type = (op == kCreate || op == kSelect) && frame.size() >= 2 ? frame[1] : current;
  Fault* f = take_fault(kControlKinds, [&](const Fault& x) { return (!x.op || *x.op == op) && (!x.type || *x.type == type); });
  // silence, dropLink-before and result return before perform runs, so the bootloader's state does
  // not change.
  if (f && f->kind == "silence") return events;
  if (f && f->kind == "dropLink" && !f->after) {
    dropped = true;
    events.push_back({Event::Kind::DropLink, {}, {}});
    return events;
  }
  if (f && f->kind == "result") {
    Bytes out = answer(op, f->result);
    if (f->extended) out.push_back(*f->extended);
    events.push_back({Event::Kind::Notify, std::move(out), {}});
    return events;
  }
  bool reboot = false;
  Bytes out = perform(frame, reboot);
  if (f && f->kind == "strayPrn") {
    // Stray receipts go out before the answer and reflect the state after the request.
    for (std::int64_t i = 0; i < f->count; ++i) events.push_back({Event::Kind::Notify, prn_frame(current), {}});
  }
  if (f && f->kind == "truncate") out.resize(std::min(out.size(), f->bytes));
  if (f && f->kind == "extend") out.insert(out.end(), f->frame.begin(), f->frame.end());
  if (f && f->kind == "replace") out = f->frame;
  if (f && f->kind == "dropLink") {  // after the request was carried out, before its answer
    dropped = true;
    events.push_back({Event::Kind::DropLink, {}, {}});
    // The link is already marked dropped, so no second DropLink is sent ahead of the Reboot.
    if (reboot) reboot_into(events, false);
    return events;
  }
  events.push_back({Event::Kind::Notify, std::move(out), {}});
  // Order on success: the answer, then DropLink, then Reboot.
  if (reboot) reboot_into(events, true);
  return events;
}

// Carries out one request and gives its answer; `reboot` is set when the image is complete.
Bytes Bootloader::Impl::perform(Span frame, bool& reboot) {
  // write_control has already rejected empty frames, so frame[0] exists.
  const std::uint8_t op = frame[0];
  switch (op) {
    case kCreate: {
      // Create is op, type and a four-byte size: 6 bytes.
      if (frame.size() != 6) return answer(op, kInvalidParameter);
      const std::uint8_t type = frame[1];
      if (type != kCommandObject && type != kDataObject) return answer(op, kUnsupportedType);
      const std::uint32_t size = rd32(frame, 2);
      Object& o = object(type);
      // Checked in this order, so a data Create without a valid init packet still reports size
      // problems first.
      if (size > o.max) return answer(op, kInsufficientResources);
      if (size == 0) return answer(op, kInvalidParameter);
      if (type == kDataObject && !init_valid) return answer(op, kNotPermitted);
      if (type == kCommandObject) {
        // A new init packet starts a new image: nothing of the old one stays.
        command = Object{command.max, {}, 0, true, 0, size};
        data = Object{data.max, {}, 0, false, 0, 0};
        init_valid = false;
      } else {
        // The object starts where the executed data ends; an object left unexecuted is replaced.
        data.cut_to_executed();
        data.open = true;
        data.start = data.executed;
        data.size = size;
      }
      current = type;
      return answer(op, kSuccess);
    }
    case kSetPrn:
      if (frame.size() != 3) return answer(op, kInvalidParameter);
      // Little-endian count; 0 turns receipts off.
      prn_interval = static_cast<std::uint16_t>(frame[1] | frame[2] << 8);
      return answer(op, kSuccess);
    case kChecksum: {
      if (frame.size() != 1) return answer(op, kInvalidParameter);
      // Same frame as a receipt, but without receipt faults; control faults can still change it in
      // write_control.
      Bytes out = prn_frame(current);
      return out;
    }
    case kExecute: {
      if (frame.size() != 1) return answer(op, kInvalidParameter);
      Object& o = object(current);
      if (!o.open) {
        // Executing what is already executed changes nothing.
        if (o.executed > 0 && o.held.size() == o.executed) return answer(op, kSuccess);
        return answer(op, kNotPermitted);
      }
      // The object must hold exactly start + size bytes.
      if (!o.complete()) return answer(op, kNotPermitted);
      // A rejected init packet stays open and held, and init_valid stays false.
      if (current == kCommandObject && reject_init) return answer(op, kInvalidObject);
      o.open = false;
      o.execute();
      if (current == kCommandObject) {
        init_valid = true;
      } else {
        last_executed_data = true;
        // With imageLength set, the reboot follows the Execute that brings the executed data to
        // that length or past it.
        if (image_length && data.executed >= *image_length) reboot = true;
      }
      return answer(op, kSuccess);
    }
    case kSelect: {
      if (frame.size() != 2) return answer(op, kInvalidParameter);
      const std::uint8_t type = frame[1];
      if (type != kCommandObject && type != kDataObject) return answer(op, kUnsupportedType);
      current = type;
      const Object& o = object(type);
      // Select answer: the three-byte header followed by max, held size and CRC, 15 bytes in all.
      Bytes out = answer(op, kSuccess);
      put32(out, o.max);
      put32(out, static_cast<std::uint32_t>(o.held.size()));
      put32(out, o.crc());
      return out;
    }
    default:
      return answer(op, kOpNotSupported);
  }
}

std::vector<Event> Bootloader::Impl::write_packet(Span bytes) {
  std::vector<Event> events;
  if (rebooted || dropped) return events;
  last_executed_data = false;
  Object& o = object(current);
  // Without an open object the bytes are counted as ignored, and the packet does not count toward
  // a receipt.
  if (!o.open) {
    ignored_bytes += bytes.size();
    return events;
  }
  // With start 0, size 100 and 90 bytes held, a 20-byte packet stores 10 and adds 10 to
  // ignored_bytes.
  const std::size_t room = o.start + o.size - o.held.size();
  const std::size_t take = std::min(room, bytes.size());
  ignored_bytes += bytes.size() - take;
  const Span taken = bytes.first(take);
  // A live corrupt fault forces a byte-by-byte pass; otherwise the bytes go in directly.
  if (std::none_of(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == "corrupt" && f.remaining != 0; })) {
    o.append(taken);
  } else {
    Bytes stored(taken.begin(), taken.end());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Positions are absolute within the held bytes, so a fault's offset names one image byte
      // regardless of how packets split it.
      const std::uint64_t at = o.held.size() + i;
      if (Fault* f = take_fault({"corrupt"}, [&](const Fault& x) { return x.offset == at && (!x.type || *x.type == current); })) {
        stored[i] ^= static_cast<std::uint8_t>(f->mask);
      }
    }
    o.append(stored);
  }
  const std::uint64_t held = o.held.size();
  if (take > 0 && take_fault({"dropAfterBytes"}, [&](const Fault& x) {
        // Fires on the packet whose stored bytes cross the offset: with offset 100, going from 80
        // to 120 held triggers it. A fault without a type applies only to data, and the bytes are
        // kept before the link drops.
        return held >= x.offset && held - take < x.offset && (x.type ? *x.type == current : current == kDataObject);
      })) {
    dropped = true;
    events.push_back({Event::Kind::DropLink, {}, {}});
    return events;
  }
  // A partly ignored packet still counts toward the receipt interval.
  if (prn_interval != 0 && ++packets >= prn_interval) {
    packets = 0;
    if (std::optional<Bytes> frame = receipt()) events.push_back({Event::Kind::Notify, std::move(*frame), {}});
  }
  return events;
}

Bootloader::Bootloader(const json& config) : impl_(std::make_unique<Impl>(config)) {}
Bootloader::~Bootloader() = default;
Bootloader::Bootloader(Bootloader&&) noexcept = default;
Bootloader& Bootloader::operator=(Bootloader&&) noexcept = default;

std::vector<Event> Bootloader::write_control(std::span<const std::uint8_t> frame) { return impl_->write_control(frame); }
std::vector<Event> Bootloader::write_packet(std::span<const std::uint8_t> bytes) { return impl_->write_packet(bytes); }

// A new link must set its receipt interval again, and a rebooted bootloader stays down.
void Bootloader::link_opened() {
  if (impl_->rebooted) return;
  impl_->dropped = false;
  impl_->prn_interval = 0;
  impl_->packets = 0;
}

std::vector<Event> Bootloader::link_closed() {
  std::vector<Event> events;
  Impl& s = *impl_;
  s.packets = 0;
  if (s.rebooted) return events;
  s.dropped = true;
  // Without an image length the bootloader takes a client that leaves after executing a data
  // object as done.
  if (s.last_executed_data && !s.image_length) s.reboot_into(events, false);
  return events;
}

void Bootloader::add_fault(const json& fault) { impl_->faults.push_back(fault_of(fault)); }
void Bootloader::clear_faults() { impl_->faults.clear(); }

json Bootloader::state() const {
  const Impl& s = *impl_;
  auto object_json = [](const Impl::Object& o) {
    // The offset reported is the held size, the same value a Select answer gives.
    json j{{"maxSize", o.max}, {"offset", o.held.size()}, {"crc", o.crc()}, {"executed", o.executed}, {"open", o.open}};
    if (o.open) {
      j["objectStart"] = o.start;
      j["objectSize"] = o.size;
    }
    return j;
  };
  json faults = json::array();
  for (const Fault& f : s.faults) {
    // Spent faults are left out of the list.
    if (f.remaining != 0) faults.push_back(f.to_json());
  }
  return {{"command", object_json(s.command)},
          {"data", object_json(s.data)},
          {"current", s.current},
          {"initValid", s.init_valid},
          {"prnInterval", s.prn_interval},
          {"imageLength", s.image_length ? json(*s.image_length) : json(nullptr)},
          {"firmware", s.firmware},
          {"linked", !s.dropped},
          {"rebooted", s.rebooted},
          {"ignoredBytes", s.ignored_bytes},
          {"requests", s.requests},
          {"faults", faults}};
}

const Bytes& Bootloader::init_packet() const { return impl_->command.held; }
const Bytes& Bootloader::image() const { return impl_->data.held; }
bool Bootloader::rebooted() const { return impl_->rebooted; }

// ---- The peripheral model -----------------------------------------------------------------------

namespace {

// The link between the client and the bootloader, when the scenario gives one (`link`): every
// write takes its length over `bytesPerSecond` of air time, in order, and every answer reaches the
// client `rttMs` after the write that caused it arrived. Without it, writes act and answer at once.
struct LinkShape {
  double bytes_per_second = 0;
  std::int64_t rtt_ms = 0;
};

std::optional<LinkShape> link_shape_of(const json& cfg) {
  // A missing or null link means writes act at once; a present one must give a positive
  // bytesPerSecond, and rttMs defaults to 0.
  if (!cfg.is_object() || !cfg.contains("link") || cfg.at("link").is_null()) return std::nullopt;
  const json& l = cfg.at("link");
  if (!l.is_object()) throw std::invalid_argument("link: must be an object");
  LinkShape shape;
  const json bps = l.value("bytesPerSecond", json(nullptr));
  if (!bps.is_number() || bps.get<double>() <= 0) throw std::invalid_argument("link.bytesPerSecond: must be a positive number");
  shape.bytes_per_second = bps.get<double>();
  const json rtt = l.value("rttMs", json(0));
  if (!rtt.is_number_integer() || rtt.get<std::int64_t>() < 0) throw std::invalid_argument("link.rttMs: must be a non-negative integer");
  shape.rtt_ms = rtt.get<std::int64_t>();
  return shape;
}

class BootloaderModel final : public PeripheralModel {
 public:
  explicit BootloaderModel(const json& cfg) : boot_(cfg), shape_(link_shape_of(cfg)) {}

  void attach(ModelHost& host) override {
    host_ = &host;
    // Logs the configured state, then starts advertising.
    host_->log({{"event", "bootloader"}, {"state", boot_.state()}});
    host_->set_advertising(true);
  }

  std::optional<std::string> on_write(const std::string& char_uuid, Span value, bool with_response) override {
    // Writes to other characteristics are logged and dropped without reaching the bootloader.
    if (char_uuid != control_point_ && char_uuid != packet_) {
      host_->log({{"dir", "rx"}, {"char", char_uuid}, {"hex", hex(value)}, {"note", "not a DFU characteristic; ignored"}});
      return std::nullopt;
    }
    if (!shape_) {
      act(char_uuid, value, {});
      return std::nullopt;
    }
    // The write arrives once the link has carried it, after every write before it.
    const Clock::time_point now = host_->time_now();
    // Air time is size over rate: at 1000 bytes per second a 20-byte write takes 20 ms.
    const auto air = std::chrono::round<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(value.size()) / shape_->bytes_per_second));
    // An idle link starts carrying at now, and a busy one queues after its last write, so two
    // 20-byte writes at the same moment arrive 20 ms and 40 ms later.
    link_free_ = std::max(link_free_, now) + air;
    const std::uint64_t seq = ++inbound_seq_;
    inbound_.push_back({seq, link_free_, char_uuid, Bytes(value.begin(), value.end())});
    // Each call handles every queued write up to its seq, so writes are acted on oldest first even
    // if the calls run out of order.
    schedule_at(link_free_, [this, seq] { pump_inbound(seq); });
    return std::nullopt;
  }

  void on_links_changed(std::size_t linked_clients) override {
    // Only the transitions between no link and some link matter to the bootloader.
    if (linked_clients > 0 && links_ == 0) boot_.link_opened();
    if (linked_clients == 0 && links_ > 0) {
      links_ = 0;
      inbound_.clear();  // what was still on its way went with the link (their calls find nothing)
      apply(boot_.link_closed(), host_->time_now());
    }
    links_ = linked_clients;
  }

  json control(const json& request) override {
    const std::string op = request.is_object() ? request.value("op", "") : "";
    if (op == "state") return boot_.state();
    if (op == "addFault") {
      if (!request.contains("fault")) throw std::invalid_argument("addFault: missing \"fault\"");
      boot_.add_fault(request.at("fault"));
      // Counts the faults still live after the addition.
      return {{"faults", boot_.state().at("faults").size()}};
    }
    if (op == "clearFaults") {
      boot_.clear_faults();
      return {{"faults", 0}};
    }
    throw std::invalid_argument("unknown bootloader control request \"" + op + "\"");
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Inbound {
    std::uint64_t seq = 0;
    Clock::time_point arrival;  // when the link delivers it
    std::string char_uuid;
    Bytes value;
  };

  void schedule_at(Clock::time_point due, std::function<void()> fn) { host_->schedule_at(due, std::move(fn)); }

  // Acts on a write that arrived at `arrival` (its answers are due a round trip later).
  void act(const std::string& char_uuid, Span value, Clock::time_point arrival) {
    if (char_uuid == control_point_) {
      host_->log({{"dir", "rx"}, {"char", "controlPoint"}, {"hex", hex(value)}});
      apply(boot_.write_control(value), arrival);
    } else {
      apply(boot_.write_packet(value), arrival);
    }
  }

  // Acts on the writes up to `seq`, oldest first: calls due at the same time may run in another
  // order, and the writes of a dropped link are gone.
  void pump_inbound(std::uint64_t seq) {
    while (!inbound_.empty() && inbound_.front().seq <= seq) {
      Inbound in = std::move(inbound_.front());
      inbound_.pop_front();
      act(in.char_uuid, in.value, in.arrival);
    }
  }

  // The answers go out a round trip after the write arrived on the link: counted from its
  // arrival deadline, not from when the simulator's thread got round to it, so a late wake-up
  // does not delay the answer twice.
  void apply(std::vector<Event> events, Clock::time_point arrival) {
    if (!shape_) {
      for (Event& e : events) emit(std::move(e));
      return;
    }
    // An answer is due rttMs after its write's arrival, but never before the previous answer, so
    // answers leave in the order their writes arrived.
    const Clock::time_point due = std::max(arrival + std::chrono::milliseconds(shape_->rtt_ms), last_out_);
    last_out_ = due;
    for (Event& e : events) {
      outbound_.push_back(std::move(e));
      // One call per event; each pops the oldest event, so the order holds however calls due at
      // the same time run.
      schedule_at(due, [this] { pump_outbound(); });
    }
  }

  void pump_outbound() {
    // Calls left over once the queue is empty do nothing.
    if (outbound_.empty()) return;
    Event e = std::move(outbound_.front());
    outbound_.pop_front();
    emit(std::move(e));
  }

  void emit(Event e) {
    switch (e.kind) {
      case Event::Kind::Notify:
        host_->log({{"dir", "tx"}, {"hex", hex(e.frame)}});
        host_->notify(control_point_, std::move(e.frame));
        break;
      case Event::Kind::DropLink:
        host_->log({{"event", "dropLink"}});
        host_->drop_links();
        break;
      case Event::Kind::Reboot: {
        host_->log({{"event", "reboot"}, {"firmware", e.firmware}, {"imageBytes", boot_.image().size()},
                    {"imageCrc", crc32(boot_.image())}});
        host_->set_advertising(false);
        host_->drop_links();
        // A host with a swap host receives the init packet and image to boot from; otherwise the
        // reboot only ends advertising and drops the links.
        if (SwapHost* swap = swap_host_of(*host_)) swap->reboot_to_application({e.firmware, boot_.init_packet(), boot_.image()});
        break;
      }
    }
  }

  Bootloader boot_;
  std::optional<LinkShape> shape_;
  ModelHost* host_ = nullptr;
  std::size_t links_ = 0;
  // Starts at the clock's epoch, so the first max in on_write yields now.
  Clock::time_point link_free_{};
  Clock::time_point last_out_{};
  std::uint64_t inbound_seq_ = 0;
  std::deque<Inbound> inbound_;
  std::deque<Event> outbound_;
  const std::string control_point_{ring::ble::dfu_gatt::kControlPointUuid};
  const std::string packet_{ring::ble::dfu_gatt::kPacketUuid};
};

}  // namespace

std::unique_ptr<PeripheralModel> make_bootloader_model(const json& config) {
  return std::make_unique<BootloaderModel>(config);
}

}  // namespace vradio::dfu_model
