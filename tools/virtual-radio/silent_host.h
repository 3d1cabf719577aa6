// A model host for fuzz targets: notifications, advertisements and logs go nowhere; scheduled
// work waits in a queue until `run` takes it, delays ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/virtual-radio/model_host.h"

namespace vradio {

class SilentHost : public ModelHost {
 public:
  void notify(const std::string&, Bytes) override {}
  void drop_links() override {}
  void set_advertisement(std::optional<std::string>, std::uint16_t, Bytes) override {}
  void set_advertising(bool) override {}
  void schedule(std::chrono::milliseconds, std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  void log(nlohmann::json) override {}
  // Runs at most `limit` queued items, oldest first (an item may queue more).
  void run(std::size_t limit) {
    for (std::size_t i = 0; i < limit && !queue.empty(); ++i) {
      auto fn = std::move(queue.front());
      queue.erase(queue.begin());
      fn();
    }
  }
  std::vector<std::function<void()>> queue;
};

}  // namespace vradio
