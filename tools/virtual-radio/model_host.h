// The seam between the virtual-radio simulator and the behaviour of one simulated peripheral
// (a ring, a DFU bootloader). The simulator owns the radio side (advertising, links, GATT
// operations, fault rules on the wire); a model owns what the peripheral answers. Everything runs
// on the simulator's single thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vradio {

using Bytes = std::vector<std::uint8_t>;

// What a model may ask of the simulator that hosts it.
class ModelHost {
 public:
  virtual ~ModelHost() = default;
  // Sends a notification on a characteristic (UUID text as in the GATT table of the scenario) to
  // every linked client subscribed to it.
  virtual void notify(const std::string& char_uuid, Bytes value) = 0;
  // Drops every link of this peripheral (a reset, a reboot into the bootloader).
  virtual void drop_links() = 0;
  // Replaces what the peripheral advertises: local name (nullopt: none) and manufacturer data
  // (company id, then the bytes after it).
  virtual void set_advertisement(std::optional<std::string> name, std::uint16_t company_id,
                                 Bytes manufacturer_data) = 0;
  // Starts or stops advertising.
  virtual void set_advertising(bool on) = 0;
  // Runs `fn` on the simulator thread after `delay` (pacing, delayed replies). Scheduled work of a
  // model is dropped when the model is destroyed.
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The host's clock, which `schedule_at` deadlines are on.
  virtual std::chrono::steady_clock::time_point time_now() const { return std::chrono::steady_clock::now(); }
  // Runs `fn` on the simulator thread at `due`, to the clock's precision (link shaping, where a
  // packet's air time is a fraction of a millisecond). A host that counts whole milliseconds
  // keeps this default: the delay from now, rounded up to a millisecond, through `schedule`.
  virtual void schedule_at(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    const auto delay = due - time_now();
    schedule(std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::steady_clock::duration::zero())),
             std::move(fn));
  }
  // Appends a line to this peripheral's log (read through the control connection).
  virtual void log(nlohmann::json entry) = 0;
};

// The behaviour behind a peripheral's GATT table.
class PeripheralModel {
 public:
  virtual ~PeripheralModel() = default;
  // Called once, before any other call; the host outlives the model.
  virtual void attach(ModelHost& host) = 0;
  // A linked client wrote `value` to `char_uuid`. For a write with response, returning a text
  // fails the write with that text; nullopt acknowledges it.
  virtual std::optional<std::string> on_write(const std::string& char_uuid,
                                              std::span<const std::uint8_t> value,
                                              bool with_response) = 0;
  // The number of linked clients changed.
  virtual void on_links_changed(std::size_t linked_clients) {}
  // A control-connection request addressed to this peripheral (inject an event, add a fault,
  // read state). Returns the reply object; throws std::invalid_argument for an unknown request.
  virtual nlohmann::json control(const nlohmann::json& request) = 0;
};

}  // namespace vradio
