// The ring's advertisement, reset, events (scripted and injected), history answers, the reply
// faults and the control requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring-core/src/client/dispatch.h"
#include "ring-core/src/protocol/advertisement.h"
#include "ring-core/src/protocol/codec.h"
#include "ring-core/src/protocol/history.h"
#include "ring-core/src/protocol/parser.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::ring_model::test {
namespace {

using nlohmann::json;
namespace cmd = ring::cmd;
namespace reply = ring::reply;

// Exercises the ring model beyond single replies: the advertisement it publishes, reset and
// re-advertising, events injected through control or scripted in the scenario, history reads,
// reply faults and junk writes. encode and only wrap the module's codec and parser for exchanges
// of one frame, and manufacturer_data rebuilds the bytes a scanner would see from a FakeHost
// advertisement. Timed behaviour is driven by advancing the FakeHost clock and collecting the
// notifications it queued, so the expectations depend on exact millisecond boundaries.
Bytes encode(const ring::CommandRequest& request, std::uint8_t seq = 11) {
  auto frame = ring::codec::encode_command(request, ring::FrameContext{1'765'000'000'000ull, seq, 0});
  EXPECT_TRUE(frame.ok());
  return *frame;
}

// Expects exactly one frame. When there is none, it returns a default ParsedResponse instead of
// reading past an empty vector, and leaves the failure to the EXPECT.
ring::ParsedResponse only(const std::vector<Bytes>& frames) {
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? ring::ParsedResponse{} : ring::parser::parse_response(frames[0]);
}

// The manufacturer data as a scanner delivers it: the company id (little-endian), then the rest.
Bytes manufacturer_data(const FakeHost::Advertisement& ad) {
  Bytes d;
  d.push_back(static_cast<std::uint8_t>(ad.company_id));
  d.push_back(static_cast<std::uint8_t>(ad.company_id >> 8));
  for (std::uint8_t b : ad.data) d.push_back(b);
  return d;
}

TEST(RingModelState, AdvertisementFollowsNameBatteryAndCharging) {
  Ring ring({{"identity", {{"name", "Vring"}, {"mac", "11:22:33:44:55:66"}, {"binding", 1}}},
             {"battery", {{"percent", 64}, {"charging", "notCharging"}}}});
  // Constructing the Ring starts advertising once; the test always reads the latest advertisement
  // from the back of host.ads.
  ASSERT_EQ(ring.host.advertising, (std::vector<bool>{true}));
  ASSERT_FALSE(ring.host.ads.empty());
  auto read = [&] {
    const FakeHost::Advertisement& ad = ring.host.ads.back();
    // Rebuilds a scan result from the most recent advertisement, with an empty name when the ad
    // carries none; the id and the -50 signal strength are never checked.
    return ring::ScanDevice::make("id", ad.name.value_or(""), -50, manufacturer_data(ad));
  };
  ring::ScanDevice device = read();
  EXPECT_TRUE(device.is_ring);
  EXPECT_EQ(device.name, "Vring");
  const Bytes data = manufacturer_data(ring.host.ads.back());
  EXPECT_EQ(ring::scanner::parse_ring_adv_mac(data), "11:22:33:44:55:66");
  EXPECT_EQ(ring::scanner::parse_ring_adv_battery(data), 64);
  ASSERT_TRUE(device.ring_fields.has_value());
  // notCharging shows as charging indicator 2, and after the setBattery below, charging shows as
  // 1; binding indicator 1 comes from identity.binding.
  EXPECT_EQ(device.ring_fields->charging_indicator, 2);
  EXPECT_EQ(device.ring_fields->binding_indicator, 1);

  ring.write(encode(cmd::SetBtName{"Halo"}));
  // Renaming over the link republishes the advertisement with the new name.
  EXPECT_EQ(read().name, "Halo");
  ring.control({{"op", "setBattery"}, {"percent", 90}, {"charging", "charging"}});
  device = read();
  EXPECT_EQ(device.ring_fields->charging_indicator, 1);
  EXPECT_EQ(ring::scanner::parse_ring_adv_battery(manufacturer_data(ring.host.ads.back())), 90);
  // While charging the type 0 battery query reports 101 instead of the percent.
  const ring::ParsedResponse battery = only(ring.write(encode(cmd::QueryBattery{0})));
  ASSERT_TRUE(battery.is<reply::Battery>());
  // The 101 reading is not a percent, so the parser leaves percent empty and reports the charging
  // state instead.
  EXPECT_FALSE(battery.get<reply::Battery>()->percent.has_value());
  EXPECT_EQ(battery.get<reply::Battery>()->charging_state, ring::ChargingState::Charging);
}

TEST(RingModelState, ResetDropsTheLinkAndAdvertisesAgain) {
  Ring ring({{"timing", {{"resetMs", 300}}},
             {"audio", {{"wavHex", tone_wav_hex(800, 1)}}}});
  // The recording command goes straight to the model and the clock is advanced by hand, so the
  // streamed frames stay queued on the host until take collects them.
  ring.model->on_write(kTx, encode(cmd::RecordingSub01{1}), false);
  ring.host.advance(50);
  EXPECT_EQ(ring.control({{"op", "state"}})["streaming"], true);
  EXPECT_EQ(ring.host.take().size(), 2u);  // frames at 20 and 40 ms
  // The reset gets no reply; it drops the link once, stops advertising and ends the stream.
  EXPECT_TRUE(ring.write(encode(cmd::ResetDevice{})).empty());
  EXPECT_EQ(ring.host.drops, 1);
  EXPECT_EQ(ring.host.advertising, (std::vector<bool>{true, false}));
  EXPECT_EQ(ring.control({{"op", "state"}})["streaming"], false);
  // resetMs is 300: after 299 ms advertising is still off, and the 300th ms brings it back.
  ring.host.advance(299);
  EXPECT_EQ(ring.host.advertising.size(), 2u);
  ring.host.advance(1);
  EXPECT_EQ(ring.host.advertising, (std::vector<bool>{true, false, true}));
  ring.host.advance(5000);
  // Five seconds later nothing has been notified, so the stream does not restart after the reset.
  EXPECT_TRUE(ring.host.notes.empty());
}

TEST(RingModelState, InjectedEventsAreTheFramesTheModuleExpects) {
  Ring ring(json::object());
  // The injected frame as the module reads it, kept alive for the checks of one line.
  std::vector<ring::ParsedResponse> kept;
  auto inject = [&](json event) -> const ring::ParsedResponse& {
    ring.control({{"op", "event"}, {"event", event}});
    kept.push_back(only(ring.host.take()));
    return kept.back();
  };
  const ring::ParsedResponse key = inject({{"type", "key"}, {"code", 5}});
  ASSERT_TRUE(key.is<reply::Key>());
  EXPECT_EQ(key.get<reply::Key>()->key_code, 5);

  // Clears anything left on the host, so the next take returns only the battery report.
  ring.host.take();
  ring.control({{"op", "event"}, {"event", {{"type", "battery"}, {"percent", 33}}}});
  const auto battery_frames = ring.host.take();
  ASSERT_EQ(battery_frames.size(), 1u);
  EXPECT_EQ(battery_frames[0][1], 42);  // the ring's unsolicited battery report
  const ring::ParsedResponse battery = ring::parser::parse_response(battery_frames[0]);
  EXPECT_EQ(battery.get<reply::Battery>()->percent, 33);
  // The unsolicited report with sequence 42 never completes a pending command, yet it still
  // updates the model's battery to 33.
  EXPECT_TRUE(ring::dispatch::never_completes(battery, battery_frames[0][1]));
  EXPECT_EQ(ring.control({{"op", "state"}})["battery"]["percent"], 33);

  EXPECT_EQ(inject({{"type", "heartRate"}, {"bpm", 88}}).get<reply::HeartRate>()->bpm, 88);
  EXPECT_EQ(inject({{"type", "spo2"}, {"percent", 95}}).get<reply::Spo2>()->percent, 95);
  EXPECT_DOUBLE_EQ(inject({{"type", "temperature"}, {"celsius", 37.25}}).get<reply::Temperature>()->celsius, 37.25);
  const ring::ParsedResponse bp = inject({{"type", "bloodPressure"}, {"systolic", 130}, {"diastolic", 85}});
  EXPECT_EQ(bp.get<reply::BloodPressure>()->systolic, 130);
  EXPECT_EQ(bp.get<reply::BloodPressure>()->diastolic, 85);
  EXPECT_EQ(inject({{"type", "steps"}, {"steps", 4242}}).get<reply::Step>()->steps, 4242u);

  ring.control({{"op", "event"},
                {"event", {{"type", "history"}, {"time", 1'700'000'123}, {"steps", 500}, {"heartRate", 61},
                           {"temperature", 3650}, {"measureType", 2}, {"bloodPressureLow", 80},
                           {"bloodPressureHigh", 120}, {"battery", 77}}}});
  const auto history = ring.host.take();
  ASSERT_EQ(history.size(), 1u);
  ASSERT_TRUE(ring::parser::parse_response(history[0]).is<reply::HistoryRaw>());
  // The history frame parses as HistoryRaw and decodes field for field to the event; the
  // temperature 3650 comes back as the double 3650.0.
  const ring::HistoryRecord record = ring::history::decode(history[0]);
  EXPECT_EQ(record.time, 1'700'000'123u);
  EXPECT_EQ(record.steps, 500u);
  EXPECT_EQ(record.heart_rate, 61);
  EXPECT_EQ(record.temperature, 3650.0);
  EXPECT_EQ(record.measure_type, 2);
  EXPECT_EQ(record.blood_pressure_low, 80);
  EXPECT_EQ(record.blood_pressure_high, 120);
  EXPECT_EQ(record.battery_level, 77);

  // A raw event sends the given bytes as the notification; here they parse as a battery reply
  // whose charging state is Full.
  const ring::ParsedResponse raw = inject({{"type", "raw"}, {"hex", "00 05 12 01 02"}});
  EXPECT_EQ(raw.get<reply::Battery>()->charging_state, ring::ChargingState::Full);

  // Unknown event types, ops and fault kinds throw invalid_argument, as does a fault on cmd 300,
  // which does not fit in a command byte.
  EXPECT_THROW(ring.control({{"op", "event"}, {"event", {{"type", "meteor"}}}}), std::invalid_argument);
  EXPECT_THROW(ring.control({{"op", "launch"}}), std::invalid_argument);
  EXPECT_THROW(ring.control({{"op", "addFault"}, {"fault", {{"kind", "melt"}}}}), std::invalid_argument);
  EXPECT_THROW(ring.control({{"op", "addFault"}, {"fault", {{"kind", "delay"}, {"cmd", 300}}}}), std::invalid_argument);
}

TEST(RingModelState, ScriptedEventsStartWithTheFirstLinkAndHistoryAnswersReadHistory) {
  json scenario = {
      {"battery", {{"percent", 80}}},
      {"events", {{{"afterMs", 100}, {"event", {{"type", "key"}, {"code", 2}}}},
                  {{"afterMs", 250}, {"event", {{"type", "heartRate"}, {"bpm", 70}}}},
                  {{"afterMs", 400}, {"event", {{"type", "battery"}, {"percent", 20}}}}}},
      {"history", {{{"time", 100}, {"steps", 10}}, {{"time", 200}, {"steps", 20}}, {{"time", 300}, {"heartRate", 65}}}},
  };
  FakeHost host;
  auto model = make_ring_model(scenario);
  model->attach(host);
  host.advance(1000);
  // Scripted events wait for the first link: a second with no link notifies nothing.
  EXPECT_TRUE(host.notes.empty());  // nobody linked yet
  // Link count 1 starts the script's clock, so afterMs 100, 250 and 400 fall due after advancing
  // by 100, then another 150, then another 150.
  model->on_links_changed(1);
  host.advance(100);
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_TRUE(ring::parser::parse_response(host.notes[0].value).is<reply::Key>());
  host.advance(150);
  ASSERT_EQ(host.notes.size(), 2u);
  EXPECT_TRUE(ring::parser::parse_response(host.notes[1].value).is<reply::HeartRate>());
  // A scripted battery report changes the battery when it fires, not before.
  EXPECT_EQ(model->control({{"op", "state"}})["battery"]["percent"], 80);
  host.advance(150);
  ASSERT_EQ(host.notes.size(), 3u);
  // The scripted battery report uses sequence 42 with cmd 0x12, sub 0 and percent 20.
  EXPECT_EQ(host.notes[2].value, (Bytes{0x00, 42, 0x12, 0x00, 20}));
  EXPECT_EQ(model->control({{"op", "state"}})["battery"]["percent"], 20);
  host.notes.clear();

  // ReadHistory{1, 200} sent with sequence 77 returns the records from time 200 on (200 and 300,
  // not 100), each echoing 77.
  model->on_write(kTx, encode(cmd::ReadHistory{1, 200}, 77), false);
  ASSERT_EQ(host.notes.size(), 2u);
  std::vector<std::uint64_t> times;
  for (const auto& n : host.notes) {
    EXPECT_EQ(n.value[1], 77);
    ASSERT_TRUE(ring::parser::parse_response(n.value).is<reply::HistoryRaw>());
    times.push_back(ring::history::decode(n.value).time);
  }
  EXPECT_EQ(times, (std::vector<std::uint64_t>{200, 300}));
  EXPECT_EQ(ring::history::decode(host.notes[1].value).heart_rate, 65);
}

// One reply fault: the object given to addFault, when and how the reply to the battery query
// should arrive, and whether that reply keeps the query's sequence byte.
struct ReplyFaultCase {
  const char* name;
  json fault;
  std::int64_t wait_ms;           // when the reply comes (nullopt below: never)
  std::optional<std::string> kind;  // the module's reading of it; nullopt: no reply
  bool same_seq;
  std::uint8_t seq = 23;  // the query's sequence byte
};

TEST(RingModelState, ReplyFaults) {
  // Each case targets the battery query (cmd 0x12, sub 0) except the last, which withholds cmd
  // 0x11 and so leaves the battery reply untouched. Truncating to 4 bytes leaves a frame the
  // parser calls unknown, and otherKind swaps in cmd 0x37 sub 0x99, which is read as systemAck.
  const std::vector<ReplyFaultCase> cases = {
      {"delayed", {{"kind", "delay"}, {"cmd", 0x12}, {"ms", 700}}, 700, "battery", true},
      {"withheld", {{"kind", "withhold"}, {"cmd", 0x12}, {"sub", 0}}, 0, std::nullopt, true},
      {"truncated", {{"kind", "truncate"}, {"cmd", 0x12}, {"bytes", 4}}, 0, "unknown", true},
      {"of another kind", {{"kind", "otherKind"}, {"asCmd", 0x37}, {"asSub", 0x99}}, 0, "systemAck", true},
      {"with another sequence byte", {{"kind", "otherSeq"}, {"cmd", 0x12}}, 0, "battery", false},
      // The next byte after 41 is 42, which marks the ring's own battery report: it is passed over.
      {"with another sequence byte, never the battery report's", {{"kind", "otherSeq"}, {"cmd", 0x12}}, 0, "battery",
       false, 41},
      {"another command is untouched", {{"kind", "withhold"}, {"cmd", 0x11}}, 0, "battery", true},
  };
  for (const ReplyFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Ring per case, so no fault or state carries over; battery 50 is the percent in every
    // plain answer.
    Ring ring(json{{"battery", {{"percent", 50}}}});
    ring.control({{"op", "addFault"}, {"fault", c.fault}});
    const Bytes request = encode(cmd::QueryBattery{0}, c.seq);
    ring.model->on_write(kTx, request, false);
    // For a delay, the reply must not appear one millisecond early, and the shared 1 ms advance
    // then reaches exactly 700 ms. For zero-wait cases, that same 1 ms advance collects an
    // immediate reply.
    if (c.wait_ms > 0) {
      ring.host.advance(c.wait_ms - 1);
      EXPECT_TRUE(ring.host.notes.empty());
    }
    ring.host.advance(1);
    const auto frames = ring.host.take();
    if (!c.kind) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      const ring::ParsedResponse parsed = ring::parser::parse_response(frames[0]);
      EXPECT_EQ(parsed.kind_name(), *c.kind);
      EXPECT_EQ(frames[0][1] == c.seq, c.same_seq);
      // No answer may use 42, since that sequence byte would read as the unsolicited battery
      // report.
      EXPECT_NE(frames[0][1], 42);
      if (!c.same_seq) {
        // The battery query is on the echo list: the module drops this reply as late.
        EXPECT_TRUE(ring::dispatch::requires_echo_match(request[2], request[3]));
      }
    }
    // Faults fire once unless told otherwise: the next query is answered plainly.
    const auto again = ring.write(request, 1000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (Bytes{0x00, c.seq, 0x12, 0x00, 50}));
  }
}

TEST(RingModelState, FaultsThatRepeatAndClearing) {
  Ring ring(json::object());
  // times -1 keeps the fault in force, so all three version queries go unanswered.
  ring.control({{"op", "addFault"}, {"fault", {{"kind", "withhold"}, {"cmd", 0x11}, {"times", -1}}}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.write(encode(cmd::QueryVersion{true}), 100).empty());
  // clearFaults reports 0 faults left, and the next version query is answered again.
  EXPECT_EQ(ring.control({{"op", "clearFaults"}})["faults"], 0);
  EXPECT_EQ(ring.write(encode(cmd::QueryVersion{true})).size(), 1u);
}

TEST(RingModelState, OddWritesAreIgnored) {
  Ring ring(json::object());
  // Empty, short and odd-prefixed frames, some with commands the model knows; the model may answer
  // some of them.
  for (const Bytes& junk : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x01, 0x12}, Bytes{0x05, 0x01, 0x12, 0x00},
                            Bytes{0x00, 0x01, 0x37, 0x03, 0xFF}, Bytes{0x00, 0x01, 0x87, 0x04, 0xE9, 0x07, 0x09},
                            Bytes{0x00, 0x01, 0x36, 0x11}, Bytes{0x01, 0x00}}) {
    const auto frames = ring.write(junk, 100);
    for (const Bytes& f : frames) {
      // Whatever comes back is a negative acknowledgement or an unknown-file status.
      const ring::ParsedResponse parsed = ring::parser::parse_response(f);
      EXPECT_NE(parsed.kind_name(), "unknown") << to_hex(f);
    }
  }
  // After all the junk, a plain battery query still gets exactly one answer.
  EXPECT_TRUE(ring.write(Bytes{0x00, 0x01, 0x12, 0x00}).size() == 1u);
  // A write to a characteristic other than kTx returns false and queues nothing.
  EXPECT_FALSE(ring.model->on_write("0000feed-0000-1000-8000-00805f9b34fb", Bytes{0x00, 0x01, 0x12, 0x00}, true));
  EXPECT_TRUE(ring.host.take().empty());
}

}  // namespace
}  // namespace vradio::ring_model::test
