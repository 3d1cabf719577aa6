// The byte-level bootloader against the tests' own object-transfer client: a whole transfer, the
// answers to single requests, the resume states and the injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/dfu_model/tests/dfu_client.h"

namespace vradio::dfu_model::test {
namespace {

using nlohmann::json;

// 140-byte init packet; the image is 13288 bytes, split by the 4096-byte default data limit into
// 4096, 4096, 4096 and 1000.
const Bytes kInit = pattern(140, 1);
const Bytes kImage = pattern(3 * 4096 + 1000, 2);  // four objects, the last one partial

// Turns hex digit pairs into bytes; an odd trailing digit is dropped, an empty string gives no
// bytes, and std::stoi throws on a non-hex pair.
Bytes frame_of(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Little-endian hex of a 32-bit value: 140 gives "8c000000", as the answers and Create requests
// carry it.
std::string le32(std::uint32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return hex_of(b);
}

// The notifications a request gives, as hex.
std::vector<std::string> answers(Bootloader& boot, const std::string& request) {
  // Every event of one control write becomes a string: a notification as hex, a dropped link as
  // "drop", and any other event as "reboot:" plus its firmware.
  std::vector<std::string> out;
  for (const Event& e : boot.write_control(frame_of(request))) {
    out.push_back(e.kind == Event::Kind::Notify ? hex_of(e.frame) : e.kind == Event::Kind::DropLink ? "drop" : "reboot:" + e.firmware);
  }
  return out;
}

TEST(DfuModelTransfer, FullTransferHoldsTheImageAndReboots) {
  // The image length tells the bootloader when the last object completes the update; 2.1.0 is what
  // it reboots with.
  Bootloader boot(json{{"imageLength", kImage.size()}, {"firmware", "2.1.0"}});
  // FakeLink drives the bootloader directly and records the requests, the notification count, the
  // reboot firmware and whether the link was lost.
  FakeLink link(boot);
  Client client(link, {});
  EXPECT_EQ(client.transfer(kInit, kImage), "");
  EXPECT_EQ(boot.init_packet(), kInit);
  EXPECT_EQ(boot.image(), kImage);
  EXPECT_TRUE(boot.rebooted());
  ASSERT_TRUE(link.rebooted_with.has_value());
  EXPECT_EQ(*link.rebooted_with, "2.1.0");
  EXPECT_TRUE(link.lost) << "the reboot drops the link";
  EXPECT_TRUE(client.retried.empty());
  // The values fit 5 for the init packet and 95 shared over image bytes: 5 + 95 × 4096 / 13288 ≈
  // 34.3, shown as 34.
  EXPECT_EQ(client.percents, (std::vector<double>{5, 34, 63, 92, 100}));

  // The requests: Set PRN; the init packet as one command object; four data objects.
  std::vector<std::string> ops;
  // Only control-point writes are recorded as requests; packets are not among them.
  for (const Bytes& r : link.requests) ops.push_back(hex_of(r));
  // 020c00 sets a receipt every 12 packets (0x000c little-endian); the command object is selected,
  // created with 140, checksummed and executed, then each data object is created, checksummed and
  // executed.
  const std::vector<std::string> expected{
      "020c00", "0601", "0101" + le32(140), "03", "04", "0602",
      "0102" + le32(4096), "03", "04", "0102" + le32(4096), "03", "04",
      "0102" + le32(4096), "03", "04", "0102" + le32(1000), "03", "04"};
  EXPECT_EQ(ops, expected);
  // A receipt after every 12 packets of 20 bytes: per object, its packets / 12, plus the answers.
  const std::size_t prns = (7 / 12) + 3 * (205 / 12) + (50 / 12);
  EXPECT_EQ(link.notifications, prns + expected.size());
  EXPECT_EQ(boot.state()["data"]["executed"], kImage.size());
}

// With no image length the bootloader cannot know the last object, so it reboots only when the
// link closes, with the default firmware 2.0.0; prn_interval 0 turns receipts off.
TEST(DfuModelTransfer, WithoutImageLengthTheRebootFollowsTheLastClose) {
  Bootloader boot(json::object());
  FakeLink link(boot);
  Client client(link, {.prn_interval = 0});
  EXPECT_EQ(client.transfer(kInit, kImage), "");
  EXPECT_FALSE(boot.rebooted());
  link.close();
  EXPECT_TRUE(boot.rebooted());
  EXPECT_EQ(link.rebooted_with, "2.0.0");
}

// Single requests and their answers, each on a fresh bootloader unless `setup` prepares it.
TEST(DfuModelTransfer, AnswersToSingleRequests) {
  // One control request, the scenario and setup requests before it, and the exact notifications it
  // must give.
  struct Case {
    const char* what;
    json scenario;
    std::vector<std::string> setup;
    std::string request;
    std::vector<std::string> answer;
  };
  // The CRC-32 of no bytes is 0 (see Crc32CarriesOnAcrossPieces), so an empty object answers with
  // a zero CRC.
  const std::string empty_crc = le32(0);
  // Answers are 60, the request's opcode and a result byte (01 success), then for Select the
  // limit, offset and CRC, and for Checksum the offset and CRC; the command limit defaults to 512
  // and the data limit to 4096; a held object counts as executed unless "executed" is false; an
  // empty write gives no answer.
  const std::vector<Case> cases{
      {"select command, nothing held", json::object(), {}, "0601", {"600601" + le32(512) + le32(0) + empty_crc}},
      {"select data, limit from the scenario", json{{"maxDataSize", 2048}}, {}, "0602", {"600601" + le32(2048) + le32(0) + empty_crc}},
      {"create beyond the maximum", json::object(), {}, "0101" + le32(513), {"600104"}},
      {"create data beyond the maximum", json{{"held", {{"command", {{"hex", "01"}}}}}}, {}, "0102" + le32(4097), {"600104"}},
      {"create of size 0", json::object(), {}, "0101" + le32(0), {"600103"}},
      {"create of an unknown object type", json::object(), {}, "0103" + le32(10), {"600107"}},
      {"select of an unknown object type", json::object(), {}, "0609", {"600607"}},
      {"create data before an executed init packet", json::object(), {}, "0102" + le32(10), {"600108"}},
      {"execute with nothing created", json::object(), {}, "04", {"600408"}},
      {"execute of an incomplete command object", json::object(), {"0101" + le32(4)}, "04", {"600408"}},
      {"execute of a rejected init packet", json{{"rejectInit", true}, {"held", {{"command", {{"hex", "01"}, {"executed", false}}}}}}, {}, "04",
       {"600405"}},
      {"set PRN with a short frame", json::object(), {}, "0201", {"600203"}},
      {"create with a short frame", json::object(), {}, "010100", {"600103"}},
      {"unknown opcode", json::object(), {}, "09", {"600902"}},
      {"checksum of the current object", json{{"held", {{"command", {{"hex", "0102"}}}}}}, {"0601"}, "03",
       {"600301" + le32(2) + le32(crc32(frame_of("0102")))}},
      {"execute of an executed object again", json{{"held", {{"command", {{"hex", "0102"}}}}}}, {"0601"}, "04", {"600401"}},
      {"empty write", json::object(), {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bootloader boot(c.scenario);
    // Setup answers are discarded; only the state they leave matters.
    for (const std::string& s : c.setup) answers(boot, s);
    EXPECT_EQ(answers(boot, c.request), c.answer);
  }
}

// Two bytes with no object open are ignored; of three bytes into a 2-byte object the first two are
// kept and the last is ignored, so three are counted.
TEST(DfuModelTransfer, PacketsOutsideAnObjectAreIgnored) {
  Bootloader boot(json::object());
  EXPECT_TRUE(boot.write_packet(frame_of("0102")).empty());
  answers(boot, "0101" + le32(2));
  EXPECT_TRUE(boot.write_packet(frame_of("aabbcc")).empty());
  EXPECT_EQ(boot.init_packet(), frame_of("aabb"));
  EXPECT_EQ(boot.state()["ignoredBytes"], 3);
}

// What the bootloader holds when a client comes back, the Select answers that tell the client,
// and the road the client takes from there.
TEST(DfuModelTransfer, ResumeStates) {
  // The first n image bytes, as the bootloader would hold them after n bytes arrived.
  auto prefix = [](std::size_t n) { return Bytes(kImage.begin(), kImage.begin() + n); };
  Bytes corrupted = prefix(8192);
  // One bit flipped in the second object, so the held bytes no longer match the client's image.
  corrupted[5000] ^= 0x40;
  struct Case {
    const char* what;
    json held;
    std::uint32_t offset;
    std::uint32_t crc;
    // first_requests is compared against the control requests that follow the data Select in the
    // order sent.
    std::uint32_t start;  // where the client's own objects begin
    std::vector<std::string> first_requests;  // after the data Select
  };
  const json init_held{{"hex", hex_of(kInit)}};
  // With the init packet held the client executes it rather than sending it again; whole matching
  // objects are executed again (answered 600401) and skipped; a partial object is checksummed,
  // completed by packets, then executed; a CRC mismatch sends the client back to the executed end,
  // 4096, to recreate the object.
  const std::vector<Case> cases{
      {"nothing held", json::object(), 0, 0, 0, {"0101" + le32(140)}},
      {"init packet held, no data", json{{"command", init_held}}, 0, 0, 0, {"04", "0602", "0102" + le32(4096)}},
      {"whole objects held and executed, CRC matching", json{{"command", init_held}, {"data", {{"hex", hex_of(prefix(8192))}}}},
       8192, crc32(prefix(8192)), 8192, {"04", "0602", "04", "0102" + le32(4096)}},
      {"whole objects held, the last one not executed, CRC matching",
       json{{"command", init_held}, {"data", {{"hex", hex_of(prefix(8192))}, {"executed", 4096}}}}, 8192, crc32(prefix(8192)), 8192,
       {"04", "0602", "04", "0102" + le32(4096)}},
      {"part of an object held", json{{"command", init_held}, {"data", {{"hex", hex_of(prefix(5000))}, {"executed", 4096}}}}, 5000,
       crc32(prefix(5000)), 8192, {"04", "0602", "03", "04", "0102" + le32(4096)}},
      {"CRC not matching", json{{"command", init_held}, {"data", {{"hex", hex_of(corrupted)}, {"executed", 4096}}}}, 8192,
       crc32(corrupted), 4096, {"04", "0602", "0102" + le32(4096)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Select answer is checked first on a separate query, before the client makes its own.
    Bootloader boot(json{{"imageLength", kImage.size()}, {"held", c.held}});
    EXPECT_EQ(answers(boot, "0602"), std::vector<std::string>{"600601" + le32(4096) + le32(c.offset) + le32(c.crc)});
    FakeLink link(boot);
    Client client(link, {});
    EXPECT_EQ(client.transfer(kInit, kImage), "");
    EXPECT_EQ(client.start_offset, c.start);
    EXPECT_EQ(boot.image(), kImage);
    // Every resume still ends with the whole image and a reboot with the default firmware.
    EXPECT_EQ(link.rebooted_with, "2.0.0");
    // The requests after Set PRN and the command Select.
    std::vector<std::string> ops;
    // Skips the first two requests, Set PRN and the command Select.
    for (std::size_t i = 2; i < link.requests.size() && ops.size() < c.first_requests.size(); ++i) ops.push_back(hex_of(link.requests[i]));
    EXPECT_EQ(ops, c.first_requests);
    EXPECT_TRUE(client.retried.empty());
  }
}

// A link dropped in the middle of an object keeps what arrived; the next connection resumes it.
TEST(DfuModelTransfer, WhatIsHeldSurvivesADroppedLink) {
  // The drop comes partway through the second data object.
  Bootloader boot(json{{"imageLength", kImage.size()}, {"faults", {{{"kind", "dropAfterBytes"}, {"bytes", 5000}}}}});
  FakeLink link(boot);
  Client first(link, {});
  EXPECT_EQ(first.transfer(kInit, kImage), "DFU connection lost");
  // The packet that crosses the 5000th byte is kept whole: 4096 + 46 packets of 20.
  EXPECT_EQ(boot.state()["data"]["offset"], 5016);
  EXPECT_FALSE(boot.rebooted());

  // The same FakeLink is reused after reconnect, unlike ModelLink, which stays lost.
  link.reconnect();
  // The data Select reports the 5016 held bytes and the CRC of exactly those.
  EXPECT_EQ(answers(boot, "0602"), std::vector<std::string>{"600601" + le32(4096) + le32(5016) + le32(crc32(std::span(kImage).first(5016)))});
  Client second(link, {});
  EXPECT_EQ(second.transfer(kInit, kImage), "");
  // The second client completes the partly held object, so its own objects begin at 8192.
  EXPECT_EQ(second.start_offset, 8192u);
  EXPECT_EQ(boot.image(), kImage);
  EXPECT_EQ(link.rebooted_with, "2.0.0");
}

// The CRC is carried on as packets arrive: after a resume, a replaced object (cut back to the
// executed bytes), an executed one and a corrupted byte, every Checksum answer still covers
// exactly the bytes a client has reason to think are held.
TEST(DfuModelTransfer, ChecksumsFollowTheHeldBytesThroughResumesAndReplacedObjects) {
  const Bytes other = pattern(4096, 9);
  auto bytes = [](const Bytes& from, std::size_t begin, std::size_t end) { return Bytes(from.begin() + begin, from.begin() + end); };
  // Sends in 20-byte packets, the last one shorter when the length is not a multiple of 20.
  auto send = [](Bootloader& boot, const Bytes& data) {
    for (std::size_t at = 0; at < data.size(); at += 20) boot.write_packet(std::span(data).subspan(at, std::min<std::size_t>(20, data.size() - at)));
  };
  // The Checksum answer expected when exactly these bytes are held.
  auto checksum_of = [](const Bytes& held) { return std::vector<std::string>{"600301" + le32(static_cast<std::uint32_t>(held.size())) + le32(crc32(held))}; };

  // The init packet held and executed by default; 5000 data bytes held, of which the first 4096
  // are executed.
  Bootloader boot(json{{"held", {{"command", {{"hex", hex_of(kInit)}}}, {"data", {{"hex", hex_of(bytes(kImage, 0, 5000))}, {"executed", 4096}}}}}});
  Bytes expected = bytes(kImage, 0, 5000);
  EXPECT_EQ(answers(boot, "0602"), std::vector<std::string>{"600601" + le32(4096) + le32(5000) + le32(crc32(expected))});

  // A new link completes part of the open object.
  boot.link_closed();
  boot.link_opened();
  // Bytes 5000 to 6000 continue the open object, and the CRC runs on over them.
  send(boot, bytes(kImage, 5000, 6000));
  expected = bytes(kImage, 0, 6000);
  EXPECT_EQ(answers(boot, "03"), checksum_of(expected)) << "resumed object";

  // A Create replaces the unexecuted object: the held bytes go back to the executed 4096.
  EXPECT_EQ(answers(boot, "0102" + le32(4096)), std::vector<std::string>{"600101"});
  expected = bytes(kImage, 0, 4096);
  EXPECT_EQ(answers(boot, "03"), checksum_of(expected)) << "cut back to the executed bytes";
  // A different 4096-byte object replaces the dropped bytes.
  send(boot, other);
  expected.insert(expected.end(), other.begin(), other.end());
  EXPECT_EQ(answers(boot, "03"), checksum_of(expected)) << "replacement object";

  // Executed, then a partial object replaced again: back to the newly executed end.
  EXPECT_EQ(answers(boot, "04"), std::vector<std::string>{"600401"});
  EXPECT_EQ(answers(boot, "0102" + le32(100)), std::vector<std::string>{"600101"});
  send(boot, bytes(kImage, 0, 40));
  // The second Create again cuts back to 8192, so the 40 bytes just sent are gone and expected is
  // unchanged.
  EXPECT_EQ(answers(boot, "0102" + le32(100)), std::vector<std::string>{"600101"});
  EXPECT_EQ(answers(boot, "03"), checksum_of(expected)) << "cut back after an execute";

  // A corrupted byte is held, and counted, as stored.
  boot.add_fault({{"kind", "corrupt"}, {"type", 2}, {"offset", 8200}, {"xor", 0x0F}});
  send(boot, bytes(kImage, 0, 20));
  Bytes stored = bytes(kImage, 0, 20);
  stored[8] ^= 0x0F;
  expected.insert(expected.end(), stored.begin(), stored.end());
  EXPECT_EQ(answers(boot, "03"), checksum_of(expected)) << "corrupted byte";
  // The image holds the corrupted byte as stored, not as sent.
  EXPECT_EQ(boot.image(), expected);

  // The command object kept its own; a new init packet starts both afresh.
  EXPECT_EQ(answers(boot, "0601"), std::vector<std::string>{"600601" + le32(512) + le32(140) + le32(crc32(kInit))});
  // Creating a new command object clears the data object too, so the data CRC goes back to 0.
  EXPECT_EQ(answers(boot, "0101" + le32(4)), std::vector<std::string>{"600101"});
  // Two bytes of the 4-byte command object are held; the Checksum covers only them.
  send(boot, frame_of("0a0b"));
  EXPECT_EQ(answers(boot, "03"), checksum_of(frame_of("0a0b"))) << "new image";
  EXPECT_EQ(boot.state()["data"]["crc"], 0);
}

// The CRC-32 itself: the check value, and carried on across pieces (empty ones included).
TEST(DfuModelTransfer, Crc32CarriesOnAcrossPieces) {
  // "123456789" is the standard check string; 0xCBF43926 is the standard CRC-32 check value.
  const std::string check = "123456789";
  const Bytes digits(check.begin(), check.end());
  EXPECT_EQ(crc32(digits), 0xCBF43926u);
  // The second argument carries on a CRC from earlier pieces: the last five digits continued from
  // the first four give the whole value.
  EXPECT_EQ(crc32(std::span(digits).subspan(4), crc32(std::span(digits).first(4))), 0xCBF43926u);
  // An empty piece leaves a carried CRC unchanged, and alone gives 0.
  EXPECT_EQ(crc32(std::span<const std::uint8_t>(), 0xCBF43926u), 0xCBF43926u);
  EXPECT_EQ(crc32(std::span<const std::uint8_t>()), 0u);
}

// Each fault and what the client sees of it.
TEST(DfuModelTransfer, InjectedFaults) {
  // One injected fault, the client's final result, the first retryable error it must have met, and
  // its receipt interval (12 unless 0).
  struct Case {
    const char* what;
    json fault;
    std::string error;             // the client's result ("" for success)
    std::string first_retry = "";  // the first retryable error it met on the way
    std::uint16_t prn = 12;
  };
  // Errors are compared as prefixes, so cases may stop before the CRC values the messages continue
  // with; a case with an empty error but a first retry is one the client got past by retrying.
  const std::vector<Case> cases{
      {"create answered 0x04", {{"kind", "result"}, {"op", 1}, {"type", 2}, {"result", 4}},
       "DFU operation failed (op=0x1): insufficient resources (object size exceeds device limit); frame=600104"},
      {"execute answered with an extended error", {{"kind", "result"}, {"op", 4}, {"extended", 7}},
       "DFU operation failed (op=0x4): extended error 0x7; frame=60040b07"},
      {"set PRN answered 0x0A", {{"kind", "result"}, {"op", 2}, {"result", 0x0A}}, "DFU operation failed (op=0x2): operation failed; frame=60020a"},
      {"select answered with an unknown code", {{"kind", "result"}, {"op", 6}, {"result", 0x42}}, "DFU operation failed (op=0x6): result=0x42; frame=600642"},
      {"truncated select answer", {{"kind", "truncate"}, {"op", 6}, {"bytes", 2}}, "truncated DFU response frame: expected op=0x6, got 6006"},
      {"truncated extended error", {{"kind", "replace"}, {"op", 1}, {"hex", "60010b"}}, "truncated DFU extended error response (op=0x1): 60010b"},
      {"over-long checksum answer", {{"kind", "extend"}, {"op", 3}, {"hex", "ff"}},
       "malformed DFU success response (op=0x3, expected 11 bytes, got 12): 600301" + le32(140) + le32(crc32(kInit)) + "ff"},
      {"over-long error answer", {{"kind", "replace"}, {"op", 4}, {"hex", "6004080000"}},
       "malformed DFU error response (op=0x4, expected 3 bytes, got 5): 6004080000"},
      {"answer to another opcode", {{"kind", "replace"}, {"op", 1}, {"hex", "600201"}}, "unexpected DFU response frame: expected op=0x1, got 600201"},
      {"four stray receipts before a create answer", {{"kind", "strayPrn"}, {"op", 1}, {"count", 4}}, ""},
      {"five stray receipts before a create answer", {{"kind", "strayPrn"}, {"op", 1}, {"count", 5}},
       "unexpected DFU response frame: expected op=0x1, got 600301" + le32(0) + le32(0)},
      {"a receipt with a wrong CRC, once", {{"kind", "prnCrc"}, {"type", 2}}, "", "DFU PRN check failed: expected offset=240 crc="},
      {"a receipt with a wrong offset, once", {{"kind", "prnOffset"}, {"type", 2}, {"delta", 20}}, "",
       "DFU PRN check failed: expected offset=240 crc="},
      {"a receipt with a wrong CRC, four times", {{"kind", "prnCrc"}, {"type", 2}, {"times", 4}},
       "failed to write firmware object: still failing after 3 retries: DFU PRN check failed: expected offset=240 crc="},
      {"a receipt of another frame", {{"kind", "prnReplace"}, {"hex", "6004010000000000000000"}}, "",
       "unexpected DFU PRN notification frame: 6004010000000000000000"},
      {"a short receipt", {{"kind", "prnReplace"}, {"hex", "600301"}}, "malformed DFU PRN notification (expected 11 bytes, got 3): 600301"},
      {"a withheld receipt", {{"kind", "prnWithhold"}}, "DFU control point response timed out (20000ms)"},
      {"a corrupted packet byte, receipts off", {{"kind", "corrupt"}, {"type", 2}, {"offset", 100}}, "",
       "firmware object final CRC check failed: device data does not match expected", 0},
      {"a corrupted packet byte, receipts on", {{"kind", "corrupt"}, {"type", 2}, {"offset", 100}}, "",
       "DFU PRN check failed: expected offset=240 crc="},
      {"a corrupted init packet byte", {{"kind", "corrupt"}, {"type", 1}, {"offset", 3}}, "",
       "init packet final CRC check failed: device data does not match expected"},
      {"silence on execute", {{"kind", "silence"}, {"op", 4}}, "DFU control point response timed out (20000ms)"},
      {"silence on every request", {{"kind", "silence"}, {"times", -1}}, "DFU control point response timed out (20000ms)"},
      {"link drop at execute", {{"kind", "dropLink"}, {"op", 4}, {"type", 2}}, "DFU connection lost"},
      {"link drop after execute, before its answer", {{"kind", "dropLink"}, {"op", 4}, {"when", "after"}}, "DFU connection lost"},
      {"link drop after 5000 bytes", {{"kind", "dropAfterBytes"}, {"bytes", 5000}}, "DFU connection lost"},
      {"the third create answered 0x04", {{"kind", "result"}, {"op", 1}, {"skip", 2}, {"result", 4}},
       "DFU operation failed (op=0x1): insufficient resources (object size exceeds device limit); frame=600104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh bootloader with the one fault and the image length, so success means
    // a reboot with the default firmware.
    Bootloader boot(json{{"imageLength", kImage.size()}, {"faults", json::array({c.fault})}});
    FakeLink link(boot);
    Client client(link, {.prn_interval = c.prn});
    const std::string error = client.transfer(kInit, kImage);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(boot.image(), kImage);
      EXPECT_EQ(link.rebooted_with, "2.0.0");
    } else {
      // On failure only the prefix must match, and no reboot may have been asked for.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
      EXPECT_FALSE(link.rebooted_with.has_value());
    }
    // When a retry is expected, the first recorded retryable error must start with the given text.
    if (!c.first_retry.empty()) {
      ASSERT_FALSE(client.retried.empty());
      EXPECT_EQ(client.retried.front().substr(0, c.first_retry.size()), c.first_retry) << client.retried.front();
    }
  }
}

// The bootloader's constructor must refuse each scenario with std::invalid_argument whose message
// contains the key; "executed" set to 3 is refused, as in the resume cases it takes only a
// whole-object value such as 4096.
TEST(DfuModelTransfer, BadScenariosNameTheKey) {
  const std::vector<std::pair<json, std::string>> cases{
      {json{{"maxDataSize", -1}}, "maxDataSize"},
      {json{{"held", {{"command", {{"hex", "0g"}}}}}}, "held.command.hex"},
      {json{{"held", {{"data", {{"hex", "0102"}, {"executed", 3}}}}}}, "executed"},
      {json{{"faults", {{{"kind", "nonsense"}}}}}, "fault.kind"},
      {json{{"faults", {{{"kind", "dropLink"}, {"when", "later"}}}}}, "fault.when"},
  };
  for (const auto& [scenario, key] : cases) {
    try {
      Bootloader boot(scenario);
      ADD_FAILURE() << "accepted " << scenario.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vradio::dfu_model::test
