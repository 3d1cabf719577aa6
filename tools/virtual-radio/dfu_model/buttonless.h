// Buttonless entry of an application-mode ring: the piece of the ring's GATT table behind the
// buttonless DFU characteristic (`ring::ble::dfu_gatt::kButtonlessUuid`). A ring model hands it
// the writes of that characteristic; the piece acknowledges the jump request, notifies the answer,
// drops the ring's links, stops its advertising and asks the host (`SwapHost`) to bring up the
// bootloader(s) of the scenario. README.md in this directory documents the `dfu` section it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/dfu_model/swap_host.h"
#include "tools/virtual-radio/model_host.h"

namespace vradio::dfu_model {

class Buttonless {
 public:
  // `dfu` is the ring scenario's "dfu" section (null or an object). Throws std::invalid_argument
  // naming the key for a value it cannot use.
  explicit Buttonless(const nlohmann::json& dfu);

  void attach(ModelHost& host) { host_ = &host; }
  // Whether the ring starts in its bootloader: then it must not advertise, and calls
  // `start_in_bootloader` once attached.
  bool starts_in_bootloader() const { return start_in_bootloader_; }
  void start_in_bootloader();

  // A write to the buttonless characteristic; as `PeripheralModel::on_write`.
  std::optional<std::string> on_write(std::span<const std::uint8_t> value, bool with_response);
  // The ring returned from its bootloader: a later jump works again.
  void returned() { jumped_ = false; }
  bool jumped() const { return jumped_; }

  // Faults of the jump (README): added, cleared; the state for the ring's state request.
  void add_fault(const nlohmann::json& fault);
  void clear_faults() { faults_.clear(); }
  nlohmann::json state() const;

  const JumpRequest& jump_request() const { return request_; }

 private:
  struct Fault {
    std::string kind;
    std::int64_t remaining = 1;
    std::uint8_t result = 0;
    std::string text;
  };
  Fault fault_of(const nlohmann::json& f) const;
  void notify(std::vector<std::uint8_t> frame);
  void go();  // the ring leaves: advertising off, links dropped, the bootloaders asked for

  ModelHost* host_ = nullptr;
  JumpRequest request_;
  std::int64_t drop_after_ms_ = 20;
  bool start_in_bootloader_ = false;
  bool jumped_ = false;
  std::vector<Fault> faults_;
  std::uint64_t requests_ = 0;
};

}  // namespace vradio::dfu_model
