/*
 * Reads the ring's "dfu" section once at construction and then answers writes to the buttonless
 * characteristic. Each bootloader config is checked up front by building a throwaway `Bootloader`.
 * A write that starts with the enter-bootloader opcode uses up the first fault that still has
 * calls left. The answer goes out from a zero-delay scheduled task, and on plain success a second
 * task runs `go()` after `drop_after_ms_`. `go()` and `start_in_bootloader` set `jumped_`, which
 * mutes later writes until `returned()`; they pass the `JumpRequest` to the host's `SwapHost` when
 * the cross-cast finds one. `attach` must come before any write, because `on_write`, `notify` and
 * `go` use `host_` unchecked.
 */
#include "tools/virtual-radio/dfu_model/buttonless.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include "ring-ble/src/dfu_uuids.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/dfu_model/scenario.h"

namespace vradio::dfu_model {

using nlohmann::json;

namespace {

// Answers are `kAnswer`, the request opcode, then a result byte; a successful jump answers 20 01
// 01.
constexpr std::uint8_t kAnswer = 0x20;
constexpr std::uint8_t kEnterBootloader = 0x01;
constexpr std::uint8_t kSuccess = 0x01;
constexpr std::uint8_t kOpNotSupported = 0x02;

const std::set<std::string> kKinds{"reject", "noResult", "noDrop", "dropFirst", "silent", "writeError"};

}  // namespace

// One fault entry. "times" defaults to 1 and -1 means unlimited. "result" (default 0x04) is read
// only by "reject", and "text" only by "writeError".
Buttonless::Fault Buttonless::fault_of(const json& f) const {
  if (!f.is_object()) scenario.bad("dfu.fault", "must be an object");
  Fault out;
  out.kind = scenario.text_of(f, "kind", "");
  if (!kKinds.contains(out.kind)) scenario.bad("dfu.fault.kind", "unknown fault kind \"" + out.kind + "\"");
  out.remaining = scenario.integer(f, "times", 1, -1, INT32_MAX);
  // A count of 0 would never fire, so it is rejected even though the range allows it.
  if (out.remaining == 0) scenario.bad("dfu.fault.times", "must be -1 or above 0");
  out.result = static_cast<std::uint8_t>(scenario.integer(f, "result", 0x04, 0, 255));
  out.text = scenario.text_of(f, "text", "write rejected by the peripheral");
  return out;
}

Buttonless::Buttonless(const json& dfu) {
  if (!dfu.is_null() && !dfu.is_object()) scenario.bad("dfu", "must be an object");
  start_in_bootloader_ = scenario.flag_of(dfu, "startInBootloader", false);
  const json& jump = scenario.section(dfu, "jump");
  drop_after_ms_ = scenario.integer(jump, "dropAfterMs", 20, 0, 3600000);
  request_.delay_ms = scenario.integer(jump, "appearAfterMs", 100, 0, 3600000);
  const json& shared = scenario.section(dfu, "bootloader");
  // Every bootloader's scenario must stand before the ring comes up.
  auto checked = [](const json& cfg) {
    (void)Bootloader(cfg);
    return cfg;
  };
  // Each list entry gives its own appearance, and an entry without "config" falls back to the
  // shared "bootloader" section. Without a list there is one bootloader with the default name, the
  // service advertised and the shared config.
  if (dfu.is_object() && dfu.contains("bootloaders")) {
    if (!dfu.at("bootloaders").is_array()) scenario.bad("dfu.bootloaders", "must be a list");
    for (const json& b : dfu.at("bootloaders")) {
      if (!b.is_object()) scenario.bad("dfu.bootloaders", "each entry must be an object");
      BootloaderAppearance a;
      a.id = scenario.text_of(b, "id", "");
      // An absent "name" gives the default name, while an explicit null leaves `name` empty, so
      // the bootloader advertises no local name.
      if (!b.contains("name")) {
        a.name = std::string(ring::ble::dfu_gatt::kDefaultBootloaderName);
      } else if (!b.at("name").is_null()) {
        a.name = scenario.text_of(b, "name", "");
      }
      a.advertise_service = scenario.flag_of(b, "service", true);
      a.config = checked(b.contains("config") ? scenario.section(b, "config") : shared);
      request_.bootloaders.push_back(std::move(a));
    }
  } else {
    request_.bootloaders.push_back({"", std::string(ring::ble::dfu_gatt::kDefaultBootloaderName), true, checked(shared)});
  }
  // List order matters: `on_write` fires the first fault with calls left.
  if (dfu.is_object() && dfu.contains("faults")) {
    if (!dfu.at("faults").is_array()) scenario.bad("dfu.faults", "must be a list");
    for (const json& f : dfu.at("faults")) faults_.push_back(fault_of(f));
  }
}

void Buttonless::add_fault(const json& fault) { faults_.push_back(fault_of(fault)); }

void Buttonless::notify(std::vector<std::uint8_t> frame) {
  host_->log({{"dir", "tx"}, {"char", "buttonless"}, {"hex", ring::to_hex(frame)}});
  host_->notify(std::string(ring::ble::dfu_gatt::kButtonlessUuid), std::move(frame));
}

// The guard matters when two jump writes are both answered before the drop: each schedules a
// `go()`, and the second one does nothing.
void Buttonless::go() {
  if (jumped_) return;
  jumped_ = true;
  host_->log({{"event", "enterBootloader"}, {"bootloaders", request_.bootloaders.size()}});
  host_->set_advertising(false);
  host_->drop_links();
  if (SwapHost* swap = swap_host_of(*host_)) swap->enter_bootloader(request_);
}

// Unlike `go()`, this drops no links, since the ring never advertised; it does nothing before
// `attach`.
void Buttonless::start_in_bootloader() {
  if (!host_) return;
  host_->log({{"event", "startsInBootloader"}});
  jumped_ = true;
  host_->set_advertising(false);
  if (SwapHost* swap = swap_host_of(*host_)) swap->enter_bootloader(request_);
}

std::optional<std::string> Buttonless::on_write(std::span<const std::uint8_t> value, bool with_response) {
  host_->log({{"dir", "rx"}, {"char", "buttonless"}, {"hex", ring::to_hex(value)}, {"withResponse", with_response}});
  // Writes after the jump, and empty writes, are logged only: they get no answer and are not
  // counted.
  if (jumped_ || value.empty()) return std::nullopt;
  ++requests_;
  Fault* fired = nullptr;
  // Only the jump opcode uses up faults; a count of -1 is never decremented, so that fault fires
  // every time.
  if (value[0] == kEnterBootloader) {
    for (Fault& f : faults_) {
      if (f.remaining == 0) continue;
      if (f.remaining > 0) --f.remaining;
      fired = &f;
      break;
    }
  }
  // The write itself fails with the fault's text, and nothing is scheduled.
  if (fired && fired->kind == "writeError") return fired->text;
  const std::uint8_t op = value[0];
  // Values are copied for the task because `fired` points into `faults_`, which `add_fault` or
  // `clear_faults` can invalidate before the task runs.
  const std::string kind = fired ? fired->kind : "";
  const std::uint8_t result = fired ? fired->result : 0;
  // The answer follows the write's acknowledgement, so it goes out from the schedule.
  host_->schedule(std::chrono::milliseconds(0), [this, op, kind, result] {
    // Any other opcode gets "not supported" (20 op 02), whatever the faults.
    if (op != kEnterBootloader) {
      notify({kAnswer, op, kOpNotSupported});
    } else if (kind == "reject") {
      notify({kAnswer, op, result});
    } else if (kind == "noResult") {
      notify({kAnswer, op});
    } else if (kind == "noDrop") {
      notify({kAnswer, op, kSuccess});
    } else if (kind == "dropFirst") {
      go();
    } else if (kind.empty()) {
      notify({kAnswer, op, kSuccess});
      host_->schedule(std::chrono::milliseconds(drop_after_ms_), [this] { go(); });
    }
    // "silent": acknowledged, nothing more.
  });
  return std::nullopt;
}

// Faults with no calls left are left out; unlimited ones show "times" -1.
json Buttonless::state() const {
  json bootloaders = json::array();
  for (const BootloaderAppearance& a : request_.bootloaders) {
    bootloaders.push_back({{"id", a.id}, {"name", a.name ? json(*a.name) : json(nullptr)}, {"service", a.advertise_service}});
  }
  json faults = json::array();
  for (const Fault& f : faults_) {
    if (f.remaining != 0) faults.push_back({{"kind", f.kind}, {"times", f.remaining}});
  }
  return {{"jumped", jumped_}, {"requests", requests_}, {"bootloaders", bootloaders}, {"faults", faults}};
}

}  // namespace vradio::dfu_model
