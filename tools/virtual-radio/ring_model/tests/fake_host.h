// A ModelHost for the ring model's tests: records what the model sends and asks for, and runs
// scheduled work from a manual clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring-ble/src/ring_uuids.h"
#include "tools/virtual-radio/model_host.h"
#include "tools/virtual-radio/ring_model/ring_model.h"
#include "tools/virtual-radio/ring_model/wav.h"

namespace vradio::ring_model::test {

inline const std::string kTx{ring::ble::ring_gatt::kTxUuid};
inline const std::string kRx{ring::ble::ring_gatt::kRxUuid};

class FakeHost : public ModelHost {
 public:
  struct Note {
    std::string uuid;
    Bytes value;
    std::int64_t at = 0;
  };
  struct Advertisement {
    std::optional<std::string> name;
    std::uint16_t company_id = 0;
    Bytes data;
  };

  void notify(const std::string& char_uuid, Bytes value) override { notes.push_back({char_uuid, std::move(value), now}); }
  void drop_links() override { ++drops; }
  void set_advertisement(std::optional<std::string> name, std::uint16_t company_id, Bytes data) override {
    ads.push_back({std::move(name), company_id, std::move(data)});
  }
  void set_advertising(bool on) override { advertising.push_back(on); }
  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    queue_.push_back({now + delay.count(), order_++, std::move(fn)});
  }
  // The manual clock as the host's clock: `now` milliseconds after the clock's epoch; a deadline
  // between two milliseconds runs at the later one.
  std::chrono::steady_clock::time_point time_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now));
  }
  void schedule_at(std::chrono::steady_clock::time_point due, std::function<void()> fn) override {
    const auto at = std::chrono::ceil<std::chrono::milliseconds>(due.time_since_epoch()).count();
    queue_.push_back({std::max(now, at), order_++, std::move(fn)});
  }
  void log(nlohmann::json entry) override { logs.push_back(std::move(entry)); }

  // Runs scheduled work in time order (ties in the order scheduled) until `until`.
  void run_until(std::int64_t until) {
    for (;;) {
      auto next = std::min_element(queue_.begin(), queue_.end(), [](const Task& a, const Task& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == queue_.end() || next->due > until) break;
      Task task = std::move(*next);
      queue_.erase(next);
      now = std::max(now, task.due);
      task.fn();
    }
    now = std::max(now, until);
  }
  void advance(std::int64_t ms) { run_until(now + ms); }
  bool idle() const { return queue_.empty(); }

  // The notifications so far, taken out.
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    for (Note& n : notes) out.push_back(std::move(n.value));
    notes.clear();
    return out;
  }

  std::vector<Note> notes;
  std::vector<Advertisement> ads;
  std::vector<bool> advertising;
  std::vector<nlohmann::json> logs;
  int drops = 0;
  std::int64_t now = 0;

 private:
  struct Task {
    std::int64_t due;
    std::uint64_t order;
    std::function<void()> fn;
  };
  std::vector<Task> queue_;
  std::uint64_t order_ = 0;
};

// A model attached to a fake host, with one linked client.
struct Ring {
  explicit Ring(const nlohmann::json& scenario) : model(make_ring_model(scenario)) {
    model->attach(host);
    model->on_links_changed(1);
  }
  // Writes one frame to TX and runs what it scheduled for `settle_ms`; gives what came back.
  std::vector<Bytes> write(const Bytes& frame, std::int64_t settle_ms = 0) {
    model->on_write(kTx, frame, false);
    host.advance(settle_ms);
    return host.take();
  }
  nlohmann::json control(const nlohmann::json& request) { return model->control(request); }

  FakeHost host;
  std::unique_ptr<PeripheralModel> model;
};

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A tone as 16-bit samples at 8000 Hz; two channels get different frequencies.
inline std::vector<std::int16_t> tone(std::size_t frames, unsigned channels, double amplitude = 8000.0) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      const double hz = c == 0 ? 440.0 : 660.0;
      out.push_back(static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / 8000.0))));
    }
  }
  return out;
}

inline std::string tone_wav_hex(std::size_t frames, unsigned channels) {
  const auto samples = tone(frames, channels);
  return to_hex(make_wav(8000, static_cast<std::uint16_t>(channels), samples));
}

// Signal-to-noise ratio in dB of `decoded` against `reference` over their common length.
inline double snr_db(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& decoded) {
  double signal = 0, noise = 0;
  const std::size_t n = std::min(reference.size(), decoded.size());
  for (std::size_t i = 0; i < n; ++i) {
    signal += double(reference[i]) * reference[i];
    const double d = double(reference[i]) - decoded[i];
    noise += d * d;
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

}  // namespace vradio::ring_model::test
