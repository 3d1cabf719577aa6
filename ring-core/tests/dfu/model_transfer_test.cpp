// The object transfer against the virtual radio's DFU bootloader model (written apart from this
// client), put behind a DfuLink of our own on a manual clock: a whole transfer, and a transfer
// that the link drops half-way, resumed by a second one from what the model reports.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/dfu/protocol.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"

namespace ring {
namespace {

using vradio::dfu_model::Bootloader;
using vradio::dfu_model::Event;

// A DfuLink over the byte-level model. The link can be dropped after a number of data bytes.
class ModelLink final : public DfuLink {
 public:
  ModelLink(Bootloader& model, async::Clock& clock) : model_(model), clock_(clock) { model_.link_opened(); }

  std::optional<std::uint64_t> drop_after_data_bytes;
  std::uint64_t data_bytes = 0;
  bool lost = false;

  asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) override {
    co_await async::yield_now();
    if (lost) co_return Err(std::string("DFU connection lost"));
    take(model_.write_control(bytes));
    co_return Result<void, std::string>();
  }
  asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) override {
    co_await async::yield_now();
    if (lost) co_return Err(std::string("DFU connection lost"));
    data_bytes += bytes.size();
    take(model_.write_packet(bytes));
    if (drop_after_data_bytes && data_bytes >= *drop_after_data_bytes) drop();
    co_return Result<void, std::string>();
  }
  asio::awaitable<Result<DfuBytes, std::string>> read_response(std::uint64_t limit_ms) override {
    co_await async::yield_now();
    if (!queue_.empty()) {
      DfuBytes f = std::move(queue_.front());
      queue_.pop_front();
      co_return f;
    }
    if (lost) co_return Err(std::string("DFU connection lost"));
    co_await async::sleep_ms(clock_, limit_ms);  // the model answers at once or never
    co_return Err("DFU control point response timed out (" + std::to_string(limit_ms) + "ms)");
  }
  void clear_responses() override { queue_.clear(); }

  void drop() {
    if (lost) return;
    lost = true;
    take(model_.link_closed());
  }

 private:
  void take(const std::vector<Event>& events) {
    for (const auto& e : events) {
      if (e.kind == Event::Kind::Notify) queue_.push_back(e.frame);
      if (e.kind == Event::Kind::DropLink) lost = true;
    }
  }

  Bootloader& model_;
  async::Clock& clock_;
  std::deque<DfuBytes> queue_;
};

DfuBytes image(std::size_t n, std::uint32_t seed) {
  DfuBytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

asio::awaitable<void> transfer_into(std::shared_ptr<std::optional<Result<void, std::string>>> out, DfuLink& link,
                                    const DfuPackage& pkg) {
  auto r = co_await dfu_protocol::transfer_object(link, pkg, DfuOptions{}, nullptr);
  out->emplace(std::move(r));
}

Result<void, std::string> transfer(ModelLink& link, const DfuPackage& pkg, asio::io_context& ctx,
                                   test::ManualClock& clock) {
  auto out = std::make_shared<std::optional<Result<void, std::string>>>();
  auto probe = test::start(ctx, transfer_into(out, link, pkg));
  for (;;) {
    test::drain(ctx);
    if (probe->done || !clock.advance_to_next()) break;
  }
  EXPECT_TRUE(probe->succeeded());
  if (!out->has_value()) return Err(std::string("never ended"));
  return std::move(**out);
}

TEST(DfuModelTransfer, WholeTransferLeavesTheImage) {
  asio::io_context ctx;
  test::ManualClock clock;
  Bootloader model(nlohmann::json::object());
  const DfuPackage pkg{image(140, 1), image(10000, 2)};
  ModelLink link(model, clock);
  auto r = transfer(link, pkg, ctx, clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(model.init_packet(), pkg.init_packet);
  EXPECT_EQ(model.image(), pkg.firmware);
}

TEST(DfuModelTransfer, DroppedTransferResumesFromTheDevice) {
  for (std::uint64_t drop_at : {100u, 4096u, 5000u, 9990u}) {
    SCOPED_TRACE(drop_at);
    asio::io_context ctx;
    test::ManualClock clock;
    Bootloader model(nlohmann::json::object());
    const DfuPackage pkg{image(140, 1), image(10000, 2)};
    {
      ModelLink first(model, clock);
      first.drop_after_data_bytes = drop_at;
      auto r = transfer(first, pkg, ctx, clock);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "DFU connection lost");
    }
    ModelLink second(model, clock);
    auto r = transfer(second, pkg, ctx, clock);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(model.init_packet(), pkg.init_packet);
    EXPECT_EQ(model.image(), pkg.firmware);
    // The second transfer sends less than the whole image once the first got past its init packet.
    if (drop_at > pkg.init_packet.size()) EXPECT_LT(second.data_bytes, pkg.firmware.size() + pkg.init_packet.size());
  }
}

}  // namespace
}  // namespace ring
