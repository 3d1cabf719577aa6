// The Secure DFU object transfer over the bootloader model behind a fake link, on a manual clock:
// answer validation, device states to resume from, receipt checks and retries, progress.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/dfu/protocol.h"
#include "ring-core/tests/support/fake_dfu.h"
#include "ring-core/tests/dfu/test_image.h"

namespace ring {
namespace {

namespace p = dfu_protocol;
using test::FakeDfuDevice;
using test::FakeDfuLink;

using test::image;

// Builds a receipt frame: response code 0x60, checksum op 0x03, success 0x01, then the offset and
// the CRC, each as four little-endian bytes, for 11 bytes in all. With offset 240 and CRC 7 the
// frame is 60 03 01 f0 00 00 00 07 00 00 00.
DfuBytes prn(std::uint32_t offset, std::uint32_t crc) {
  DfuBytes f{0x60, 0x03, 0x01};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return f;
}

// Drives one coroutine to its end on a fresh io_context and manual clock.
class Harness {
 public:
  asio::io_context ctx;
  test::ManualClock clock;
  FakeDfuDevice device;
  // The link is built from the device and the clock, so it must stay declared after both: members
  // are initialised in declaration order.
  FakeDfuLink link{device, clock};

  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    auto probe = test::start(ctx, store(std::move(op), out));
    EXPECT_TRUE(test::run_to_end(ctx, clock, *probe)) << "the operation never ends";
    EXPECT_TRUE(probe->succeeded());
    return std::move(**out);
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
  }
};

// One answer-check case. A set payload means success with exactly those bytes is expected. A
// nullopt payload means the error text must match exactly.
struct ResponseCase {
  std::string name;
  std::uint8_t op;
  std::vector<DfuBytes> frames;  // the device's answers to the request
  std::optional<DfuBytes> payload;
  std::string error;
};

// Length rules read from the cases: a Create success is 3 bytes, a checksum success 11 and a
// Select success 15. Error frames are 3 bytes, except extended error 0x0B, which needs exactly 4.
// Up to four stray receipts are skipped while another op's answer is awaited, and the fifth is
// reported as an unexpected frame. For op 0x03, a receipt is itself the answer, and its payload is
// the 8 bytes after the result code.
TEST(DfuCheckResponse, FramesGivePayloadOrText) {
  const DfuBytes p1 = prn(240, 7);
  std::vector<ResponseCase> cases = {
      {"four stray receipts skipped", 0x01, {p1, p1, p1, p1, {0x60, 0x01, 0x01}}, DfuBytes{}, ""},
      {"fifth stray receipt fails", 0x01, {p1, p1, p1, p1, p1, {0x60, 0x01, 0x01}}, std::nullopt,
       "unexpected DFU response frame: expected op=0x1, got 600301f000000007000000"},
      {"a receipt is the checksum answer", 0x03, {p1}, DfuBytes{0xf0, 0, 0, 0, 7, 0, 0, 0}, ""},
      {"select payload", 0x06, {{0x60, 0x06, 0x01, 0, 0x10, 0, 0, 5, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde}},
       DfuBytes{0, 0x10, 0, 0, 5, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde}, ""},
      {"insufficient resources", 0x01, {{0x60, 0x01, 0x04}}, std::nullopt,
       "DFU operation failed (op=0x1): insufficient resources (object size exceeds device limit); frame=600104"},
      {"extended error", 0x04, {{0x60, 0x04, 0x0B, 0x07}}, std::nullopt,
       "DFU operation failed (op=0x4): extended error 0x7; frame=60040b07"},
      {"extended error without its byte", 0x04, {{0x60, 0x04, 0x0B}}, std::nullopt,
       "truncated DFU extended error response (op=0x4): 60040b"},
      {"extended error too long", 0x04, {{0x60, 0x04, 0x0B, 0x07, 0x00}}, std::nullopt,
       "malformed DFU extended error response (op=0x4, expected 4 bytes, got 5): 60040b0700"},
      {"truncated", 0x01, {{0x60, 0x01}}, std::nullopt, "truncated DFU response frame: expected op=0x1, got 6001"},
      {"empty", 0x06, {{}}, std::nullopt, "truncated DFU response frame: expected op=0x6, got "},
      {"wrong response code", 0x01, {{0x61, 0x01, 0x01}}, std::nullopt,
       "unexpected DFU response frame: expected op=0x1, got 610101"},
      {"wrong opcode", 0x01, {{0x60, 0x04, 0x01}}, std::nullopt,
       "unexpected DFU response frame: expected op=0x1, got 600401"},
      {"short select success", 0x06, {{0x60, 0x06, 0x01}}, std::nullopt,
       "malformed DFU success response (op=0x6, expected 15 bytes, got 3): 600601"},
      {"long create success", 0x01, {{0x60, 0x01, 0x01, 0x00}}, std::nullopt,
       "malformed DFU success response (op=0x1, expected 3 bytes, got 4): 60010100"},
      {"short checksum success", 0x03, {{0x60, 0x03, 0x01, 1, 2}}, std::nullopt,
       "malformed DFU success response (op=0x3, expected 11 bytes, got 5): 6003010102"},
      {"unknown result", 0x01, {{0x60, 0x01, 0x09}}, std::nullopt,
       "DFU operation failed (op=0x1): result=0x9; frame=600109"},
      {"unknown result, two digits", 0x06, {{0x60, 0x06, 0x6F}}, std::nullopt,
       "DFU operation failed (op=0x6): result=0x6f; frame=60066f"},
      {"invalid opcode", 0x02, {{0x60, 0x02, 0x00}}, std::nullopt,
       "DFU operation failed (op=0x2): invalid opcode; frame=600200"},
      {"invalid object", 0x04, {{0x60, 0x04, 0x05}}, std::nullopt,
       "DFU operation failed (op=0x4): invalid object (init packet check failed or object state is illegal); "
       "frame=600405"},
      {"error with a payload", 0x01, {{0x60, 0x01, 0x0A, 0x00}}, std::nullopt,
       "malformed DFU error response (op=0x1, expected 3 bytes, got 4): 60010a00"},
      {"silence", 0x01, {}, std::nullopt, "DFU control point response timed out (20000ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so no device or clock state leaks from one case into the next.
    Harness h;
    // Every control request gets this case's frames as its answer. An empty list, as in "silence",
    // leaves the request unanswered until the 20000ms limit. Capturing c by reference is fine
    // because the run ends inside this iteration.
    h.device.on_control = [&](const DfuBytes&) { return std::optional(c.frames); };
    p::DfuSession s;
    s.link = &h.link;
    // The request is just the opcode byte; only the answer framing is under test.
    auto r = h.run(p::check_response(s, DfuBytes{c.op}, c.op));
    if (c.payload) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, *c.payload);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      // None of these framing or result failures is marked retryable.
      EXPECT_FALSE(r.error().retry);
    }
  }
}

TEST(DfuCheckResponse, LinkFailurePassesThrough) {
  Harness h;
  // Losing the link before the request makes the link's own failure come back unchanged and not
  // retryable.
  h.link.state()->lose();
  p::DfuSession s;
  s.link = &h.link;
  auto r = h.run(p::check_response(s, DfuBytes{0x04}, 0x04));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "DFU connection lost");
  EXPECT_FALSE(r.error().retry);
}

// validate_lengths checks init packet, firmware, packet size and timeout in that order. Each case
// fixes the earlier fields to 1 and leaves the rest at 0, so only the first failing field's
// message can appear.
TEST(DfuValidateLengths, FirstFailureInOrder) {
  struct Case {
    std::uint64_t init, fw, packet, timeout;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "DFU package init packet is empty"},
      {1, 0, 0, 0, "DFU package firmware is empty"},
      {1, 1, 0, 0, "DFU packetSize must be greater than 0"},
      {1, 1, 1, 0, "DFU requestTimeoutMs must be greater than 0"},
      {1, 1, 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto r = p::validate_lengths(c.init, c.fw, c.packet, c.timeout);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
}

TEST(DfuCrc, PublishedCheckValueAndCarriedForward) {
  const DfuBytes nine{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9.
  EXPECT_EQ(p::crc32(0, nine), 0xCBF43926u);
  const std::span<const std::uint8_t> all(nine);
  // Passing an earlier CRC as the seed continues it: the first 4 bytes and then the other 5 give
  // the same value as all 9 at once.
  EXPECT_EQ(p::crc32(p::crc32(0, all.first(4)), all.subspan(4)), 0xCBF43926u);
  // hex_byte does not pad, so 0x06 prints as 0x6; the error texts above rely on this.
  EXPECT_EQ(p::hex_byte(0x06), "0x6");
  EXPECT_EQ(p::hex_byte(0x60), "0x60");
  // Create is op 0x01, then the object type, then the size as four little-endian bytes.
  EXPECT_EQ(p::create_request(0x02, 0x01020304), (DfuBytes{0x01, 0x02, 0x04, 0x03, 0x02, 0x01}));
  // Set PRN is op 0x02 followed by the interval as two little-endian bytes.
  EXPECT_EQ(p::set_prn_request(0x0102), (DfuBytes{0x02, 0x02, 0x01}));
}

// ---- The whole transfer ------------------------------------------------------------------------

constexpr std::uint32_t kMax = 1000;  // the model's data object size in these tests

struct TransferRun {
  Result<void, std::string> result;
  std::vector<OtaProgress> progress;
};

TransferRun transfer(Harness& h, const DfuPackage& pkg, DfuOptions options = {}) {
  auto progress = std::make_shared<std::vector<OtaProgress>>();
  // The progress callback holds the shared vector, so recording stays valid wherever the callback
  // is invoked. The vector is copied out once the run has ended.
  auto r = h.run(p::transfer_object(h.link, pkg, options, [progress](const OtaProgress& p) { progress->push_back(p); }));
  return {std::move(r), *progress};
}

// Counts Create requests of one object type: 6-byte requests starting with 0x01 and that type
// byte. The tests use 0x01 for the init packet and 0x02 for firmware objects.
std::size_t creates_of(const FakeDfuDevice& d, std::uint8_t type) {
  std::size_t n = 0;
  for (const auto& r : d.requests) n += r.size() == 6 && r[0] == 0x01 && r[1] == type;
  return n;
}

// The init packet defaults to 100 bytes.
DfuPackage package(std::size_t fw, std::size_t init = 100) { return DfuPackage{image(init, 1), image(fw, 2)}; }

// A starting device state, plus the Create counts and firmware progress values expected when the
// transfer resumes from it.
struct StateCase {
  std::string name;
  std::function<void(FakeDfuDevice&, const DfuPackage&)> state;
  std::size_t data_creates;
  std::size_t command_creates;
  std::vector<double> firmware_percents;
};

// 4500 bytes at 1000 per object make five data objects, the last one 500 bytes. Firmware progress
// runs from 5 to 100 over the executed bytes. For example, 1000 bytes done gives 5 + 95 × 1000 /
// 4500 ≈ 26.1, reported as 26, and 3000 gives 68.3, reported as 68.
TEST(DfuTransfer, DeviceStatesEndWithTheWholeImage) {
  const DfuPackage pkg = package(4500);
  auto init_done = [](FakeDfuDevice& d, const DfuPackage& pkg) { d.command.held = pkg.init_packet; };
  std::vector<StateCase> cases = {
      {"fresh", [](FakeDfuDevice&, const DfuPackage&) {}, 5, 1, {26, 47, 68, 89, 100}},
      {"init packet complete: Execute only", init_done, 5, 0, {26, 47, 68, 89, 100}},
      {"three objects held, CRC match: Execute, then the rest",
       [&](FakeDfuDevice& d, const DfuPackage& pkg) {
         init_done(d, pkg);
         d.data.held.assign(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax);
         // With 3000 bytes held and 2000 executed, the third object is complete but not yet
         // executed. A matching CRC lets the transfer just Execute it, so only objects four and
         // five need a Create.
         d.data.executed = 2 * kMax;  // the third one waits for its Execute
       },
       2, 0, {68, 89, 100}},
      {"three objects held, CRC mismatch: the third again",
       [&](FakeDfuDevice& d, const DfuPackage& pkg) {
         init_done(d, pkg);
         d.data.held.assign(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax);
         // Flipping one byte inside the third object breaks the CRC of the held data. The third
         // object is therefore created and sent again, giving three data Creates.
         d.data.held[2500] ^= 0xFF;
         d.data.executed = 2 * kMax;
       },
       3, 0, {68, 89, 100}},
      {"mid-object, CRC match: the rest without Create",
       [&](FakeDfuDevice& d, const DfuPackage& pkg) {
         init_done(d, pkg);
         d.data.held.assign(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax + 50);
         // Fifty bytes into the fourth object, a matching CRC lets the transfer send only the
         // remaining 950 bytes. Only the fifth object needs a Create.
         d.data.executed = 3 * kMax;
       },
       1, 0, {89, 100}},
      {"mid-object, retryable failure there: the whole object again",
       [&](FakeDfuDevice& d, const DfuPackage& pkg) {
         init_done(d, pkg);
         d.data.held.assign(pkg.firmware.begin(), pkg.firmware.begin() + 3 * kMax + 50);
         d.data.executed = 3 * kMax;
         // One bad checksum makes the resumed fourth object fail in a retryable way. It is then
         // created again from its start, giving two Creates.
         d.bad_checksums = 1;
       },
       2, 0, {89, 100}},
      {"offset beyond the image: init packet again, then from the start",
       [&](FakeDfuDevice& d, const DfuPackage& pkg) {
         init_done(d, pkg);
         // A device offset of 5000 is past the 4500-byte image, so nothing held is trusted. The
         // init packet is sent again, and the firmware is sent from byte 0.
         d.data.held = image(5000, 9);
       },
       5, 1, {26, 47, 68, 89, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The object limit is set before the case's state, so every case sees kMax.
    h.device.data.max_size = kMax;
    c.state(h.device, pkg);
    auto run = transfer(h, pkg);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(h.device.data.held, pkg.firmware);
    EXPECT_EQ(h.device.data.executed, pkg.firmware.size());
    EXPECT_EQ(h.device.command.held, pkg.init_packet);
    EXPECT_EQ(h.device.command.executed, pkg.init_packet.size());
    EXPECT_EQ(creates_of(h.device, 0x02), c.data_creates);
    EXPECT_EQ(creates_of(h.device, 0x01), c.command_creates);
    // Every run reports the init packet at 5, then one firmware value per executed object, then
    // reboot at 100.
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

TEST(DfuTransfer, MidObjectResumeWritesOnlyTheRest) {
  const DfuPackage pkg = package(4500);
  Harness h;
  h.device.data.max_size = kMax;
  h.device.command.held = pkg.init_packet;
  // The state is three executed objects plus 50 bytes of the fourth, held but not executed.
  h.device.data.held.assign(pkg.firmware.begin(), pkg.firmware.begin() + 3050);
  h.device.data.executed = 3000;
  ASSERT_TRUE(transfer(h, pkg).result.ok());
  // 950 bytes complete the fourth object, 500 make the fifth.
  EXPECT_EQ(h.device.data_bytes, 950u + 500u);
  // After the data Select: checksum and Execute for the fourth object, then Create for the fifth.
  std::vector<std::uint8_t> ops;
  // Records each control request's opcode. Data packets are not in requests, so the 950 and 500
  // bytes don't show up here.
  for (const auto& r : h.device.requests) ops.push_back(r[0]);
  // The order is: Set PRN, Select command, Execute of the init packet already held, then Select
  // data. After that, checksum and Execute finish object four, and Create, checksum and Execute
  // handle object five.
  EXPECT_EQ(ops, (std::vector<std::uint8_t>{0x02, 0x06, 0x04, 0x06, 0x03, 0x04, 0x01, 0x03, 0x04}));
}

TEST(DfuTransfer, SmallImageIsOneObject) {
  const DfuPackage pkg = package(100);
  Harness h;
  auto run = transfer(h, pkg);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // 100 bytes fit in a single object, so firmware progress jumps straight to 100.
  ASSERT_EQ(run.progress.size(), 3u);
  EXPECT_EQ(run.progress[0].percent, 5);
  EXPECT_EQ(run.progress[1].percent, 100);
  EXPECT_EQ(run.progress[1].phase, "firmware");
  EXPECT_EQ(run.progress[2].percent, 100);
  EXPECT_EQ(run.progress[2].phase, "reboot");
  EXPECT_EQ(creates_of(h.device, 0x02), 1u);
}

TEST(DfuTransfer, ReceiptsReadEvery240Bytes) {
  const DfuPackage pkg = package(1000, 100);
  struct Case {
    std::uint16_t interval;
    std::size_t receipts;
  };
  // The 5-packet init packet implies 20-byte packets, so interval 12 means a receipt every 240
  // bytes. The 1000-byte firmware then gets receipts at 240, 480, 720 and 960, which is 4, while
  // the 100-byte init packet gets none. Interval 0 turns receipts off. Interval 1 gives one
  // receipt per packet: 5 + 50 = 55.
  for (Case c : {Case{12, 4}, Case{0, 0}, Case{1, 50 + 5}}) {
    SCOPED_TRACE(c.interval);
    Harness h;
    DfuOptions o;
    o.prnInterval = c.interval;
    ASSERT_TRUE(transfer(h, pkg, o).result.ok());
    // One read per control request, plus one per receipt (100-byte init packet: 5 packets).
    EXPECT_EQ(h.link.reads, h.device.requests.size() + c.receipts);
  }
}

TEST(DfuTransfer, BadReceiptsRetryTheObject) {
  const DfuPackage pkg = package(1000);
  {
    Harness h;
    // Three bad receipt CRCs, then a good one: the firmware object is created once plus three
    // retries, and it still ends complete.
    h.device.bad_prn_crcs = 3;
    ASSERT_TRUE(transfer(h, pkg).result.ok());
    EXPECT_EQ(creates_of(h.device, 0x02), 4u);
    EXPECT_EQ(h.device.data.held, pkg.firmware);
  }
  {
    Harness h;
    // A fourth bad receipt exhausts the three retries. The error quotes the first receipt, at
    // offset 240, where the device reports the expected CRC with its lowest bit flipped.
    h.device.bad_prn_crcs = 4;
    auto run = transfer(h, pkg);
    ASSERT_FALSE(run.result.ok());
    // The expected receipt CRC covers only the first 240 firmware bytes, where the first receipt
    // falls.
    const std::uint32_t crc = p::crc32(0, std::span(pkg.firmware).first(240));
    EXPECT_EQ(run.result.error(), "failed to write firmware object: still failing after 3 retries: DFU PRN check "
                                  "failed: expected offset=240 crc=" +
                                      std::to_string(crc) + ", got offset=240 crc=" + std::to_string(crc ^ 1));
    EXPECT_EQ(creates_of(h.device, 0x02), 4u);
  }
}

TEST(DfuTransfer, FailuresBeforeOrInsteadOfObjects) {
  struct Case {
    std::string name;
    std::function<void(FakeDfuDevice&)> setup;
    // By default each case uses a 1000-byte image and expects no data Create.
    std::size_t fw = 1000;
    std::string error;
    std::size_t data_creates = 0;
  };
  const std::vector<Case> cases = {
      {"data maximum 0", [](FakeDfuDevice& d) { d.data.max_size = 0; }, 1000,
       "DFU data object maxSize must be greater than 0"},
      {"init packet above the device limit", [](FakeDfuDevice& d) { d.command.max_size = 50; }, 1000,
       "init packet length (100) exceeds device limit (maxSize=50)"},
      {"final checksum keeps failing", [](FakeDfuDevice& d) { d.bad_checksums = 100; }, 1000,
       "failed to write init packet: still failing after 3 retries: init packet final CRC check failed: device "
       "data does not match expected"},
      {"create refused", [](FakeDfuDevice& d) {
         // Only the data Create gets an answer of its own, insufficient resources. Returning
         // nullopt leaves every other request to the model. The refusal is not retried, so exactly
         // one data Create is sent.
         d.on_control = [](const DfuBytes& r) -> std::optional<std::vector<DfuBytes>> {
           if (r[0] == 0x01 && r[1] == 0x02) return std::vector<DfuBytes>{{0x60, 0x01, 0x04}};
           return std::nullopt;
         };
       }, 1000, "DFU operation failed (op=0x1): insufficient resources (object size exceeds device limit); frame=600104", 1},
      {"receipts never come (not retried)", [](FakeDfuDevice& d) {
         d.on_control = [](const DfuBytes& r) -> std::optional<std::vector<DfuBytes>> {
           // Set PRN is acknowledged here, so the transfer expects receipts that the model never
           // sends. The wait then times out, and the timeout is not retried.
           if (r[0] == 0x02) {  // the model keeps receipts off; Set PRN answered here
             return std::vector<DfuBytes>{{0x60, 0x02, 0x01}};
           }
           return std::nullopt;
         };
       }, 1000, "DFU control point response timed out (20000ms)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h.device);
    auto run = transfer(h, package(c.fw));
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(creates_of(h.device, 0x02), c.data_creates);
  }
}

TEST(DfuTransfer, EmptyImagesFailBeforeAnyRequest) {
  Harness h;
  auto run = transfer(h, DfuPackage{{}, image(10, 1)});
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "DFU package init packet is empty");
  // An empty init packet is rejected by the length checks before anything is sent to the device.
  EXPECT_TRUE(h.device.requests.empty());
}

TEST(DfuTransfer, CancelledTransferStopsAtOnce) {
  // A device that never answers: the transfer waits on its time limit; cancelling ends it.
  Harness h;
  // An empty frame list leaves every request unanswered.
  h.device.on_control = [](const DfuBytes&) { return std::optional(std::vector<DfuBytes>{}); };
  const DfuPackage pkg = package(100);
  auto probe = test::start(h.ctx, [](FakeDfuLink& link, const DfuPackage& pkg) -> asio::awaitable<void> {
    (void)co_await p::transfer_object(link, pkg, DfuOptions{}, nullptr);
  }(h.link, pkg));
  test::drain(h.ctx);
  // The transfer is parked on its single response timer, which only the manual clock could fire.
  ASSERT_FALSE(probe->done);
  EXPECT_EQ(h.clock.pending(), 1u);
  // Aborting must end the coroutine as failed and remove its timer, without any clock advance.
  probe->abort();
  test::drain(h.ctx);
  EXPECT_TRUE(probe->failed());
  EXPECT_EQ(h.clock.pending(), 0u);
}

}  // namespace
}  // namespace ring
