// The object transfer against the virtual radio's DFU bootloader model (written apart from this
// client), put behind a DfuLink of our own on a manual clock: a whole transfer; a transfer that the
// link drops half-way, resumed by a second one from what the model reports; the device states to
// resume from, set up as the model's held state; and the model's faults, each with the client's
// text and a second transfer that then ends with the image.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/dfu/protocol.h"
#include "ring-core/src/util/hex.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "ring-core/tests/dfu/test_image.h"

namespace ring {
namespace {

using vradio::dfu_model::Bootloader;
using vradio::dfu_model::Event;

// A DfuLink over the byte-level model. The link can be dropped after a number of data bytes.
class ModelLink final : public DfuLink {
 public:
  // Opening a ModelLink tells the model that a connection has started. Only drop() tells it the
  // connection has closed; the class has no destructor that does this.
  ModelLink(Bootloader& model, async::Clock& clock) : model_(model), clock_(clock) { model_.link_opened(); }

  // When set, the link drops as soon as the running data-byte total reaches this value. The write
  // that crosses the value is still delivered to the model.
  std::optional<std::uint64_t> drop_after_data_bytes;
  // The total of bytes passed through write_data, counting the init packet and the firmware alike;
  // the resume test compares it with the package size.
  std::uint64_t data_bytes = 0;
  // Set by drop() or by a DropLink event from the model. After that, writes fail, and reads fail
  // once the queue is empty.
  bool lost = false;

  asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) override {
    // Yielding first makes every write a real suspension point on the io_context.
    co_await async::yield_now();
    if (lost) co_return Err(std::string("DFU connection lost"));
    // Whatever the model answers to this control write is queued as a notification or marks the
    // link as lost.
    take(model_.write_control(bytes));
    co_return Result<void, std::string>();
  }
  asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) override {
    co_await async::yield_now();
    if (lost) co_return Err(std::string("DFU connection lost"));
    data_bytes += bytes.size();
    take(model_.write_packet(bytes));
    // The threshold is checked after the model has taken the bytes, so the packet that reaches the
    // limit is not lost.
    if (drop_after_data_bytes && data_bytes >= *drop_after_data_bytes) drop();
    co_return Result<void, std::string>();
  }
  // Queued notifications are handed out even after the link is lost, so an answer the model gave
  // before the drop can still be read. On a live link with nothing queued, the call sleeps the
  // whole limit on the manual clock and then reports a timeout.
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
  // Throws away notifications that have not been read yet.
  void clear_responses() override { queue_.clear(); }

  // Repeated calls do nothing, so the model hears link_closed only once. The events from that call
  // are still queued.
  void drop() {
    if (lost) return;
    lost = true;
    take(model_.link_closed());
  }

 private:
  // Notify frames become responses and DropLink marks the link as lost. Events of any other kind
  // are ignored.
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

using test::image;

// The result goes into a shared slot that outlives the coroutine, so the caller can read it after
// draining the context.
asio::awaitable<void> transfer_into(std::shared_ptr<std::optional<Result<void, std::string>>> out, DfuLink& link,
                                    const DfuPackage& pkg, DfuProgressSink sink) {
  auto r = co_await dfu_protocol::transfer_object(link, pkg, DfuOptions{}, std::move(sink));
  out->emplace(std::move(r));
}

// Drains all ready work, then advances the manual clock to its next timer. It stops when the
// transfer is done or no timer is left; in the second case the result is "never ended".
Result<void, std::string> transfer(ModelLink& link, const DfuPackage& pkg, asio::io_context& ctx,
                                   test::ManualClock& clock, DfuProgressSink sink = nullptr) {
  auto out = std::make_shared<std::optional<Result<void, std::string>>>();
  auto probe = test::start(ctx, transfer_into(out, link, pkg, std::move(sink)));
  for (;;) {
    test::drain(ctx);
    if (probe->done || !clock.advance_to_next()) break;
  }
  // succeeded() checks the coroutine itself, separately from the Result it produced.
  EXPECT_TRUE(probe->succeeded());
  if (!out->has_value()) return Err(std::string("never ended"));
  return std::move(**out);
}

TEST(DfuModelTransfer, WholeTransferLeavesTheImage) {
  asio::io_context ctx;
  test::ManualClock clock;
  Bootloader model(nlohmann::json::object());
  // A 140-byte init packet and a 10000-byte firmware image.
  const DfuPackage pkg{image(140, 1), image(10000, 2)};
  ModelLink link(model, clock);
  auto r = transfer(link, pkg, ctx, clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(model.init_packet(), pkg.init_packet);
  EXPECT_EQ(model.image(), pkg.firmware);
}

TEST(DfuModelTransfer, DroppedTransferResumesFromTheDevice) {
  // The drop at 100 falls inside the 140-byte init packet. The drops at 4096, 5000 and 9990 fall
  // during the firmware, which together with the init packet makes 10140 data bytes.
  for (std::uint64_t drop_at : {100u, 4096u, 5000u, 9990u}) {
    SCOPED_TRACE(drop_at);
    asio::io_context ctx;
    test::ManualClock clock;
    Bootloader model(nlohmann::json::object());
    const DfuPackage pkg{image(140, 1), image(10000, 2)};
    {
      // The first link lives in its own scope. The model keeps its state across both links, and
      // that state is what the second transfer resumes from.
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
    if (drop_at > pkg.init_packet.size()) {
      // For example, after a drop at 4096 the second link must send fewer than the 10140 bytes of
      // a full transfer.
      EXPECT_LT(second.data_bytes, pkg.firmware.size() + pkg.init_packet.size());
    }
  }
}

// ---- Device states and faults set up through the model's scenario --------------------------------

using nlohmann::json;
using ring::to_hex;

// With the 4500-byte firmware of small_package this gives five data objects: four of 1000 bytes
// and one of 500.
constexpr std::uint32_t kMax = 1000;  // the model's data object size in these tables

// A 100-byte init packet and a 4500-byte firmware.
DfuPackage small_package() { return DfuPackage{image(100, 1), image(4500, 2)}; }

// Holds the outcome of one run, every progress report in order, and the counts of data and command
// Create requests.
struct ModelRun {
  Result<void, std::string> result;
  std::vector<OtaProgress> progress;
  std::size_t data_creates = 0;
  std::size_t command_creates = 0;
};

// One transfer over one link to `model`, counting the Create requests the client writes.
class CountingLink final : public DfuLink {
 public:
  // Forwards every call to the ModelLink it wraps and looks only at the control writes.
  explicit CountingLink(ModelLink& inner) : inner_(inner) {}
  std::size_t data_creates = 0;
  std::size_t command_creates = 0;
  asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) override {
    // A Create frame is 6 bytes: opcode 0x01, the object type, then a 4-byte size. Type 0x02
    // counts as data; any other type counts as command.
    if (bytes.size() == 6 && bytes[0] == 0x01) (bytes[1] == 0x02 ? data_creates : command_creates)++;
    co_return co_await inner_.write_control(std::move(bytes));
  }
  asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) override {
    co_return co_await inner_.write_data(std::move(bytes));
  }
  asio::awaitable<Result<DfuBytes, std::string>> read_response(std::uint64_t limit_ms) override {
    co_return co_await inner_.read_response(limit_ms);
  }
  void clear_responses() override { inner_.clear_responses(); }

 private:
  ModelLink& inner_;
};

// Drives the context the same way as transfer(), but with a fresh io_context and clock for each
// run. The model passed in keeps its state between runs.
ModelRun run_over(Bootloader& model, const DfuPackage& pkg) {
  asio::io_context ctx;
  test::ManualClock clock;
  ModelLink link(model, clock);
  CountingLink counting(link);
  auto progress = std::make_shared<std::vector<OtaProgress>>();
  auto out = std::make_shared<std::optional<Result<void, std::string>>>();
  auto probe = test::start(ctx, transfer_into(out, counting, pkg, [progress](const OtaProgress& p) {
    progress->push_back(p);
  }));
  for (;;) {
    test::drain(ctx);
    if (probe->done || !clock.advance_to_next()) break;
  }
  EXPECT_TRUE(probe->succeeded());
  // A transfer that never finished is reported as "never ended".
  ModelRun run{out->has_value() ? std::move(**out) : Result<void, std::string>(Err(std::string("never ended"))),
               *progress, counting.data_creates, counting.command_creates};
  return run;
}

// A held-data entry for the model's scenario: the bytes the device holds and how many of them
// count as executed.
json held_data(const DfuBytes& bytes, std::size_t executed) {
  return json{{"hex", to_hex(bytes)}, {"executed", executed}};
}

TEST(DfuModelTransfer, HeldStatesEndWithTheWholeImage) {
  const DfuPackage pkg = small_package();
  const json init = json{{"hex", to_hex(pkg.init_packet)}};
  // The first 3000 firmware bytes, which are three whole 1000-byte objects.
  const DfuBytes three(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax);
  DfuBytes three_bad = three;
  // Byte 2500 lies in the third object (bytes 2000 to 2999). The held CRC then no longer matches,
  // so that object is created again: three data Creates, for the third, fourth and fifth objects.
  three_bad[2500] ^= 0xFF;
  // 3050 bytes: three whole objects plus 50 bytes of the fourth.
  const DfuBytes mid(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax + 50);
  struct Case {
    std::string name;
    json held;
    json faults;
    std::size_t data_creates;
    std::size_t command_creates;
    std::vector<double> firmware_percents;
  };
  // The firmware percentages fit 5 + 95 × bytes executed / 4500 taken to a whole number. For
  // example, 1000 bytes gives 26.1, listed as 26, and 4500 bytes gives 100. A resumed case lists
  // only the reports after its resume point.
  const std::vector<Case> cases = {
      {"fresh", json::object(), {}, 5, 1, {26, 47, 68, 89, 100}},
      {"init packet complete: Execute only", json{{"command", json{{"hex", to_hex(pkg.init_packet)}, {"executed", false}}}}, {}, 5,
       0, {26, 47, 68, 89, 100}},
      {"three objects held, CRC match: Execute, then the rest",
       json{{"command", init}, {"data", held_data(three, 2 * kMax)}}, {}, 2, 0, {68, 89, 100}},
      {"three objects held, CRC mismatch: the third again",
       json{{"command", init}, {"data", held_data(three_bad, 2 * kMax)}}, {}, 3, 0, {68, 89, 100}},
      {"mid-object, CRC match: the rest without Create", json{{"command", init}, {"data", held_data(mid, 3 * kMax)}},
       {}, 1, 0, {89, 100}},
      {"mid-object, bad receipt there: the whole object again",
       json{{"command", init}, {"data", held_data(mid, 3 * kMax)}}, json::array({{{"kind", "prnCrc"}}}), 2, 0,
       {89, 100}},
      // Executed data stays through a data Create: only a new init packet makes the model drop it.
      {"offset beyond the image, partly executed: init packet again, then from the start",
       json{{"command", init}, {"data", held_data(image(5000, 9), 4 * kMax)}}, {}, 5, 1, {26, 47, 68, 89, 100}},
      {"offset beyond the image, all executed: init packet again, then from the start",
       json{{"command", init}, {"data", json{{"hex", to_hex(image(5000, 9))}}}}, {}, 5, 1, {26, 47, 68, 89, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A faults key is added only for the case that scripts one.
    json config{{"maxDataSize", kMax}, {"held", c.held}};
    if (!c.faults.is_null()) config["faults"] = c.faults;
    Bootloader model(config);
    const auto run = run_over(model, pkg);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(model.init_packet(), pkg.init_packet);
    EXPECT_EQ(model.image(), pkg.firmware);
    const json st = model.state();
    // value with the default -1 makes a missing key fail this check instead of passing it.
    EXPECT_EQ(st.value("ignoredBytes", -1), 0) << st.dump();
    // An empty fault list means every scripted fault fired.
    EXPECT_EQ(st.at("faults"), json::array()) << st.dump();
    EXPECT_EQ(run.data_creates, c.data_creates);
    EXPECT_EQ(run.command_creates, c.command_creates);
    // The expected progress is one init-packet report at 5, then the case's firmware percentages,
    // then one reboot report at 100.
    std::vector<OtaProgress> want{{5, "init-packet"}};
    for (double pc : c.firmware_percents) want.push_back({pc, "firmware"});
    want.push_back({100, "reboot"});
    ASSERT_EQ(run.progress.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(run.progress[i].percent, want[i].percent) << i;
      EXPECT_EQ(run.progress[i].phase, want[i].phase) << i;
    }
  }
}

// The little-endian hex of a 32-bit value. For example, 1000 gives e8030000.
std::string u32_hex(std::uint32_t v) {
  const DfuBytes b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                   static_cast<std::uint8_t>(v >> 24)};
  return to_hex(b);
}

TEST(DfuModelTransfer, ScenarioFaultsGiveTheClientsTexts) {
  const DfuPackage pkg{image(100, 1), image(1000, 2)};
  // The CRC the client expects in its receipt at offset 240.
  const std::uint32_t crc240 = dfu_protocol::crc32(0, std::span(pkg.firmware).first(240));
  // The shared prefix of the PRN failures; each case appends the offset and CRC that the faulty
  // receipt carried.
  const std::string prn_fail = "failed to write firmware object: still failing after 3 retries: DFU PRN check failed: "
                               "expected offset=240 crc=" + std::to_string(crc240) + ", got offset=";
  struct Case {
    std::string name;
    json faults;
    std::string error;  // empty: the transfer recovers
    std::size_t data_creates;
  };
  // The firmware is 1000 bytes, one object of kMax. A receipt that is wrong three times recovers
  // with four data Creates (the first plus three retries); a fourth wrong receipt exhausts the
  // retries. A case whose fault hits the init packet's Execute has no data Create yet, so it
  // counts 0.
  const std::vector<Case> cases = {
      {"receipt CRC wrong 3 times: recovers", json::array({{{"kind", "prnCrc"}, {"times", 3}}}), "", 4},
      {"receipt CRC wrong 4 times", json::array({{{"kind", "prnCrc"}, {"times", 4}}}),
       prn_fail + "240 crc=" + std::to_string(crc240 ^ 1), 4},
      {"receipt offset wrong 3 times: recovers", json::array({{{"kind", "prnOffset"}, {"times", 3}}}), "", 4},
      {"receipt offset wrong 4 times", json::array({{{"kind", "prnOffset"}, {"times", 4}}}),
       prn_fail + "241 crc=" + std::to_string(crc240), 4},
      {"receipt of another opcode: retried",
       json::array({{{"kind", "prnReplace"}, {"hex", "6004010000000000000000"}}}), "", 2},
      {"short receipt", json::array({{{"kind", "prnReplace"}, {"hex", "600301"}}}),
       "malformed DFU PRN notification (expected 11 bytes, got 3): 600301", 1},
      {"receipt withheld", json::array({{{"kind", "prnWithhold"}}}),
       "DFU control point response timed out (20000ms)", 1},
      {"Create refused", json::array({{{"kind", "result"}, {"op", 1}, {"type", 2}, {"result", 4}}}),
       "DFU operation failed (op=0x1): insufficient resources (object size exceeds device limit); frame=600104", 1},
      {"Execute extended error", json::array({{{"kind", "result"}, {"op", 4}, {"extended", 7}}}),
       "DFU operation failed (op=0x4): extended error 0x7; frame=60040b07", 0},
      {"Select not permitted", json::array({{{"kind", "result"}, {"op", 6}, {"type", 2}, {"result", 8}}}),
       "DFU operation failed (op=0x6): operation not permitted; frame=600608", 0},
      {"truncated Create answer", json::array({{{"kind", "truncate"}, {"op", 1}, {"bytes", 2}}}),
       "truncated DFU response frame: expected op=0x1, got 6001", 0},
      {"extended error without its byte", json::array({{{"kind", "replace"}, {"op", 4}, {"hex", "60040b"}}}),
       "truncated DFU extended error response (op=0x4): 60040b", 0},
      {"long Create answer", json::array({{{"kind", "extend"}, {"op", 1}, {"type", 2}}}),
       "malformed DFU success response (op=0x1, expected 3 bytes, got 4): 60010100", 1},
      {"long checksum answer", json::array({{{"kind", "extend"}, {"op", 3}, {"type", 2}}}),
       "malformed DFU success response (op=0x3, expected 11 bytes, got 12): 600301" + u32_hex(1000) +
           u32_hex(dfu_protocol::crc32(0, pkg.firmware)) + "00",
       1},
      {"answer to another opcode", json::array({{{"kind", "replace"}, {"op", 2}, {"hex", "600401"}}}),
       "unexpected DFU response frame: expected op=0x2, got 600401", 0},
      {"4 stray receipts before Create: skipped",
       json::array({{{"kind", "strayPrn"}, {"op", 1}, {"type", 2}, {"count", 4}}}), "", 1},
      {"5 stray receipts before Create",
       json::array({{{"kind", "strayPrn"}, {"op", 1}, {"type", 2}, {"count", 5}}}),
       "unexpected DFU response frame: expected op=0x1, got 600301" + u32_hex(0) + u32_hex(0), 1},
      {"silence on Execute", json::array({{{"kind", "silence"}, {"op", 4}}}),
       "DFU control point response timed out (20000ms)", 0},
      {"link lost instead of the checksum answer", json::array({{{"kind", "dropLink"}, {"op", 3}, {"type", 2}}}),
       "DFU connection lost", 1},
      {"init packet executed, its answer lost with the link",
       json::array({{{"kind", "dropLink"}, {"op", 4}, {"type", 1}, {"when", "after"}}}), "DFU connection lost", 0},
      {"link lost after 500 bytes", json::array({{{"kind", "dropAfterBytes"}, {"bytes", 500}}}), "DFU connection lost",
       1},
  };
  // Each case uses a fresh model configured with only its own fault list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bootloader model(json{{"maxDataSize", kMax}, {"faults", c.faults}});
    const auto run = run_over(model, pkg);
    EXPECT_EQ(run.data_creates, c.data_creates);
    // A fault still listed after the run never fired, so the case would not have tested it.
    EXPECT_EQ(model.state().at("faults"), json::array()) << "the fault never fired";
    if (c.error.empty()) {
      ASSERT_TRUE(run.result.ok()) << run.result.error();
      EXPECT_EQ(model.image(), pkg.firmware);
      continue;
    }
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    // Whatever the fault left behind, a second transfer over a fresh link ends with the image.
    if (!model.rebooted()) {
      model.clear_faults();
      const auto again = run_over(model, pkg);
      ASSERT_TRUE(again.result.ok()) << again.result.error();
      EXPECT_EQ(model.init_packet(), pkg.init_packet);
      EXPECT_EQ(model.image(), pkg.firmware);
    }
  }
}

}  // namespace
}  // namespace ring
