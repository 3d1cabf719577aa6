// The simulated DFU bootloader: a byte-level peer of the object-transfer protocol (control point
// requests and packet bytes in, notifications and link events out), and a `vradio::PeripheralModel`
// over it for the virtual-radio simulator. README.md in this directory documents the scenario,
// the answers and the faults.
//
// The byte-level `Bootloader` needs nothing but its scenario: a test can put it behind a fake link
// of its own and feed it the bytes a client writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/model_host.h"

namespace vradio::dfu_model {

// CRC-32 (reflected polynomial 0xEDB88320, initial value all ones, final inversion), carried on
// from `crc` (the CRC of the bytes before `bytes`; 0 for none).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// What the bootloader does towards its peer, in order.
struct Event {
  enum class Kind {
    Notify,    // a control-point notification: `frame`
    DropLink,  // the link is dropped (a fault, or the reboot)
    Reboot,    // the bootloader is done: `firmware` is the version the ring returns with
  };
  Kind kind = Kind::Notify;
  Bytes frame;
  std::string firmware;
};

class Bootloader {
 public:
  // Throws std::invalid_argument naming the key for a scenario it cannot use.
  explicit Bootloader(const nlohmann::json& config);
  ~Bootloader();
  Bootloader(Bootloader&&) noexcept;
  Bootloader& operator=(Bootloader&&) noexcept;

  // A request written to the control point.
  std::vector<Event> write_control(std::span<const std::uint8_t> frame);
  // Bytes written to the packet characteristic.
  std::vector<Event> write_packet(std::span<const std::uint8_t> bytes);
  // The link came up (again): the receipt interval and packet count start afresh. What the
  // bootloader holds is kept.
  void link_opened();
  // The link went away. Gives the reboot when the last request executed a data object.
  std::vector<Event> link_closed();

  // Faults (README): added, cleared.
  void add_fault(const nlohmann::json& fault);
  void clear_faults();

  // Everything it holds: sizes, offsets, CRCs, receipt interval, faults left, reboot.
  nlohmann::json state() const;
  const Bytes& init_packet() const;
  const Bytes& image() const;
  bool rebooted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bootloader behind a peripheral of the simulator: control point and packet of
// `ring::ble::dfu_gatt`. Control requests: "state", "addFault", "clearFaults".
std::unique_ptr<PeripheralModel> make_bootloader_model(const nlohmann::json& config);

}  // namespace vradio::dfu_model

namespace vradio {
using dfu_model::make_bootloader_model;
}  // namespace vradio
