/*
 * Runs a simulated BLE radio for clients on a local stream socket, who speak newline-delimited
 * JSON: a hello first, then either central operations (scan, connect, discover, subscribe, write)
 * or control operations (load a scenario, inject events, add fault rules, read logs, wait for
 * conditions). read_scenario turns a scenario whole into Peripheral values. Each of these may be
 * driven by a registered PeripheralModel, which reaches back through its Host. All work runs on
 * one asio io_context, and timers and posted handlers check a peripheral's shared alive flag or
 * the generation counter, so work left by a replaced scenario does nothing. After events that may
 * change state, check_waiters answers control clients waiting on a condition.
 */
#include "tools/virtual-radio/simulator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-core/src/util/hex.h"
#include "ring-core/src/util/result.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/dfu_model/swap_host.h"
#include "tools/virtual-radio/model_host.h"
#include "tools/virtual-radio/model_registry.h"

namespace vradio {

std::unique_ptr<PeripheralModel> make_responder(const nlohmann::json& model, const nlohmann::json& peripheral);

// The registry is a function-local static, and so is the flag whose initialiser adds the responder
// factory, so that registration runs exactly once, on first use.
ModelRegistry& ModelRegistry::instance() {
  static ModelRegistry registry;
  static const bool builtin = (registry.add("responder", make_responder), true);
  (void)builtin;
  return registry;
}

// Parses without throwing. The callback rejects every object or array that opens at depth
// kMaxJsonDepth or deeper, so it is left out of the result, and `deep` records that this happened.
// too_deep may be null when the caller does not care.
nlohmann::json parse_bounded(std::string_view text, bool* too_deep) {
  bool deep = false;
  nlohmann::json::parser_callback_t keep = [&deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      deep = true;
      return false;
    }
    return true;
  };
  // With allow_exceptions false, malformed text yields a discarded value instead of throwing.
  nlohmann::json out = nlohmann::json::parse(text, keep, false);
  if (too_deep) *too_deep = deep;
  return out;
}

namespace {

using json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using ring::Err;

// read_next drops a client whose buffered bytes without a newline exceed this (1 MiB).
constexpr std::size_t kMaxLine = 1 << 20;
// The most copies of a repeated notification, or advertisements of one injected burst.
constexpr int kMaxBurst = 1000;
// A request the simulator refuses: answered with an error reply naming why (`handle_line`).
struct Failure : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// What reading a scenario gives: the value, or the text of why the scenario cannot be used.
template <class T>
using Read = ring::Result<T, std::string>;

// Request handling answers a refusal through Failure: the value of a read, or its error thrown.
template <class T>
T must(Read<T> read) {
  // For Read<void> there is nothing to return, which is why the value step is under if constexpr.
  if (!read) throw Failure(std::move(read).error());
  if constexpr (!std::is_void_v<T>) return std::move(read).value();
}

std::string lower(std::string s) {
  // Goes through unsigned char because std::tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- JSON access without exceptions: the texts are those of nlohmann-json's own accessors ----

std::string json_error(const char* kind, int code, const std::string& what) {
  // Example: json_error("out_of_range", 403, "key 'id' not found") gives
  // "[json.exception.out_of_range.403] key 'id' not found".
  return "[json.exception." + std::string(kind) + "." + std::to_string(code) + "] " + what;
}

// obj.at(key)
Read<const json*> member(const json& obj, const char* key) {
  if (!obj.is_object()) return Err{json_error("type_error", 304, std::string("cannot use at() with ") + obj.type_name())};
  auto it = obj.find(key);
  if (it == obj.end()) return Err{json_error("out_of_range", 403, "key '" + std::string(key) + "' not found")};
  // The pointer refers into obj, so it is valid only as long as obj is.
  return &*it;
}

// obj.value(key, fallback) for a JSON value
Read<json> member_or(const json& obj, const char* key, json fallback) {
  if (!obj.is_object()) return Err{json_error("type_error", 306, std::string("cannot use value() with ") + obj.type_name())};
  auto it = obj.find(key);
  // Only a missing key gives the fallback; a key present with null gives null.
  return it == obj.end() ? std::move(fallback) : *it;
}

// v.get<std::string>()
Read<std::string> text(const json& v) {
  if (!v.is_string()) return Err{json_error("type_error", 302, std::string("type must be string, but is ") + v.type_name())};
  return v.get<std::string>();
}

// v.get<bool>()
Read<bool> flag(const json& v) {
  if (!v.is_boolean()) return Err{json_error("type_error", 302, std::string("type must be boolean, but is ") + v.type_name())};
  return v.get<bool>();
}

Read<std::string> text_at(const json& obj, const char* key) {
  RING_TRY(v, member(obj, key));
  return text(**v);
}

// ---- values of the scenario and of requests ----

// A whole number of type T (or a flag, for bool) read from outside input: another type, a fraction
// or a value out of T's range is refused with a text naming `what`, never converted.
template <class T>
Read<T> read_whole(const json& v, const std::string& what) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Err{what + " must be true or false"};
    return v.get<bool>();
  } else {
    using L = std::numeric_limits<T>;
    // An unsigned value above T's maximum falls through to the range error below.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      const std::int64_t n = v.get<std::int64_t>();
      // A negative n passes the upper test at once. A non-negative one is compared as unsigned, so
      // T = uint64_t needs no signed overflow. For T = uint8_t, -1 fails the lower test and 300
      // the upper one.
      if (n >= static_cast<std::int64_t>(L::min()) &&
          (n < 0 || static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(L::max()))) {
        return static_cast<T>(n);
      }
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // The bound is max + 1, exclusive: for uint8_t, 255.0 passes and 256.0 fails, and 255.5
      // fails the trunc test. For int64_t the double of max already rounds to 2^63, so 2^63 itself
      // is excluded.
      if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(L::min()) &&
          d < static_cast<double>(L::max()) + 1.0) {
        return static_cast<T>(d);
      }
    } else {
      // Strings, null, arrays, objects and booleans all land here.
      return Err{what + " must be a number"};
    }
    return Err{what + " is not a whole number in range"};
  }
}

// The value of `key` (whole numbers and flags as read_whole, texts as text), or `fallback` when
// the key is absent or null.
template <class T>
Read<T> read_or(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  // Null counts as absent, so a scenario may write "battery": null to get the default. On a
  // non-object j, nlohmann's find returns end(), which also gives the fallback.
  if (it == j.end() || it->is_null()) return fallback;
  if constexpr (std::is_arithmetic_v<T>) {
    // bool is arithmetic too, so flags go through read_whole<bool>; only other types are read as
    // text.
    return read_whole<T>(*it, key);
  } else {
    return text(*it);
  }
}

// Bytes as hexadecimal text, digits in either case; spaces, colons and dashes may stand between
// them.
Read<Bytes> read_hex(const std::string& text, const char* what) {
  auto bytes = ring::parse_hex(text, ring::HexSeparators::Allowed);
  if (!bytes) return Err{std::string(what) + " is not hexadecimal"};
  return std::move(bytes).value();
}

// A UUID text in its 36-character lower-case form; 16-bit and 32-bit forms are widened.
Read<std::string> read_uuid(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Dashes are removed wherever they stand, so any grouping is accepted. A 4-digit form such as
  // "180D" becomes "0000180d-0000-1000-8000-00805f9b34fb", and an 8-digit form gets the same tail.
  if (digits.size() == 4) digits = "0000" + digits + "00001000800000805f9b34fb";
  if (digits.size() == 8) digits += "00001000800000805f9b34fb";
  if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(c); })) {
    return Err{"invalid UUID: " + text};
  }
  // Regroups the 32 digits 8-4-4-4-12, the one form in which peripheral ids, service filters and
  // characteristic uuids are compared throughout.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

Read<std::string> read_uuid_of(const json& v) {
  RING_TRY(t, text(v));
  return read_uuid(*t);
}

// Request handling: the same reads, a refusal thrown as Failure.
template <class T>
T whole(const json& v, const std::string& what) {
  return must(read_whole<T>(v, what));
}
template <class T>
T get_or(const json& j, const char* key, T fallback) {
  return must(read_or<T>(j, key, std::move(fallback)));
}
std::string norm_uuid(const std::string& text) { return must(read_uuid(text)); }

// A company id of manufacturer data, a decimal text (read as std::stoul does).
Read<std::uint16_t> company_of(const std::string& key) {
  try {
    // std::stoul skips leading whitespace and stops at the first non-digit, so "65 x" reads as 65.
    // Its invalid_argument or out_of_range message becomes the error text.
    return static_cast<std::uint16_t>(std::stoul(key));
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

// `{"<company id>": "<hex>"}`
Read<std::map<std::uint16_t, Bytes>> read_manufacturer_data(const json& m) {
  std::map<std::uint16_t, Bytes> out;
  for (const auto& [company, value] : m.items()) {
    RING_TRY(id, company_of(company));
    RING_TRY(hex, text(value));
    RING_TRY(bytes, read_hex(*hex, "manufacturer data"));
    // Two keys naming the same company, such as "65" and "065", leave only the later one.
    out[*id] = std::move(*bytes);
  }
  return out;
}

// Six MAC bytes in the stored order (last byte first).
Read<Bytes> mac_stored(const std::string& text) {
  // Colons and dashes are removed anywhere; exactly 12 hex digits must remain.
  std::string digits;
  for (char c : text) {
    if (c != ':' && c != '-') digits.push_back(c);
  }
  if (digits.size() != 12) return Err{"invalid MAC: " + text};
  auto bytes = ring::parse_hex(digits);
  if (!bytes) return Err{std::string("MAC is not hexadecimal")};
  Bytes b = std::move(bytes).value();
  // "AA:BB:CC:DD:EE:FF" becomes bytes FF EE DD CC BB AA.
  std::reverse(b.begin(), b.end());
  return b;
}

Read<Bytes> mac_stored_of(const json& v) {
  RING_TRY(t, text(v));
  return mac_stored(*t);
}

// obj.at(key) read as a UUID, a MAC, a whole number.
Read<std::string> uuid_at(const json& obj, const char* key) {
  RING_TRY(v, member(obj, key));
  return read_uuid_of(**v);
}
Read<Bytes> mac_at(const json& obj, const char* key) {
  RING_TRY(v, member(obj, key));
  return mac_stored_of(**v);
}
template <class T>
Read<T> whole_at(const json& obj, const char* key) {
  RING_TRY(v, member(obj, key));
  return read_whole<T>(**v, key);
}

// GATT property bits: a number, or a list of names.
Read<std::uint8_t> props_of(const json& p) {
  // A non-negative integer is taken as the bit mask itself. Otherwise each listed name ORs in its
  // bit, so ["read", "notify"] gives 0x12, and repeated names change nothing.
  if (p.is_number_unsigned()) return static_cast<std::uint8_t>(p.get<unsigned>());
  static const std::map<std::string, std::uint8_t> kBits = {
      {"broadcast", 0x01}, {"read", 0x02},     {"writeWithoutResponse", 0x04}, {"write", 0x08},
      {"notify", 0x10},    {"indicate", 0x20}, {"signedWrite", 0x40},          {"extended", 0x80}};
  std::uint8_t out = 0;
  if (!p.is_array()) return Err{std::string("characteristic properties must be a number or a list of names")};
  for (const auto& n : p) {
    RING_TRY(name, text(n));
    auto it = kBits.find(*name);
    if (it == kBits.end()) return Err{"unknown characteristic property " + n.dump()};
    out |= it->second;
  }
  return out;
}

struct Client {
  int id = 0;
  explicit Client(Socket s) : socket(std::move(s)) {}
  Socket socket;
  // Lines waiting to be written; only the front one is in flight, and write_next pops it once
  // written.
  std::deque<std::string> outbox;
  // True while an async_write is outstanding, so send queues instead of starting a second,
  // overlapping write.
  bool writing = false;
  // Set once by remove_client; asynchronous handlers check it before touching the client.
  bool closed = false;
  std::string role;  // "central" or "control" after the hello
  std::map<std::uint32_t, std::vector<std::string>> scanning;  // adapter -> service filter
  // Peripheral ids already reported to this central, so the first advertisement is "discovered"
  // and later ones "updated". load clears it.
  std::set<std::string> seen;
  // Every central request without its id, plus every notification passed to deliver. The log
  // control request and wait conditions read it.
  json log = json::array();
  // connect adds an entry and keeps at most 64, so that cancel can undo a connect by its request
  // id.
  std::map<std::uint64_t, std::string> connects;  // connect request ids (recent) -> peripheral
};

struct Link {
  std::uint32_t adapter = 0;
  // Normalised characteristic uuids this client subscribed to on this link; notify sends only to
  // these.
  std::set<std::string> subscriptions;
};

struct Fault {
  json rule;  // as added, read again when the rule fires
  std::string op;
  std::optional<std::string> peripheral;
  std::optional<int> client;
  std::string action;
  // Matches let pass before the rule fires: with skip 2 it fires on the third match.
  int skip = 0;
  int times = 1;  // 0: every time
  // seen counts every match, skipped ones included; fired counts only the matches that fired,
  // which times limits.
  int seen = 0;
  int fired = 0;
};

// A request whose reply a fault holds back (never, delay, dropAfter). It stays in Impl::pending
// until its timer answers it, cancel forgets it, drop_links fails it or its client goes.
struct Pending {
  int client = 0;
  std::uint64_t id = 0;
  std::string op;
  std::string peripheral;
  std::shared_ptr<asio::steady_timer> timer;
  // Set for dropAfter, whose reply was computed before the links dropped and must still arrive.
  bool survives_drop = false;
};

// A control client's wait: check_waiters answers it ok once `until` holds, or its timer answers
// TimedOut. Through the weak pointer, a waiter of a client that has gone is discarded.
struct Waiter {
  std::weak_ptr<Client> client;
  std::uint64_t id = 0;
  json until;
  std::shared_ptr<asio::steady_timer> timer;
};

struct Peripheral;

// What a model reaches of the simulator; the bodies follow the simulator below. The swap side
// lets a ring hand over to its bootloaders and a bootloader hand back to its ring.
class Host final : public ModelHost, public dfu_model::SwapHost {
 public:
  Host(Simulator::Impl* sim, Peripheral& p);
  void notify(const std::string& char_uuid, Bytes value) override;
  void drop_links() override;
  void set_advertisement(std::optional<std::string> name, std::uint16_t company_id, Bytes data) override;
  void set_advertising(bool on) override;
  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void schedule_at(Clock::time_point due, std::function<void()> fn) override;
  void log(nlohmann::json entry) override;
  void enter_bootloader(const dfu_model::JumpRequest& request) override;
  void reboot_to_application(const dfu_model::RebootRequest& request) override;

 private:
  Simulator::Impl* sim_;
  Peripheral& p_;
  // Shared with the peripheral. After retire clears it, notify, drop_links, scheduled callbacks
  // and both DFU hand-overs from the model do nothing.
  std::shared_ptr<bool> alive_;
};

struct Peripheral {
  // The entry the model was built from, as model_config produced it.
  json config;
  std::string id;
  std::uint32_t adapter = 0;
  std::optional<std::string> name;
  int rssi = -60;
  // Company id to payload; properties_of reports the ids as decimal keys.
  std::map<std::uint16_t, Bytes> mfg;
  std::map<std::string, Bytes> service_data;
  std::vector<std::string> services;
  json gatt = json::array();  // [{uuid, service, properties, descriptors}]
  bool advertising = true;
  // A ring that is in its bootloader: not there at all (no advertising, no connects).
  bool absent = false;
  // A bootloader: the id of the ring it belongs to.
  std::string ring_id;
  bool advertise_while_linked = true;
  int interval_ms = 200;
  // Client id to link; a client has at most one link per peripheral.
  std::map<int, Link> links;
  json log = json::array();
  std::unique_ptr<Host> host;
  std::unique_ptr<PeripheralModel> model;
  // Copied into timers and the Host; retire sets it false, so their callbacks return without
  // touching the peripheral.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<asio::steady_timer> adv_timer;
  // Link-rate limit of notifications: at most `rate_packets` per `rate_interval_ms`.
  int rate_packets = 0;
  int rate_interval_ms = 0;
  // The start and packet count of the current rate window; pump_rate starts a new window once
  // rate_interval_ms has passed.
  Clock::time_point window_start{};
  int window_sent = 0;
  std::deque<std::pair<int, std::string>> rate_queue;  // client, line
  std::shared_ptr<asio::steady_timer> rate_timer;

  bool has_char(const std::string& uuid) const {
    // Compares with the normalised uuids that read_gatt stored, so the caller passes a normalised
    // uuid.
    return std::any_of(gatt.begin(), gatt.end(), [&](const json& c) { return c["uuid"] == uuid; });
  }
};

// ---- reading a scenario ----
//
// A scenario is read whole into values before anything of the running one changes; a scenario it
// cannot use gives the text of why.

// The ring's GATT table (ring-ble/src/ring_uuids.h), for a ring whose scenario entry gives none.
json ring_gatt_table() {
  return json::array({{{"service", std::string(ring::ble::ring_gatt::kServiceUuid)},
                       {"characteristics",
                        json::array({{{"uuid", std::string(ring::ble::ring_gatt::kTxUuid)},
                                      {"properties", json::array({"writeWithoutResponse"})}},
                                     {{"uuid", std::string(ring::ble::ring_gatt::kRxUuid)},
                                      {"properties", json::array({"notify"})}}})}}});
}

// The DFU service with the buttonless characteristic, which the scripted ring holds too.
json buttonless_service() {
  return {{"service", std::string(ring::ble::dfu_gatt::kServiceUuid)},
          {"characteristics",
           json::array({{{"uuid", std::string(ring::ble::dfu_gatt::kButtonlessUuid)},
                         {"properties", json::array({"write", "notify"})}}})}};
}

// The bootloader's GATT table (ring-ble/src/dfu_uuids.h).
json bootloader_gatt() {
  return json::array({{{"service", std::string(ring::ble::dfu_gatt::kServiceUuid)},
                       {"characteristics",
                        json::array({{{"uuid", std::string(ring::ble::dfu_gatt::kControlPointUuid)},
                                      {"properties", json::array({"write", "notify"})}},
                                     {{"uuid", std::string(ring::ble::dfu_gatt::kPacketUuid)},
                                      {"properties", json::array({"writeWithoutResponse"})}}})}}});
}

// A ring's manufacturer data: the MAC (stored order), then the battery when given; the company id
// carries the status byte.
Read<std::pair<std::uint16_t, Bytes>> ring_manufacturer_data(const json& in) {
  // The status goes into the low byte of the company id: the default 0x10 gives 0xFF10, and 0x123
  // keeps only 0x23. The data is the six MAC bytes, then the battery byte if one is given.
  RING_TRY(status, read_or<int>(in, "status", 0x10));
  RING_TRY(data, mac_at(in, "mac"));
  if (in.contains("battery") && !in["battery"].is_null()) {
    RING_TRY(battery, read_whole<std::uint8_t>(in["battery"], "battery"));
    data->push_back(*battery);
  }
  return std::make_pair(static_cast<std::uint16_t>(0xFF00 | (*status & 0xFF)), std::move(*data));
}

// A charger's manufacturer data (company id 0xFF31): its MAC and battery, the flag byte (charging
// state, ring seated, ring MAC known, ring battery known), the ring's battery and MAC.
Read<Bytes> charger_manufacturer_data(const json& in) {
  RING_TRY(data, mac_at(in, "mac"));
  RING_TRY(battery, read_or<std::uint8_t>(in, "battery", 255));
  RING_TRY(charging, read_or<int>(in, "charging", 0));
  RING_TRY(seated, read_or<bool>(in, "ringSeated", false));
  const bool has_ring = in.contains("ringMac") && !in["ringMac"].is_null();
  const bool has_ring_battery = in.contains("ringBattery") && !in["ringBattery"].is_null();
  data->push_back(*battery);
  // The flag byte: bits 0-1 hold the charging state, masked so that 5 becomes 1; bit 2 is ring
  // seated; bit 3 is ring MAC given; bit 4 is ring battery given. For example, charging 2, seated,
  // with a ring MAC gives 2|4|8 = 0x0E.
  data->push_back(static_cast<std::uint8_t>((*charging & 3) | (*seated ? 4 : 0) | (has_ring ? 8 : 0) |
                                            (has_ring_battery ? 16 : 0)));
  // Without ringBattery this byte is 255, the same default as the charger's own battery.
  std::uint8_t ring_battery = 255;
  if (has_ring_battery) {
    RING_TRY(b, read_whole<std::uint8_t>(in["ringBattery"], "ringBattery"));
    ring_battery = *b;
  }
  data->push_back(ring_battery);
  data->push_back(0);
  Bytes ring_mac(6, 0);
  if (has_ring) {
    RING_TRY(m, mac_stored_of(in["ringMac"]));
    ring_mac = std::move(*m);
  }
  // In all 6 + 1 + 1 + 1 + 1 + 6 = 16 bytes; a ring MAC that is not given is written as six zero
  // bytes.
  data->insert(data->end(), ring_mac.begin(), ring_mac.end());
  return std::move(*data);
}

// What the peripheral advertises: the manufacturer data its kind builds (or the scenario's own),
// its services and service data.
Read<void> read_advertisement(const json& in, const std::string& kind, Peripheral& p) {
  if (kind == "ring") {
    RING_TRY(mfg, ring_manufacturer_data(in));
    p.mfg[mfg->first] = std::move(mfg->second);
    p.services = {std::string(ring::ble::ring_gatt::kServiceUuid)};
  } else if (kind == "charger") {
    RING_TRY(mfg, charger_manufacturer_data(in));
    p.mfg[0xFF31] = std::move(*mfg);
  } else if (kind != "custom") {
    return Err{"unknown peripheral kind " + kind};
  }
  // An explicit manufacturerData replaces the whole map, including what the kind built above.
  if (auto m = in.find("manufacturerData"); m != in.end()) {
    RING_TRY(mfg, read_manufacturer_data(*m));
    p.mfg = std::move(*mfg);
  }
  if (auto s = in.find("services"); s != in.end()) {
    // A given services list replaces the ring's default service, so a ring keeps it only if it is
    // listed.
    p.services.clear();
    for (const auto& u : *s) {
      RING_TRY(uuid, read_uuid_of(u));
      p.services.push_back(std::move(*uuid));
    }
  }
  if (auto s = in.find("serviceData"); s != in.end()) {
    // The keys are service uuids in any accepted form; they are stored normalised.
    for (const auto& [u, value] : s->items()) {
      RING_TRY(uuid, read_uuid(u));
      RING_TRY(hex, text(value));
      RING_TRY(bytes, read_hex(*hex, "service data"));
      p.service_data[*uuid] = std::move(*bytes);
    }
  }
  return ring::ok_v;
}

// The GATT table of a peripheral whose scenario entry gives none: a ring's (with the buttonless
// DFU service for the scripted ring, unless its scenario turns that off) or a bootloader's; none
// for others (null).
Read<json> default_gatt(const std::string& kind, const json* model, const std::string& model_kind) {
  // A ring without the ring model gets the plain ring table. The ring model also adds the
  // buttonless DFU service unless model.dfu.buttonless is false. A dfu value that is not an object
  // leaves buttonless on.
  if (kind == "ring" || model_kind == "ring") {
    json gatt = ring_gatt_table();
    if (model_kind != "ring") return gatt;
    RING_TRY(dfu, member_or(*model, "dfu", json::object()));
    bool buttonless = true;
    if (dfu->is_object()) {
      RING_TRY(on, flag(dfu->value("buttonless", json(true))));
      buttonless = *on;
    }
    if (buttonless) gatt.push_back(buttonless_service());
    return gatt;
  }
  if (model_kind == "bootloader") return bootloader_gatt();
  // read_gatt iterates nothing for null, so such a peripheral has no characteristics.
  return json();
}

// The characteristics of a GATT table in the scenario's form, into the wire's flat list.
Read<void> read_gatt(const json& gatt, Peripheral& p) {
  // Flattens every service into one entry per characteristic, each carrying its service uuid and
  // its properties as a bit mask. discover returns this flat list unchanged.
  for (const auto& service : gatt) {
    RING_TRY(su, uuid_at(service, "service"));
    for (const auto& c : service.value("characteristics", json::array())) {
      RING_TRY(descriptors, member_or(c, "descriptors", json::array()));
      json d = json::array();
      for (const auto& du : *descriptors) {
        RING_TRY(uuid, read_uuid_of(du));
        d.push_back(std::move(*uuid));
      }
      RING_TRY(cu, uuid_at(c, "uuid"));
      RING_TRY(properties, member(c, "properties"));
      RING_TRY(bits, props_of(**properties));
      p.gatt.push_back({{"uuid", *cu}, {"service", *su}, {"properties", *bits}, {"descriptors", d}});
    }
  }
  return ring::ok_v;
}

// Advertising switches and interval, and the link-rate limit of notifications.
Read<void> read_radio_settings(const json& in, Peripheral& p) {
  RING_TRY(advertising, read_or<bool>(in, "advertising", true));
  RING_TRY(while_linked, read_or<bool>(in, "advertiseWhileLinked", true));
  RING_TRY(interval, read_or<int>(in, "intervalMs", 200));
  p.advertising = *advertising;
  p.advertise_while_linked = *while_linked;
  // The interval is at least 5 ms, so 0 or -3 become 5. The rate interval below is at least 1 ms.
  p.interval_ms = std::max(5, *interval);
  // packets of 0 or less leaves notifications unlimited, because deliver checks rate_packets <= 0.
  if (auto r = in.find("rate"); r != in.end() && !r->is_null()) {
    RING_TRY(count, whole_at<int>(*r, "packets"));
    RING_TRY(ms, whole_at<int>(*r, "intervalMs"));
    p.rate_packets = *count;
    p.rate_interval_ms = std::max(1, *ms);
  }
  return ring::ok_v;
}

// What a model sees of its peripheral: the scenario entry, with its id normalised and its GATT
// table in the wire form.
json model_config(const json& in, const Peripheral& p) {
  json config = in;
  config["id"] = p.id;
  json wire_gatt = json::array();
  // Regroups the flat list by service. std::map orders the services by uuid, not by their order in
  // the scenario.
  std::map<std::string, json> by_service;
  for (const auto& c : p.gatt) {
    by_service[c["service"]].push_back({{"uuid", c["uuid"]}, {"properties", c["properties"]}, {"descriptors", c["descriptors"]}});
  }
  for (auto& [s, cs] : by_service) wire_gatt.push_back({{"service", s}, {"characteristics", cs}});
  config["gatt"] = wire_gatt;
  return config;
}

// The model a scenario entry names, built by its registered factory (which throws for a
// configuration it cannot use: the model seam, model_registry.h).
Read<std::unique_ptr<PeripheralModel>> make_model(const json& m, const json& config) {
  RING_TRY(kind, text_at(m, "kind"));
  const ModelFactory* factory = ModelRegistry::instance().find(*kind);
  if (!factory) return Err{"unknown model kind " + *kind};
  // The factory's exception becomes the error text, so a configuration the model refuses refuses
  // the whole scenario instead of escaping.
  try {
    return (*factory)(m, config);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

Read<std::unique_ptr<Peripheral>> read_peripheral(const json& in) {
  if (!in.is_object()) return Err{std::string("a peripheral must be an object")};
  auto p = std::make_unique<Peripheral>();
  RING_TRY(id, text_at(in, "id"));
  // The id must be a UUID; its normalised form becomes the key in peripherals.
  RING_TRY(uuid, read_uuid(*id));
  p->id = std::move(*uuid);
  RING_TRY(adapter, read_or<std::uint32_t>(in, "adapter", 0));
  p->adapter = *adapter;
  RING_TRY(kind, read_or<std::string>(in, "kind", "custom"));
  if (in.contains("name") && !in["name"].is_null()) {
    RING_TRY(name, text(in["name"]));
    p->name = std::move(*name);
  }
  RING_TRY(rssi, read_or<int>(in, "rssi", -60));
  p->rssi = *rssi;
  RING_CHECK(read_advertisement(in, *kind, *p));

  const json* model = in.contains("model") && in["model"].is_object() ? &in["model"] : nullptr;
  RING_TRY(model_kind, model ? read_or<std::string>(*model, "kind", "") : Read<std::string>(std::string()));
  // Only a missing or null gatt takes the default; an explicit empty list gives no
  // characteristics.
  json gatt = in.contains("gatt") ? in["gatt"] : json();
  if (gatt.is_null()) {
    RING_TRY(table, default_gatt(*kind, model, *model_kind));
    gatt = std::move(*table);
  }
  // The ring model advertises the ring service even on a custom kind, unless services are given.
  if (*model_kind == "ring" && !in.contains("services")) p->services = {std::string(ring::ble::ring_gatt::kServiceUuid)};
  RING_CHECK(read_gatt(gatt, *p));
  RING_CHECK(read_radio_settings(in, *p));

  // Built after the GATT is read, so the model sees the table that discover returns.
  p->config = model_config(in, *p);
  if (auto m = in.find("model"); m != in.end() && !m->is_null()) {
    RING_TRY(made, make_model(*m, p->config));
    p->model = std::move(*made);
  }
  return p;
}

Read<Fault> read_fault(const json& in) {
  Fault f;
  f.rule = in;
  RING_TRY(op, text_at(in, "op"));
  f.op = std::move(*op);
  if (in.contains("peripheral")) {
    RING_TRY(peripheral, read_uuid_of(in["peripheral"]));
    f.peripheral = std::move(*peripheral);
  }
  if (in.contains("client")) {
    RING_TRY(client, read_whole<int>(in["client"], "client"));
    f.client = *client;
  }
  RING_TRY(action, text_at(in, "action"));
  f.action = std::move(*action);
  static const std::set<std::string> kActions = {"delay", "never", "fail", "drop", "dropAfter",
                                                 "corrupt", "truncate", "repeat", "lateEvent"};
  // The action name is checked when the rule is added; its own fields are checked below.
  if (!kActions.count(f.action)) return Err{"unknown fault action " + f.action};
  RING_TRY(skip, read_or<int>(in, "skip", 0));
  RING_TRY(times, read_or<int>(in, "times", 1));
  f.skip = *skip;
  f.times = *times;
  // The action's own fields are read when the rule fires, possibly from a timer: a malformed
  // one is refused here, where the rule is added.
  for (const char* key : {"ms", "mask", "count"}) {
    RING_CHECK(read_or<int>(in, key, 0));
  }
  for (const char* key : {"index", "length"}) {
    RING_CHECK(read_or<std::size_t>(in, key, 0));
  }
  if (auto e = in.find("error"); e != in.end()) {
    if (!e->is_object()) return Err{std::string("a fault's error must be an object")};
    for (const char* key : {"kind", "text"}) {
      RING_CHECK(read_or<std::string>(*e, key, ""));
    }
  }
  return f;
}

// A whole scenario: adapters, peripherals, fault rules.
struct Scenario {
  std::vector<std::string> adapter_states;
  std::map<std::string, std::unique_ptr<Peripheral>> peripherals;
  std::vector<Fault> faults;
};

Read<Scenario> read_scenario(const json& scenario) {
  if (!scenario.is_null() && !scenario.is_object()) return Err{std::string("a scenario must be an object")};
  // A null scenario counts as an empty object: one adapter in state on, no peripherals, no faults.
  const json s = scenario.is_null() ? json::object() : scenario;
  Scenario out;
  for (const auto& a : s.value("adapters", json::array({json::object()}))) {
    RING_TRY(state, read_or<std::string>(a, "state", "on"));
    if (*state != "on" && *state != "off" && *state != "unknown") return Err{"unknown adapter state " + *state};
    out.adapter_states.push_back(std::move(*state));
  }
  for (const auto& entry : s.value("peripherals", json::array())) {
    RING_TRY(p, read_peripheral(entry));
    // A peripheral's adapter is an index into the adapters list just read, so e.g. adapter 1 needs
    // two adapter entries.
    if ((*p)->adapter >= out.adapter_states.size()) return Err{"peripheral " + (*p)->id + " names no adapter"};
    const std::string id = (*p)->id;
    // A repeated id replaces the earlier entry, so the last one wins.
    out.peripherals[id] = std::move(*p);
  }
  for (const auto& f : s.value("faults", json::array())) {
    RING_TRY(rule, read_fault(f));
    out.faults.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace

// Shared ownership through enable_shared_from_this: every asynchronous handler holds a shared_ptr
// to the Impl, keeping it alive until the handler has run.
struct Simulator::Impl : std::enable_shared_from_this<Simulator::Impl> {
  asio::io_context& io;
  std::string path;
  json initial;
  int wire_version;
  // Present only while listening on `path`; start leaves it empty when the path is empty.
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  int next_client = 1;
  // Keyed by the client id that serve assigns, counting up from next_client.
  std::map<int, std::shared_ptr<Client>> clients;
  std::vector<std::string> adapter_states;
  std::map<std::string, std::unique_ptr<Peripheral>> peripherals;
  // Rings whose bootloader took over their own identifier, kept aside until it reboots.
  std::map<std::string, std::unique_ptr<Peripheral>> set_aside;
  std::vector<Fault> faults;
  // Requests held back by fault rules, in the order they were held.
  std::vector<Pending> pending;
  std::vector<Waiter> waiters;
  // The counter fresh_id formats into bootloader ids.
  std::uint64_t next_bootloader = 0;
  std::uint64_t generation = 0;  // raised by every scenario load; stale timers do nothing

  Impl(asio::io_context& i, std::string p, json s, int v)
      : io(i), path(std::move(p)), initial(std::move(s)), wire_version(v) {}

  // ---- output ----

  void send(const std::shared_ptr<Client>& c, const json& j) {
    // A closed client's lines are dropped. Otherwise the line is queued, and a write starts only
    // if none is in flight, so lines reach the socket in send order.
    if (c->closed) return;
    c->outbox.push_back(j.dump() + "\n");
    if (!c->writing) write_next(c);
  }

  void send_to(int client, const json& j) {
    auto it = clients.find(client);
    if (it != clients.end()) send(it->second, j);
  }

  void write_next(std::shared_ptr<Client> c) {
    if (c->outbox.empty() || c->closed) {
      c->writing = false;
      return;
    }
    c->writing = true;
    auto self = shared_from_this();
    // The buffer refers to the front string, which stays in the deque until this write completes.
    // A write error removes the client.
    asio::async_write(c->socket, asio::buffer(c->outbox.front()), [self, c](std::error_code ec, std::size_t) {
      if (ec) {
        self->remove_client(c);
        return;
      }
      c->outbox.pop_front();
      self->write_next(c);
    });
  }

  // Reply shapes: {"id", "ok": true} or {"id", "error": {"kind", "text"}}.
  static json ok(std::uint64_t id) { return json{{"id", id}, {"ok", true}}; }
  static json error(std::uint64_t id, const std::string& kind, const std::string& text) {
    return json{{"id", id}, {"error", {{"kind", kind}, {"text", text}}}};
  }

  // ---- scenario ----

  // ---- the ring's bootloader ----

  // The ring went into its bootloader: it stays absent, and each bootloader comes up as a
  // peripheral of its own. Runs from a timer (never inside a model's call).
  void bring_up_bootloaders(const std::string& ring_id, const dfu_model::JumpRequest& request) {
    auto ring = peripherals.find(ring_id);
    if (ring == peripherals.end()) return;
    Peripheral& r = *ring->second;
    r.absent = true;
    r.advertising = false;
    for (const auto& b : request.bootloaders) {
      // Each bootloader becomes a scenario entry on the ring's adapter with its rssi, and
      // read_peripheral reads it like any loaded peripheral. An empty id gets a fresh one.
      json in = {{"id", b.id.empty() ? fresh_id() : b.id},
                 {"adapter", r.adapter},
                 {"rssi", r.rssi},
                 {"services", b.advertise_service ? json::array({std::string(ring::ble::dfu_gatt::kServiceUuid)})
                                                  : json::array()},
                 {"model", b.config.is_object() ? b.config : json::object()}};
      // Set after the config is copied, so the configuration cannot choose another model kind.
      in["model"]["kind"] = "bootloader";
      if (b.name) in["name"] = *b.name;
      auto read = read_peripheral(in);
      if (!read) {
        // A bootloader scenario the model cannot use: the ring's log says why, nothing comes up.
        r.log.push_back({{"op", "bootloaderFailed"}, {"error", read.error()}});
        continue;
      }
      std::unique_ptr<Peripheral> p = std::move(*read);
      // A bootloader may keep the ring's own identifier: the ring then steps aside (once).
      const bool takes_ring_id = p->id == ring_id && !set_aside.count(ring_id);
      // Refused when the ring's id is already taken by an earlier bootloader, or when another id
      // is already in use.
      if ((p->id == ring_id && !takes_ring_id) || (!takes_ring_id && peripherals.count(p->id))) {
        r.log.push_back({{"op", "bootloaderRefused"}, {"id", p->id}});
        continue;
      }
      // The ring moves into set_aside before the bootloader takes its slot. r still refers to the
      // same Peripheral, because moving the unique_ptr does not move the object.
      if (takes_ring_id) set_aside[ring_id] = std::move(peripherals[ring_id]);
      p->ring_id = ring_id;
      const std::string id = p->id;
      Peripheral& added = *(peripherals[id] = std::move(p));
      // The host exists before attach, so the model receives the host it will use.
      added.host = make_host(added);
      added.model->attach(*added.host);
      arm_advertising(added);
      r.log.push_back({{"op", "bootloaderUp"}, {"id", id}});
    }
  }

  // A bootloader finished: it goes, and its ring comes back (once) with the new firmware.
  void finish_bootloader(const std::string& boot_id, const std::string& firmware, std::size_t image_bytes = 0,
                         std::uint32_t image_crc = 0) {
    auto boot = peripherals.find(boot_id);
    if (boot == peripherals.end()) return;
    const std::string ring_id = boot->second->ring_id;
    // Links drop before retire, so clients hear the disconnect and their pending requests fail
    // with NotConnected.
    drop_links(*boot->second, "the bootloader rebooted");
    retire(*boot->second);
    auto gone = std::move(boot->second);
    peripherals.erase(boot);
    // Gives the ring back the id a bootloader took from it.
    if (auto aside = set_aside.find(ring_id); aside != set_aside.end()) {
      peripherals[ring_id] = std::move(aside->second);
      set_aside.erase(aside);
    }
    auto ring = peripherals.find(ring_id);
    // Nothing more happens if the ring has gone (another scenario loaded) or is already back, so
    // the ring returns once even with several bootloaders.
    if (ring == peripherals.end() || !ring->second->absent) return;
    Peripheral& r = *ring->second;
    r.absent = false;
    r.advertising = true;
    r.log.push_back({{"op", "rebooted"}, {"from", boot_id}, {"firmware", firmware}, {"imageBytes", image_bytes},
                     {"imageCrc", image_crc}});
    // The ring's model learns of its return through control, with the firmware that the bootloader
    // reports.
    if (r.model) r.model->control({{"op", "returnFromBootloader"}, {"firmware", firmware}});
    advertise(r);
    // The model must not be destroyed inside its own call: let it go from the event loop.
    asio::post(io, [gone = std::shared_ptr<Peripheral>(std::move(gone))] {});
  }

  std::string fresh_id() {
    for (;;) {
      char text[40];
      // The counter fills the last 12 hex digits: 1 gives a UUID ending in 000000000001. The loop
      // skips any value already used as a peripheral id.
      std::snprintf(text, sizeof text, "b0071000-0000-4000-8000-%012llx",
                    static_cast<unsigned long long>(++next_bootloader));
      if (!peripherals.count(text)) return text;
    }
  }

  // Replaces the whole scenario: links end (their clients are told), then everything is rebuilt.
  // A scenario that cannot be read changes nothing.
  Read<void> load(const json& scenario) {
    RING_TRY(read, read_scenario(scenario));
    // Links drop first, while the old peripherals still exist, so every client hears its
    // disconnects and held requests fail before anything is replaced.
    for (auto& [id, p] : peripherals) drop_links(*p, "the scenario was replaced");
    for (auto& [id, p] : peripherals) retire(*p);
    for (auto& [id, p] : set_aside) retire(*p);
    set_aside.clear();
    // A raised generation makes posted scan advertisements and bootloader reboots from the old
    // scenario do nothing.
    ++generation;
    peripherals = std::move(read->peripherals);
    faults = std::move(read->faults);
    std::vector<std::string>& states = read->adapter_states;
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Centrals hear only of adapters that are new or whose state changed.
      if (i >= adapter_states.size() || adapter_states[i] != states[i]) broadcast_state(i, states[i]);
    }
    adapter_states = std::move(states);
    // With seen cleared, every central gets "discovered" again for the new peripherals.
    for (auto& [cid, c] : clients) c->seen.clear();
    for (auto& [id, p] : peripherals) {
      // A new Host for each peripheral, since the model keeps the host it is given in attach.
      p->host = make_host(*p);
      if (p->model) p->model->attach(*p->host);
      arm_advertising(*p);
    }
    return ring::ok_v;
  }

  // Clears alive and cancels the peripheral's own timers. Its links, model and host are left in
  // place; callbacks that find alive false return.
  void retire(Peripheral& p) {
    *p.alive = false;
    if (p.adv_timer) p.adv_timer->cancel();
    if (p.rate_timer) p.rate_timer->cancel();
  }

  std::unique_ptr<Host> make_host(Peripheral& p);

  // ---- advertising ----

  bool visible(const Peripheral& p) const {
    // For example, a linked peripheral with advertiseWhileLinked false is hidden, and so is any
    // peripheral on an adapter that is off or unknown.
    return p.advertising && !p.absent && (p.links.empty() || p.advertise_while_linked) && p.adapter < adapter_states.size() &&
           adapter_states[p.adapter] == "on";
  }

  void advertise_to(Client& c, Peripheral& p) {
    auto scan = c.scanning.find(p.adapter);
    // Only a central scanning on the peripheral's own adapter hears it.
    if (scan == c.scanning.end() || c.role != "central") return;
    // A non-empty filter needs at least one of its uuids among the advertised services; both sides
    // are normalised.
    if (!scan->second.empty() &&
        std::none_of(scan->second.begin(), scan->second.end(), [&](const std::string& s) {
          return std::find(p.services.begin(), p.services.end(), s) != p.services.end();
        })) {
      return;
    }
    const bool first = c.seen.insert(p.id).second;
    send_to(c.id, {{"event", first ? "discovered" : "updated"}, {"adapter", p.adapter}, {"peripheral", p.id}});
  }

  void advertise(Peripheral& p) {
    if (!visible(p)) return;
    for (auto& [id, c] : clients) advertise_to(*c, p);
  }

  void arm_advertising(Peripheral& p) {
    // A fresh timer on each arming. The raw Peripheral pointer in the handler is used only while
    // `alive` is still true.
    p.adv_timer = std::make_shared<asio::steady_timer>(io);
    tick_advertising(p.adv_timer, &p, p.alive);
  }

  void tick_advertising(std::shared_ptr<asio::steady_timer> timer, Peripheral* p, std::shared_ptr<bool> alive) {
    // One advertisement per interval_ms. The timer re-arms before waiters are checked.
    timer->expires_after(std::chrono::milliseconds(p->interval_ms));
    auto self = shared_from_this();
    timer->async_wait([self, timer, p, alive](std::error_code ec) {
      if (ec || !*alive) return;
      self->advertise(*p);
      self->tick_advertising(timer, p, alive);
      self->check_waiters();
    });
  }

  json properties_of(const Peripheral& p) const {
    json mfg = json::object();
    // Company ids become decimal keys, the form read_manufacturer_data reads.
    for (const auto& [company, data] : p.mfg) mfg[std::to_string(company)] = ring::to_hex(data);
    json sd = json::object();
    for (const auto& [u, data] : p.service_data) sd[u] = ring::to_hex(data);
    json out = {{"rssi", p.rssi}, {"manufacturerData", mfg}, {"serviceData", sd}, {"services", p.services}};
    out["name"] = p.name ? json(*p.name) : json(nullptr);
    return out;
  }

  // ---- links ----

  void broadcast_state(std::size_t adapter, const std::string& state) {
    for (auto& [id, c] : clients) {
      if (c->role == "central") send(c, {{"event", "state"}, {"adapter", adapter}, {"state", state}});
    }
  }

  void set_adapter_state(std::size_t adapter, const std::string& state) {
    if (adapter >= adapter_states.size()) throw Failure("no adapter " + std::to_string(adapter));
    if (state != "on" && state != "off" && state != "unknown") throw Failure("unknown adapter state " + state);
    adapter_states[adapter] = state;
    broadcast_state(adapter, state);
    // Links drop for both off and unknown.
    if (state != "on") {
      for (auto& [id, p] : peripherals) {
        if (p->adapter == adapter) drop_links(*p, "the adapter was turned off");
      }
    }
  }

  void unlink(Peripheral& p, int client) {
    auto it = p.links.find(client);
    if (it == p.links.end()) return;
    const std::uint32_t adapter = it->second.adapter;
    p.links.erase(it);
    // Queued rate-limited notifications for the client go too, so none arrives after its
    // disconnected event.
    std::erase_if(p.rate_queue, [&](const auto& q) { return q.first == client; });
    send_to(client, {{"event", "disconnected"}, {"adapter", adapter}, {"peripheral", p.id}});
    if (p.model) p.model->on_links_changed(p.links.size());
  }

  // The peripheral drops every link: its clients see the disconnect, and every operation still
  // waiting on it fails with NotConnected.
  void drop_links(Peripheral& p, const std::string& why) {
    std::vector<int> linked;
    // The ids are copied first, because each erase would invalidate an iterator over links.
    for (auto& [client, link] : p.links) linked.push_back(client);
    for (int client : linked) {
      auto it = p.links.find(client);
      const std::uint32_t adapter = it->second.adapter;
      p.links.erase(it);
      send_to(client, {{"event", "disconnected"}, {"adapter", adapter}, {"peripheral", p.id}});
    }
    p.rate_queue.clear();
    std::vector<Pending> failed;
    // Requests held by dropAfter (survives_drop) keep waiting. The others are collected, then
    // answered after erase_if has finished.
    std::erase_if(pending, [&](Pending& op) {
      if (op.peripheral != p.id || op.survives_drop) return false;
      failed.push_back(op);
      return true;
    });
    for (auto& op : failed) {
      if (op.timer) op.timer->cancel();
      send_to(op.client, error(op.id, "NotConnected", "peripheral dropped the link (" + why + ")"));
    }
    // The model hears once, with zero, and only if a link existed.
    if (!linked.empty() && p.model) p.model->on_links_changed(0);
  }

  // ---- notifications ----

  void notify(Peripheral& p, const std::string& char_uuid, Bytes value) {
    std::vector<int> targets;
    // Targets are copied because a fault may drop links while the loop runs.
    for (auto& [client, link] : p.links) {
      if (link.subscriptions.count(char_uuid)) targets.push_back(client);
    }
    for (int client : targets) {
      if (!p.links.count(client)) continue;  // a fault of an earlier copy dropped the link
      Bytes v = value;
      int copies = 1;
      // Rules match per target client, so a rule with times 1 affects only the first subscribed
      // client.
      if (Fault* f = match("notification", p.id, client)) {
        if (f->action == "drop" || f->action == "dropAfter") {
          // drop ends the whole notification, so no later target receives it; dropAfter first
          // delivers this client's copy.
          if (f->action == "dropAfter") deliver(p, client, char_uuid, v);
          drop_links(p, "fault rule");
          return;
        }
        if (f->action == "never") continue;
        if (f->action == "corrupt") {
          // The default mask 0xFF inverts bytes. With index 1, 01 02 03 becomes 01 FD 03; an index
          // past the end leaves the value unchanged.
          const int mask = get_or<int>(f->rule, "mask", 0xFF);
          if (f->rule.contains("index")) {
            const std::size_t i = whole<std::size_t>(f->rule["index"], "index");
            if (i < v.size()) v[i] ^= static_cast<std::uint8_t>(mask);
          } else {
            for (auto& b : v) b ^= static_cast<std::uint8_t>(mask);
          }
        } else if (f->action == "truncate") {
          // The default length is half: 5 bytes become 2. A length beyond the size changes
          // nothing.
          v.resize(std::min<std::size_t>(v.size(), get_or<std::size_t>(f->rule, "length", v.size() / 2)));
        } else if (f->action == "repeat") {
          // count is clamped to 2..kMaxBurst, so count 1 still sends two copies.
          copies = std::clamp(get_or<int>(f->rule, "count", 2), 2, kMaxBurst);
        } else if (f->action == "delay") {
          auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(get_or<int>(f->rule, "ms", 0)));
          auto self = shared_from_this();
          Peripheral* pp = &p;
          auto alive = p.alive;
          // The delayed copy goes through deliver when the timer fires, and only if the peripheral
          // is alive and the link still exists; it is logged and rate-limited then.
          timer->async_wait([self, timer, pp, alive, client, char_uuid, v](std::error_code ec) {
            if (ec || !*alive || !pp->links.count(client)) return;
            self->deliver(*pp, client, char_uuid, v);
            self->check_waiters();
          });
          continue;
        } else if (f->action == "fail") {
          // fail drops this copy silently, as never does.
          continue;
        }
      }
      for (int i = 0; i < copies; ++i) deliver(p, client, char_uuid, v);
    }
  }

  void deliver(Peripheral& p, int client, const std::string& char_uuid, const Bytes& v) {
    json line = {{"event", "notification"}, {"peripheral", p.id}, {"char", char_uuid}, {"value", ring::to_hex(v)}};
    auto c = clients.find(client);
    // The client log records the notification here, before any rate-limit queueing.
    if (c != clients.end()) c->second->log.push_back({{"op", "notification"}, {"peripheral", p.id}, {"char", char_uuid}, {"value", ring::to_hex(v)}});
    if (p.rate_packets <= 0) {
      send_to(client, line);
      return;
    }
    // Queued as serialized text; pump_rate parses it back when it is sent.
    p.rate_queue.emplace_back(client, line.dump());
    pump_rate(p);
  }

  void pump_rate(Peripheral& p) {
    const auto now = Clock::now();
    const auto interval = std::chrono::milliseconds(p.rate_interval_ms);
    // Fixed windows: with 3 packets per 100 ms and 5 queued, 3 go now and the timer at
    // window_start + 100 ms sends the other 2.
    if (now - p.window_start >= interval) {
      p.window_start = now;
      p.window_sent = 0;
    }
    while (!p.rate_queue.empty() && p.window_sent < p.rate_packets) {
      auto [client, text] = std::move(p.rate_queue.front());
      p.rate_queue.pop_front();
      ++p.window_sent;
      send_to(client, json::parse(text));
    }
    // A new timer is made only when none is set for the future; a timer still pending keeps the
    // queue moving.
    if (!p.rate_queue.empty() && (!p.rate_timer || p.rate_timer->expiry() <= now)) {
      p.rate_timer = std::make_shared<asio::steady_timer>(io, p.window_start + interval);
      auto self = shared_from_this();
      Peripheral* pp = &p;
      auto alive = p.alive;
      p.rate_timer->async_wait([self, pp, alive](std::error_code ec) {
        if (ec || !*alive) return;
        self->pump_rate(*pp);
        self->check_waiters();
      });
    }
  }

  // ---- faults ----

  Fault* match(const std::string& op, const std::string& peripheral, int client) {
    // The first matching rule in list order wins, even when an earlier rule with fewer skips is
    // passed over.
    for (auto& f : faults) {
      if (f.op != op) continue;
      if (f.peripheral && *f.peripheral != peripheral) continue;
      if (f.client && *f.client != client) continue;
      // times 0 never runs out.
      if (f.times != 0 && f.fired >= f.times) continue;
      // For example, skip 1 with times 1: the first match passes, the second fires, later ones no
      // longer match.
      ++f.seen;
      if (f.seen <= f.skip) continue;
      ++f.fired;
      return &f;
    }
    return nullptr;
  }

  // ---- requests of central clients ----

  Peripheral& find_peripheral(const json& req) {
    auto field = req.find("peripheral");
    // A missing field is given an empty error, so it takes the same path as an invalid id.
    auto id = field == req.end() ? Read<std::string>(Err{std::string()}) : read_uuid_of(*field);
    if (!id) throw Failure("request names no peripheral");
    auto it = peripherals.find(*id);
    // execute answers out_of_range as DeviceNotFound; other callers answer it as Other.
    if (it == peripherals.end()) throw std::out_of_range("no such peripheral: " + *id);
    return *it->second;
  }

  std::uint32_t adapter_of(const json& req) {
    const std::uint32_t a = get_or<std::uint32_t>(req, "adapter", 0);
    if (a >= adapter_states.size()) throw Failure("no adapter " + std::to_string(a));
    return a;
  }

  // Runs one operation and gives its reply (none for a write without response).
  std::optional<json> execute(const std::shared_ptr<Client>& c, const json& req) {
    static const std::set<std::string> kCentralOps = {"adapters",   "state",      "startScan", "stopScan",
                                                      "peripheral", "properties", "connect",   "disconnect",
                                                      "discover",   "subscribe",  "unsubscribe", "write"};
    // handle_line has already checked that op is a string.
    const std::string op = req.at("op").get<std::string>();
    const std::uint64_t id = get_or<std::uint64_t>(req, "id", 0);
    // An unknown operation without an id is dropped unanswered.
    if (!kCentralOps.count(op)) {
      if (!with_reply_of(req)) return std::nullopt;
      return error(id, "NotSupported", "unknown operation " + op);
    }
    try {
      if (op == "adapters" || op == "state" || op == "startScan" || op == "stopScan") return adapter_request(c, req, op, id);
      Peripheral& p = find_peripheral(req);
      if (op == "peripheral") return ok(id);
      if (op == "properties") {
        json r = ok(id);
        r["properties"] = properties_of(p);
        return r;
      }
      if (op == "connect") return connect(c, req, p, id);
      return link_request(c, req, p, op, id);
    } catch (const std::out_of_range& e) {
      return error(id, "DeviceNotFound", e.what());
    } catch (const std::exception& e) {
      if (!with_reply_of(req)) return std::nullopt;
      return error(id, "Other", e.what());
    }
  }

  // adapters, state, startScan, stopScan
  json adapter_request(const std::shared_ptr<Client>& c, const json& req, const std::string& op, std::uint64_t id) {
    if (op == "adapters") {
      json r = ok(id);
      // The adapter count; adapters are numbered 0 to count - 1.
      r["adapters"] = adapter_states.size();
      return r;
    }
    if (op == "state") {
      json r = ok(id);
      r["state"] = adapter_states[adapter_of(req)];
      return r;
    }
    if (op == "stopScan") {
      c->scanning.erase(adapter_of(req));
      return ok(id);
    }
    const std::uint32_t a = adapter_of(req);
    std::vector<std::string> filter;
    // Each startScan replaces the adapter's filter; an empty or missing list matches every
    // peripheral.
    for (const auto& s : req.value("services", json::array())) filter.push_back(norm_uuid(s.get<std::string>()));
    c->scanning[a] = filter;
    // The first advertisements follow the reply at once.
    auto self = shared_from_this();
    // The posted advertisements are skipped if a scenario loaded or the client closed in the
    // meantime.
    auto gen = generation;
    asio::post(io, [self, c, gen] {
      if (gen != self->generation || c->closed) return;
      for (auto& [pid, p] : self->peripherals) {
        if (self->visible(*p)) self->advertise_to(*c, *p);
      }
      self->check_waiters();
    });
    return ok(id);
  }

  json connect(const std::shared_ptr<Client>& c, const json& req, Peripheral& p, std::uint64_t id) {
    const std::uint32_t a = adapter_of(req);
    // The adapter is the one in the request, so a client may link a peripheral through an adapter
    // other than the peripheral's own.
    if (adapter_states[a] != "on") return error(id, "NotConnected", "the adapter is not powered on");
    if (p.absent) return error(id, "NotConnected", "the peripheral is not there (in its bootloader)");
    // Recorded before the link exists, so cancelling this id can undo it. A repeated connect while
    // linked keeps the link and answers ok again.
    c->connects[id] = p.id;
    // std::map orders by request id, so the smallest id is evicted, which is the oldest when ids
    // increase.
    if (c->connects.size() > 64) c->connects.erase(c->connects.begin());
    // Only a new link sends connected and tells the model.
    if (!p.links.count(c->id)) {
      p.links[c->id] = Link{a, {}};
      send(c, {{"event", "connected"}, {"adapter", a}, {"peripheral", p.id}});
      if (p.model) p.model->on_links_changed(p.links.size());
    }
    return ok(id);
  }

  // The operations on a link: disconnect, discover, subscribe, unsubscribe, write.
  std::optional<json> link_request(const std::shared_ptr<Client>& c, const json& req, Peripheral& p,
                                   const std::string& op, std::uint64_t id) {
    // Only a write with response false goes unanswered; every other link operation replies.
    const bool with_reply = !(op == "write" && !get_or<bool>(req, "response", true));
    auto link = p.links.find(c->id);
    if (link == p.links.end()) {
      if (!with_reply) return std::nullopt;
      return error(id, "NotConnected", "peripheral is not connected");
    }
    if (op == "disconnect") {
      unlink(p, c->id);
      return ok(id);
    }
    if (op == "discover") {
      json r = ok(id);
      r["characteristics"] = p.gatt;
      return r;
    }
    // The characteristic must be in the peripheral's table, compared in normalised form.
    const std::string ch = norm_uuid(req.at("char").get<std::string>());
    if (!p.has_char(ch)) {
      if (!with_reply) return std::nullopt;
      return error(id, "NoSuchCharacteristic", "no characteristic " + ch);
    }
    if (op == "subscribe") {
      link->second.subscriptions.insert(ch);
      return ok(id);
    }
    if (op == "unsubscribe") {
      link->second.subscriptions.erase(ch);
      return ok(id);
    }
    // The model gets the decoded bytes. Its refusal text becomes an Other error, but only when a
    // reply is due; a peripheral without a model accepts every write.
    Bytes value = must(read_hex(req.at("value").get<std::string>(), "write value"));
    std::optional<std::string> refused;
    if (p.model) refused = p.model->on_write(ch, value, with_reply);
    if (!with_reply) return std::nullopt;
    if (refused) return error(id, "Other", *refused);
    return ok(id);
  }

  static bool with_reply_of(const json& req) { return req.contains("id"); }

  void hold(const std::shared_ptr<Client>& c, const json& req, std::optional<int> ms, bool survives_drop,
            std::optional<json> reply) {
    // Without ms (never), the request waits until cancel, a drop or its client leaving.
    Pending op;
    op.client = c->id;
    op.id = get_or<std::uint64_t>(req, "id", 0);
    op.op = req.value("op", "");
    op.peripheral = req.contains("peripheral") ? lower(req["peripheral"].get<std::string>()) : "";
    op.survives_drop = survives_drop;
    if (ms) {
      op.timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(*ms));
      auto self = shared_from_this();
      std::weak_ptr<Client> weak = c;
      const std::uint64_t id = op.id;
      const int cid = c->id;
      auto timer = op.timer;
      op.timer->async_wait([self, weak, req, reply, id, cid, timer](std::error_code ec) {
        if (ec) return;
        auto client = weak.lock();
        const auto before = self->pending.size();
        std::erase_if(self->pending, [&](const Pending& p) { return p.client == cid && p.id == id; });
        // Runs only if the request is still pending; a cancel, a drop or a departed client means
        // no answer.
        if (!client || self->pending.size() == before) return;
        // dropAfter sends its stored reply. delay runs the request now, so it sees the state at
        // the moment it fires.
        auto out = reply ? reply : self->execute(client, req);
        if (out) self->send(client, *out);
        self->check_waiters();
      });
    }
    pending.push_back(std::move(op));
  }

  void handle_central(const std::shared_ptr<Client>& c, const json& req) {
    const std::string op = req.at("op").get<std::string>();
    json entry = req;
    entry.erase("id");
    c->log.push_back(entry);
    // cancel is handled before fault matching, so no rule applies to it.
    if (op == "cancel") {
      cancel(c, get_or<std::uint64_t>(req, "target", 0));
      return;
    }
    std::string peripheral;
    if (req.contains("peripheral") && req["peripheral"].is_string()) peripheral = lower(req["peripheral"].get<std::string>());
    // When apply_fault returns false, the request runs normally, but the rule has still counted as
    // fired.
    if (Fault* f = match(op, peripheral, c->id); f && apply_fault(c, req, op, peripheral, *f)) return;
    if (auto out = execute(c, req)) send(c, *out);
  }

  // Forgets the client's pending request `target` (its answer never comes).
  void cancel(const std::shared_ptr<Client>& c, std::uint64_t target) {
    std::optional<Pending> found;
    // If target matches neither a held request nor a recent connect, nothing happens and no reply
    // goes out.
    std::erase_if(pending, [&](Pending& p) {
      if (p.client != c->id || p.id != target) return false;
      found = p;
      return true;
    });
    if (found && found->timer) found->timer->cancel();
    // A cancelled connect leaves no link behind, also when it had completed already.
    auto connect = c->connects.find(target);
    // Also undoes a connect that completed long ago, as long as its id is still among the 64
    // remembered.
    if (connect != c->connects.end()) {
      if (auto p = peripherals.find(connect->second); p != peripherals.end()) unlink(*p->second, c->id);
      c->connects.erase(connect);
    }
  }

  // A fault rule fired on a central's request: true when the rule has taken the request over,
  // false when the request runs as usual (a late event of anything but a linked disconnect).
  bool apply_fault(const std::shared_ptr<Client>& c, const json& req, const std::string& op,
                   const std::string& peripheral, const Fault& f) {
    const bool reply_due = req.contains("id");
    const std::uint64_t id = get_or<std::uint64_t>(req, "id", 0);
    if (f.action == "never") {
      // A never without an id needs no holding, since nothing would be answered.
      if (reply_due) hold(c, req, std::nullopt, false, std::nullopt);
      return true;
    }
    if (f.action == "fail") {
      if (reply_due) {
        // The rule's error object supplies kind and text, falling back to Other and "operation
        // failed".
        const json e = f.rule.value("error", json::object());
        send(c, error(id, e.value("kind", "Other"), e.value("text", "operation failed")));
      }
      return true;
    }
    if (f.action == "delay") {
      // delay holds even a request without an id, so the request still takes effect after ms.
      hold(c, req, get_or<int>(f.rule, "ms", 0), false, std::nullopt);
      return true;
    }
    // Takes over only a disconnect; a lateEvent on any other operation lets it run normally.
    if (f.action == "lateEvent" && op == "disconnect") return late_disconnect(c, reply_due, id, peripheral, f);
    if (f.action == "drop" || f.action == "dropAfter") {
      drop_fault(c, req, reply_due, id, peripheral, f);
      return true;
    }
    return false;
  }

  // The link is released and the request answered at once; the client hears of the release only
  // `ms` later. False without a link (the request runs as usual).
  bool late_disconnect(const std::shared_ptr<Client>& c, bool reply_due, std::uint64_t id, const std::string& peripheral,
                       const Fault& f) {
    auto it = peripherals.find(peripheral);
    // False when the client has no link, so the disconnect runs normally and answers NotConnected.
    if (it == peripherals.end() || !it->second->links.count(c->id)) return false;
    Peripheral& p = *it->second;
    auto link = p.links.find(c->id);
    const std::uint32_t adapter = link->second.adapter;
    p.links.erase(link);
    const int client = c->id;
    std::erase_if(p.rate_queue, [&](const auto& q) { return q.first == client; });
    // The model hears at once; only the client's event waits.
    if (p.model) p.model->on_links_changed(p.links.size());
    if (reply_due) send(c, ok(id));
    // The event is sent after ms (default 200) without looking at the link again.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(get_or<int>(f.rule, "ms", 200)));
    const json event = {{"event", "disconnected"}, {"adapter", adapter}, {"peripheral", p.id}};
    auto self = shared_from_this();
    timer->async_wait([self, timer, client, event](std::error_code ec) {
      if (ec) return;
      self->send_to(client, event);
      self->check_waiters();
    });
    return true;
  }

  // drop: the peripheral drops every link and the request fails; dropAfter: the request runs, the
  // links drop, and its answer follows after `ms`.
  void drop_fault(const std::shared_ptr<Client>& c, const json& req, bool reply_due, std::uint64_t id,
                  const std::string& peripheral, const Fault& f) {
    auto it = peripherals.find(peripheral);
    // For an unknown peripheral the request runs as usual, which answers DeviceNotFound or a
    // refusal.
    if (it == peripherals.end()) {
      if (auto out = execute(c, req)) send(c, *out);
      return;
    }
    // drop fails the request with NotConnected after every link has dropped, and the request never
    // runs.
    if (f.action == "drop") {
      drop_links(*it->second, "fault rule");
      if (reply_due) send(c, error(id, "NotConnected", "peripheral dropped the link"));
      return;
    }
    // dropAfter runs first, so a write reaches the model before the links go. Its reply is held ms
    // (default 50) and survives the drop.
    auto out = execute(c, req);
    drop_links(*it->second, "fault rule");
    if (out) hold(c, req, get_or<int>(f.rule, "ms", 50), true, out);
  }

  // ---- control ----

  json client_summary(const Client& c) const {
    json scanning = json::array();
    // Only the adapter numbers being scanned are listed, not their filters.
    for (const auto& [a, filter] : c.scanning) scanning.push_back(a);
    json links = json::array();
    for (const auto& [id, p] : peripherals) {
      if (p->links.count(c.id)) links.push_back(id);
    }
    return {{"client", c.id}, {"role", c.role}, {"scanning", scanning}, {"links", links}};
  }

  static bool entry_matches(const json& entry, const json& pattern) {
    for (const auto& [k, v] : pattern.items()) {
      auto it = entry.find(k);
      if (it == entry.end()) return false;
      // Every pattern key must be present with an equal value; peripheral and char compare
      // case-insensitively. Keys only in the entry are ignored, so {"op": "write"} matches any
      // write.
      if (k == "peripheral" || k == "char") {
        if (!it->is_string() || lower(it->get<std::string>()) != lower(v.get<std::string>())) return false;
      } else if (*it != v) {
        return false;
      }
    }
    return true;
  }

  // True when the condition holds; throws Failure for a condition it does not know.
  bool holds(const json& until) {
    // Only the first key present counts, in this order: clients, scanning, linked, unlinked, log.
    if (until.contains("clients")) {
      std::size_t n = 0;
      for (auto& [id, c] : clients) n += c->role == "central";
      return n >= whole<std::size_t>(until["clients"], "clients");
    }
    if (until.contains("scanning")) {
      std::size_t n = 0;
      for (auto& [id, c] : clients) n += !c->scanning.empty();
      return n >= whole<std::size_t>(until["scanning"], "scanning");
    }
    if (until.contains("linked")) {
      auto it = peripherals.find(norm_uuid(until["linked"].get<std::string>()));
      return it != peripherals.end() && it->second->links.size() >= get_or<std::size_t>(until, "count", 1);
    }
    if (until.contains("unlinked")) {
      auto it = peripherals.find(norm_uuid(until["unlinked"].get<std::string>()));
      // unlinked also holds for an id that no peripheral has.
      return it == peripherals.end() || it->second->links.empty();
    }
    if (until.contains("log")) {
      const json& pattern = until["log"];
      std::size_t n = 0;
      // With peripheral, that peripheral's own log is searched, where models and bootloader events
      // write. Otherwise the clients' logs are searched, optionally only one client's.
      if (until.contains("peripheral")) {
        auto it = peripherals.find(norm_uuid(until["peripheral"].get<std::string>()));
        if (it != peripherals.end()) {
          for (const auto& e : it->second->log) n += entry_matches(e, pattern);
        }
      } else {
        for (auto& [id, c] : clients) {
          if (until.contains("client") && whole<int>(until["client"], "client") != id) continue;
          for (const auto& e : c->log) n += entry_matches(e, pattern);
        }
      }
      return n >= get_or<std::size_t>(until, "count", 1);
    }
    throw Failure("unknown wait condition " + until.dump());
  }

  void check_waiters() {
    std::vector<Waiter> done;
    // A waiter whose condition throws keeps waiting until its timeout; waiters of closed clients
    // are dropped silently.
    std::erase_if(waiters, [&](Waiter& w) {
      auto c = w.client.lock();
      if (!c || c->closed) return true;
      bool ok_now = false;
      try {
        ok_now = holds(w.until);
      } catch (const std::exception&) {
        ok_now = false;
      }
      if (ok_now) done.push_back(w);
      return ok_now;
    });
    for (auto& w : done) {
      // The cancelled timer's handler sees an error and returns, so no TimedOut follows.
      w.timer->cancel();
      if (auto c = w.client.lock()) send(c, ok(w.id));
    }
  }

  json inject(const json& e) {
    const std::string what = e.at("event").get<std::string>();
    if (what == "adapter") {
      set_adapter_state(get_or<std::size_t>(e, "adapter", 0), e.at("state").get<std::string>());
      return json::object();
    }
    if (what == "disconnected") {
      // A disconnect event for any id, without touching a link.
      const std::string id = norm_uuid(e.at("peripheral").get<std::string>());
      for (auto& [cid, c] : clients) {
        if (c->role != "central") continue;
        if (e.contains("client") && whole<int>(e["client"], "client") != cid) continue;
        send(c, {{"event", "disconnected"}, {"adapter", get_or<std::uint32_t>(e, "adapter", 0)}, {"peripheral", id}});
      }
      return json::object();
    }
    Peripheral& p = find_peripheral(e);
    if (what == "advertise") {
      const int count = std::clamp(get_or<int>(e, "count", 1), 1, kMaxBurst);
      // Each advertise checks visibility again; count is clamped to 1..kMaxBurst.
      for (int i = 0; i < count; ++i) advertise(p);
      return json::object();
    }
    if (what == "advertising") {
      // Only the flag changes; the next advertising tick uses it.
      p.advertising = whole<bool>(e.at("on"), "on");
      return json::object();
    }
    if (what == "drop") {
      drop_links(p, "injected");
      return json::object();
    }
    if (what == "notify") {
      notify(p, norm_uuid(e.at("char").get<std::string>()), must(read_hex(e.at("value").get<std::string>(), "value")));
      return json::object();
    }
    if (what == "set") {
      if (e.contains("rssi")) p.rssi = whole<int>(e["rssi"], "rssi");
      // null clears the name; any other value converts through nlohmann, which throws for a
      // non-string.
      if (e.contains("name")) p.name = e["name"].is_null() ? std::nullopt : std::optional<std::string>(e["name"]);
      if (e.contains("manufacturerData")) p.mfg = must(read_manufacturer_data(e["manufacturerData"]));
      if (e.contains("rate")) {
        // rate null sets both values to 0, which turns the limit off for later notifications.
        p.rate_packets = e["rate"].is_null() ? 0 : whole<int>(e["rate"].at("packets"), "packets");
        p.rate_interval_ms = e["rate"].is_null() ? 0 : std::max(1, whole<int>(e["rate"].at("intervalMs"), "intervalMs"));
      }
      return json::object();
    }
    throw Failure("unknown event " + what);
  }

  void handle_control(const std::shared_ptr<Client>& c, const json& req) {
    const std::string op = req.at("op").get<std::string>();
    const std::uint64_t id = get_or<std::uint64_t>(req, "id", 0);
    json r = ok(id);
    try {
      if (op == "load") {
        // must turns a refused scenario into a Failure, answered as Other with the reading error.
        must(load(req.at("scenario")));
      } else if (op == "reset") {
        must(load(initial));
        // Reloads the scenario given at construction and empties every client log; the old
        // peripherals' logs go with them.
        for (auto& [cid, other] : clients) other->log = json::array();
      } else if (op == "inject") {
        r.update(inject(req));
      } else if (op == "fault") {
        faults.push_back(must(read_fault(req.at("rule"))));
        // index is the rule's position in the list, counting rules from the scenario too.
        r["index"] = faults.size() - 1;
      } else if (op == "clearFaults") {
        faults.clear();
      } else if (op == "log") {
        json list = json::array();
        for (auto& [cid, other] : clients) {
          if (other->role != "central") continue;
          if (req.contains("client") && whole<int>(req["client"], "client") != cid) continue;
          list.push_back({{"client", cid}, {"log", other->log}});
          // Cleared after being copied into the reply, so this reply still carries the entries.
          if (get_or<bool>(req, "clear", false)) other->log = json::array();
        }
        json plog = json::object();
        for (auto& [pid, p] : peripherals) {
          if (!p->log.empty()) plog[pid] = p->log;
        }
        r["clients"] = list;
        r["peripherals"] = plog;
      } else if (op == "clients") {
        json list = json::array();
        for (auto& [cid, other] : clients) {
          if (other->role == "central") list.push_back(client_summary(*other));
        }
        r["clients"] = list;
      } else if (op == "wait") {
        const json until = req.at("until");
        // A condition that already holds is answered at once; an unknown or malformed one throws
        // and is answered Other.
        if (holds(until)) {
          send(c, r);
          return;
        }
        // The timeout defaults to 5000 ms.
        Waiter w{c, id, until, std::make_shared<asio::steady_timer>(io)};
        w.timer->expires_after(std::chrono::milliseconds(get_or<int>(req, "timeoutMs", 5000)));
        auto self = shared_from_this();
        std::weak_ptr<Client> weak = c;
        w.timer->async_wait([self, weak, id](std::error_code ec) {
          if (ec) return;
          auto client = weak.lock();
          const auto before = self->waiters.size();
          // Removes only this waiter. If check_waiters has already answered and removed it, no
          // TimedOut follows.
          std::erase_if(self->waiters, [&](const Waiter& x) { return x.client.lock() == client && x.id == id; });
          if (client && self->waiters.size() != before) {
            self->send(client, error(id, "TimedOut", "condition not met in time"));
          }
        });
        waiters.push_back(std::move(w));
        return;
      } else if (op == "model") {
        Peripheral& p = find_peripheral(req);
        if (!p.model) throw Failure("peripheral " + p.id + " has no model");
        // The model's reply to its own control request is passed through as "reply".
        r["reply"] = p.model->control(req.at("request"));
      } else {
        throw Failure("unknown control request " + op);
      }
    } catch (const std::exception& e) {
      send(c, error(id, "Other", e.what()));
      return;
    }
    send(c, r);
  }

  // ---- clients ----

  // The id a reply to `req` carries: 0 when the line has none; nothing when its id is not a whole
  // number from 0 up, so that no reply could name it.
  static std::optional<std::uint64_t> reply_id(const json& req) {
    // For example, "id": -1 or "id": "x" yields nothing, and the line is dropped unanswered. A
    // missing id yields 0, which replies carry.
    auto it = req.find("id");
    if (it == req.end()) return 0;
    auto id = read_whole<std::uint64_t>(*it, "id");
    if (!id) return std::nullopt;
    return *id;
  }

  void hello(const std::shared_ptr<Client>& c, const json& req, std::uint64_t id) {
    // A missing version counts as 0, so it matches only when the simulator speaks version 0.
    const json version = req.contains("version") ? req["version"] : json(0);
    if (!version.is_number_integer() || version.get<std::int64_t>() != wire_version) {
      send(c, error(id, "Other", "unsupported wire version " + version.dump() + "; this simulator speaks " +
                                     std::to_string(wire_version)));
      return;
    }
    auto role = req.find("role");
    if (role != req.end() && !role->is_string()) {
      send(c, error(id, "Other", "the role must be \"central\" or \"control\""));
      return;
    }
    // Any role but "control", or none, makes a central; a later hello can change the role.
    c->role = role != req.end() && *role == "control" ? "control" : "central";
    json r = ok(id);
    r["version"] = wire_version;
    r["client"] = c->id;
    send(c, r);
  }

  // One line of a client. A line that is not a JSON object ends the client (it does not speak the
  // wire); any other line is answered, with an error when it is malformed, or dropped when it has
  // no id that a reply could carry. Nothing a client sends ends the simulator.
  void handle_line(const std::shared_ptr<Client>& c, const std::string& line) {
    bool too_deep = false;
    // A line nested too deep is still parsed, without the deep parts, so its id can carry the
    // refusal.
    json req = parse_bounded(line, &too_deep);
    if (req.is_discarded() || !req.is_object()) {
      remove_client(c);
      return;
    }
    const std::optional<std::uint64_t> id = reply_id(req);
    // A line with an id that no reply could carry gets no answer at all, even when it is a hello.
    if (!id) return;
    const bool answered = req.contains("id");
    auto op = req.find("op");
    std::string refusal;
    if (too_deep) {
      refusal = "request nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else if (op == req.end() || !op->is_string()) {
      refusal = "request names no operation";
    } else if (*op == "hello") {
      hello(c, req, *id);
      return;
    } else if (c->role.empty()) {
      send(c, error(*id, "Other", "say hello first"));
      return;
    } else {
      try {
        if (c->role == "control") {
          handle_control(c, req);
        } else {
          handle_central(c, req);
        }
        return;
      } catch (const std::exception& e) {
        refusal = e.what();
      }
    }
    // Refusals reach the client only when its line carried an id.
    if (answered) send(c, error(*id, "Other", refusal));
  }

  void read_next(std::shared_ptr<Client> c, std::shared_ptr<std::array<char, 16384>> buf,
                 std::shared_ptr<std::string> pending_bytes) {
    auto self = shared_from_this();
    // Splits the byte stream at newlines; blank lines are skipped and bytes after the last newline
    // wait for the next read.
    c->socket.async_read_some(asio::buffer(*buf), [self, c, buf, pending_bytes](std::error_code ec, std::size_t n) {
      if (c->closed) return;
      pending_bytes->append(buf->data(), n);
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = pending_bytes->find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = pending_bytes->substr(start, nl - start);
        start = nl + 1;
        // A line may remove its own client, so each line is followed by a check of closed.
        if (!line.empty()) self->handle_line(c, line);
        if (c->closed) return;
      }
      pending_bytes->erase(0, start);
      self->check_waiters();
      // Complete lines run before the error check, so lines received just before the connection
      // ended are still handled.
      if (ec || pending_bytes->size() > kMaxLine) {
        self->remove_client(c);
        return;
      }
      self->read_next(c, buf, pending_bytes);
    });
  }

  void remove_client(const std::shared_ptr<Client>& c) {
    if (c->closed) return;
    c->closed = true;
    std::error_code ignored;
    c->socket.close(ignored);
    clients.erase(c->id);
    // Links vanish without disconnected events, since the client is gone; the models still hear
    // the new link count.
    for (auto& [id, p] : peripherals) {
      if (p->links.erase(c->id) && p->model) p->model->on_links_changed(p->links.size());
      std::erase_if(p->rate_queue, [&](const auto& q) { return q.first == c->id; });
    }
    // The client's held requests are cancelled and forgotten; its waiters go at the next
    // check_waiters.
    std::erase_if(pending, [&](Pending& op) {
      if (op.client != c->id) return false;
      if (op.timer) op.timer->cancel();
      return true;
    });
    check_waiters();
  }

  void serve(Socket socket) {
    auto c = std::make_shared<Client>(std::move(socket));
    c->id = next_client++;
    clients[c->id] = c;
    read_next(c, std::make_shared<std::array<char, 16384>>(), std::make_shared<std::string>());
  }

  void accept_next() {
    auto self = shared_from_this();
    acceptor->async_accept([self](std::error_code ec, Socket socket) {
      if (ec) {
        // operation_aborted comes from stop closing the acceptor and ends the loop. Any other
        // error is ignored and accepting continues.
        if (ec == asio::error::operation_aborted) return;
      } else {
        self->serve(std::move(socket));
      }
      self->accept_next();
    });
  }
};

namespace {

Host::Host(Simulator::Impl* sim, Peripheral& p) : sim_(sim), p_(p), alive_(p.alive) {}

void Host::notify(const std::string& char_uuid, Bytes value) {
  if (!*alive_) return;
  // An invalid uuid from the model is ignored without a log entry.
  auto ch = read_uuid(char_uuid);
  if (ch) sim_->notify(p_, *ch, std::move(value));
}

void Host::drop_links() {
  if (*alive_) sim_->drop_links(p_, "the peripheral dropped its links");
}

void Host::set_advertisement(std::optional<std::string> name, std::uint16_t company_id, Bytes data) {
  p_.name = std::move(name);
  // The whole manufacturer map is replaced with one entry; centrals see the change at the next
  // advertising tick.
  p_.mfg.clear();
  p_.mfg[company_id] = std::move(data);
}

void Host::set_advertising(bool on) { p_.advertising = on; }

void Host::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  schedule_at(Clock::now() + delay, std::move(fn));
}

// An exact deadline: asio's steady timer waits to the clock's own precision.
void Host::schedule_at(Clock::time_point due, std::function<void()> fn) {
  // The handler holds the timer itself, which keeps the timer alive until it fires.
  auto timer = std::make_shared<asio::steady_timer>(sim_->io, due);
  auto alive = alive_;
  auto sim = sim_->shared_from_this();
  timer->async_wait([timer, alive, sim, fn = std::move(fn)](std::error_code ec) {
    if (ec || !*alive) return;
    fn();
    sim->check_waiters();
  });
}

void Host::log(nlohmann::json entry) { p_.log.push_back(std::move(entry)); }

void Host::enter_bootloader(const dfu_model::JumpRequest& request) {
  if (!*alive_) return;
  const std::string ring_id = p_.id;
  // The ring vanishes at once, before its bootloaders exist.
  p_.advertising = false;
  p_.absent = true;
  Simulator::Impl* sim = sim_;
  // The bootloaders come up from a timer after delay_ms (a negative value counts as 0), so
  // bring_up_bootloaders never runs inside the model's call. The timer is tied to alive, so a
  // scenario load before it fires stops it.
  schedule(std::chrono::milliseconds(std::max<std::int64_t>(0, request.delay_ms)),
           [sim, ring_id, request] { sim->bring_up_bootloaders(ring_id, request); });
}

void Host::reboot_to_application(const dfu_model::RebootRequest& request) {
  if (!*alive_) return;
  const std::string boot_id = p_.id;
  const std::string firmware = request.firmware;
  // Size and CRC are taken now, since the posted work runs after this call has returned.
  const std::size_t image_bytes = request.image.size();
  const std::uint32_t image_crc = dfu_model::crc32(request.image);
  auto sim = sim_->shared_from_this();
  const std::uint64_t generation = sim->generation;
  // Posted rather than run here, so the bootloader is not retired inside its own call. A scenario
  // loaded in between makes it do nothing.
  asio::post(sim->io, [sim, boot_id, firmware, image_bytes, image_crc, generation] {
    if (sim->generation != generation) return;
    sim->finish_bootloader(boot_id, firmware, image_bytes, image_crc);
    sim->check_waiters();
  });
}

}  // namespace

std::unique_ptr<Host> Simulator::Impl::make_host(Peripheral& p) {
  return std::make_unique<Host>(this, p);
}

// Impl lives in a shared_ptr so its handlers can take shared_from_this.
Simulator::Simulator(asio::io_context& io, std::string socket_path, nlohmann::json scenario, int wire_version)
    : impl_(std::make_shared<Impl>(io, std::move(socket_path), std::move(scenario), wire_version)) {}

Simulator::~Simulator() { stop(); }

std::string Simulator::start() {
  // The initial scenario loads before listening, so a refused scenario leaves no socket file.
  if (auto loaded = impl_->load(impl_->initial); !loaded) return "invalid scenario: " + loaded.error();
  // With an empty path nothing listens; clients come in through adopt.
  if (impl_->path.empty()) return {};
  // The path is unlinked first, so bind does not fail on a socket file left from an earlier run.
  std::error_code ec;
  ::unlink(impl_->path.c_str());
  impl_->acceptor.emplace(impl_->io);
  asio::local::stream_protocol::endpoint endpoint(impl_->path);
  impl_->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + impl_->path + ": " + ec.message();
  impl_->accept_next();
  return {};
}

void Simulator::adopt(asio::local::stream_protocol::socket socket) { impl_->serve(std::move(socket)); }

void Simulator::stop() {
  if (!impl_) return;
  if (impl_->acceptor) {
    std::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
    ::unlink(impl_->path.c_str());
  }
  for (auto& [id, p] : impl_->peripherals) impl_->retire(*p);
  // Iterates over a copy, because remove_client erases from clients.
  auto clients = impl_->clients;
  for (auto& [id, c] : clients) impl_->remove_client(c);
  for (auto& op : impl_->pending) {
    if (op.timer) op.timer->cancel();
  }
  for (auto& w : impl_->waiters) w.timer->cancel();
  // Models and their hosts refer back to the simulator: break the cycle.
  for (auto& [id, p] : impl_->peripherals) {
    p->model.reset();
    p->host.reset();
  }
}

}  // namespace vradio
