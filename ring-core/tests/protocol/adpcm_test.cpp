/*
 * Checks the ADPCM decoders against fixed vectors and against a nibble-by-nibble reference on
 * random input. It also checks that decoder state carries across split calls and that the stereo
 * interleaver holds back unpaired samples. The append and into forms must allocate nothing once
 * warmed up, which a replaced global operator new measures by counting this thread's allocations.
 * The audio frame parser, its error texts and the type-to-channel mapping are checked last.
 */
#include "ring-core/src/protocol/adpcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ring-core/tests/protocol/reply_hex.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the replacements below pair malloc and free
#endif

// Counts the allocations of this thread while `tracking` is set, to show that the decoders
// allocate nothing once their buffers have grown.
namespace {
// thread_local keeps allocations made by other threads out of the count; the flag is raised only
// around the code being measured.
thread_local bool tracking = false;
thread_local std::size_t allocations = 0;
}  // namespace

// Replaces the global allocation function for the whole binary. malloc(0) may return null, so a
// zero-byte request asks for one byte, and a null result becomes bad_alloc as operator new
// requires.
void* operator new(std::size_t size) {
  if (tracking) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both plain and sized delete release with free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ring::adpcm {
namespace {

using test::hex;
using Samples = std::vector<std::int16_t>;

// One fixed vector: decoding `bytes` from `start` must give `samples` and leave the state at
// `end`; every byte yields two samples.
struct BlockCase {
  const char* bytes;
  DecoderState start;
  Samples samples;
  DecoderState end;
};

TEST(AdpcmDecode, BytesGiveSamplesAndState) {
  // Trace of "08 80" from {100, 3}: step 10 gives diff 1, so 101 and index 2. Nibble 8 at step 9
  // subtracts 1 to give 100, index 1. Nibble 8 at step 8 gives 99, index 0. Nibble 0 at step 7 has
  // diff 0, and the index clamps at 0.
  const BlockCase cases[] = {
      // nibble 7 at step 7: diff 0 + 7 + 3 + 1 = 11, index 8; nibble 0 at step 16: diff 2, index 7
      {"70", {0, 0}, {11, 13}, {13, 7}},
      {"07 7F", {0, 0}, {0, 11, 41, -22}, {-22, 24}},
      {"", {123, 45}, {}, {123, 45}},
      // the predictor saturates, the index stops at 88
      {"77 77 77 77 77 77 77 77 77 77 77 77", {0, 0},
       {11, 41, 104, 240, 533, 1164, 2521, 5431, 11667, 25039, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
        32767, 32767, 32767, 32767, 32767, 32767, 32767},
       {32767, 88}},
      {"FF FF FF FF FF FF FF FF FF FF FF FF", {0, 0},
       {-11, -41, -104, -240, -533, -1164, -2521, -5431, -11667, -25039, -32768, -32768, -32768, -32768, -32768,
        -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
       {-32768, 88}},
      // the index stops at 0
      {"08 80", {100, 3}, {101, 100, 99, 99}, {99, 0}},
      {"00 00 00", {-500, 88}, {3595, 7319, 10704, 13781, 16579, 19122}, {19122, 82}},
      {"12 34 9A BC", {32000, 60}, {32767, 32767, 32767, 32767, 31993, 30820, 29328, 27582}, {27582, 58}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // decode_block updates the state it is given, so each case works on a copy that is then
    // compared with `end`.
    DecoderState state = c.start;
    EXPECT_EQ(decode_block(state, hex(c.bytes)), c.samples);
    EXPECT_EQ(state, c.end);
  }
}

// The textbook form of the algorithm, nibble by nibble, to check the table-driven decoder on
// arbitrary bytes and states.
Samples reference_decode(DecoderState& s, const std::vector<std::uint8_t>& bytes) {
  // Step sizes indexed by step_index 0..88, which is why the index is clamped to 88 below.
  static const int steps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
      31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
      130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
      544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
      2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
      9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  // Indexed by the whole nibble, sign bit included, so n and n|8 move the index alike: magnitudes
  // 0..3 step down by one, 4..7 step up by 2, 4, 6 or 8.
  static const int adjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
  Samples out;
  for (std::uint8_t b : bytes) {
    // High nibble first, which is why "70" gives 11 before 13.
    for (int n : {b >> 4, b & 15}) {
      const int step = steps[s.step_index];
      // diff starts at step/8 and adds step, step/2 and step/4 for magnitude bits 4, 2 and 1. For
      // example, nibble F at step 34 gives 4+34+17+8 = 63, and the sign bit takes 41 down to -22
      // in the "07 7F" case.
      int diff = step >> 3;
      if (n & 4) diff += step;
      if (n & 2) diff += step >> 1;
      if (n & 1) diff += step >> 2;
      // The predictor is clamped to the int16 range here, so the cast when storing the sample
      // cannot wrap.
      s.predictor = std::clamp(n & 8 ? s.predictor - diff : s.predictor + diff, -32768, 32767);
      s.step_index = static_cast<std::uint8_t>(std::clamp(s.step_index + adjust[n], 0, 88));
      out.push_back(static_cast<std::int16_t>(s.predictor));
    }
  }
  return out;
}

TEST(AdpcmDecode, MatchesTheTextbookAlgorithm) {
  std::uint32_t rng = 99;
  // Linear congruential generator; the shift drops the low bits and keeps the upper 24.
  auto next = [&] {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 63, so empty input is covered too.
    std::vector<std::uint8_t> bytes(next() % 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next());
    // next() % 65536 - 32768 spans the full int16 range, and % 89 gives every valid step index.
    DecoderState ours{static_cast<std::int32_t>(next() % 65536) - 32768, static_cast<std::uint8_t>(next() % 89)};
    DecoderState theirs = ours;
    // ASSERT stops at the first mismatch, so one bad round doesn't repeat in thousands of
    // failures.
    ASSERT_EQ(decode_block(ours, bytes), reference_decode(theirs, bytes));
    ASSERT_EQ(ours, theirs);
  }
}

TEST(AdpcmDecode, StateCarriesAcrossCalls) {
  const auto bytes = hex("12 34 56 78 9A BC DE F0 0F 1E");
  DecoderState whole;
  const Samples all = decode_block(whole, bytes);
  DecoderState split;
  Samples parts = decode_block(split, std::span(bytes).first(3));
  // decode_append continues from `split` and appends to `parts`, so 3 bytes plus 7 bytes must
  // match one call on all 10, in both samples and state.
  decode_append(split, std::span(bytes).subspan(3), parts);
  EXPECT_EQ(parts, all);
  EXPECT_EQ(split, whole);

  // decode_into stops where the output ends (whole bytes only).
  DecoderState bounded;
  // Room for 5 samples holds only 2 whole bytes. The fifth slot keeps its zero initializer, and
  // the return value counts the 4 samples written.
  std::int16_t out[5] = {};
  EXPECT_EQ(decode_into(bounded, bytes, out), 4u);
  EXPECT_EQ(Samples(out, out + 4), Samples(all.begin(), all.begin() + 4));
  EXPECT_EQ(out[4], 0);
}

TEST(AdpcmStereo, BytesAlternateAndUnpairedSamplesWait) {
  const auto bytes = hex("70 07 7F 12");  // left: 70 7F, right: 07 12
  StereoState s;
  // Three bytes: the left channel has a byte more, whose two samples wait.
  const Samples first = interleave_stereo(s, std::span(bytes).first(3));
  // Left byte 70 and right byte 07 pair into 4 interleaved samples; the two from left byte 7F wait
  // in left_pending.
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(s.left_pending.size(), 2u);
  EXPECT_TRUE(s.right_pending.empty());
  // parity is 0 after an odd count of bytes and 1 after an even count and after reset, so it tells
  // which channel the next byte goes to.
  EXPECT_EQ(s.parity, 0);
  // The next frame's first byte belongs to the right channel and completes the pairs.
  const Samples second = interleave_stereo(s, std::span(bytes).subspan(3));
  EXPECT_EQ(second.size(), 4u);
  EXPECT_TRUE(s.left_pending.empty());
  EXPECT_TRUE(s.right_pending.empty());
  EXPECT_EQ(s.parity, 1);

  // The same output must come from decoding each channel's bytes on its own and interleaving them
  // left then right, sample by sample.
  DecoderState l, r;
  const Samples left = decode_block(l, hex("70 7F"));
  const Samples right = decode_block(r, hex("07 12"));
  Samples expected;
  for (std::size_t i = 0; i < left.size(); ++i) {
    expected.push_back(left[i]);
    expected.push_back(right[i]);
  }
  Samples got = first;
  got.insert(got.end(), second.begin(), second.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(s.left, l);
  EXPECT_EQ(s.right, r);
}

TEST(AdpcmStereo, ResetStartsOver) {
  StereoState s;
  (void)interleave_stereo(s, hex("77 77 77"));
  s.reset();
  EXPECT_TRUE(s.left_pending.empty());
  EXPECT_TRUE(s.right_pending.empty());
  EXPECT_EQ(s.left, DecoderState{});
  EXPECT_EQ(s.right, DecoderState{});
  EXPECT_EQ(s.parity, 1);
  // After reset both channels start from the default state, so "70 70" decodes 70 on each side to
  // 11, 13 and interleaves them as 11, 11, 13, 13.
  EXPECT_EQ(interleave_stereo(s, hex("70 70")), (Samples{11, 11, 13, 13}));
}

TEST(AdpcmDecode, HotPathsAllocateNothing) {
  // 400 bytes decode to 800 samples, which exactly fill pcm.
  const std::vector<std::uint8_t> bytes(400, 0x5A);
  std::vector<std::int16_t> pcm(bytes.size() * 2);
  StereoState stereo;
  Samples out;
  // The reservation is large enough that appends in the measured loop never grow `out`, and
  // clear() keeps that capacity.
  out.reserve(4096);
  interleave_stereo_append(stereo, std::span(bytes).first(3), out);  // grows the pending lists once
  interleave_stereo_append(stereo, bytes, out);
  out.clear();

  DecoderState mono;
  tracking = true;
  allocations = 0;
  for (int i = 0; i < 10; ++i) {
    decode_into(mono, bytes, pcm);
    // Lengths 101 to 110 alternate odd and even, so pending samples are left over and then
    // consumed across iterations, reusing storage grown before tracking began.
    interleave_stereo_append(stereo, std::span(bytes).first(101 + i), out);
    out.clear();
  }
  tracking = false;
  EXPECT_EQ(allocations, 0u);

  // The counter does see allocations.
  tracking = true;
  // decode_block returns a new vector, and exactly one allocation is expected for it.
  const Samples probe = decode_block(mono, bytes);
  tracking = false;
  EXPECT_EQ(allocations, 1u);
}

TEST(AudioFrames, HeaderAndPayload) {
  // type 9, length 3, sequence 0x01020304, three payload bytes and one ignored
  const auto bytes = hex("09 03 00 04 03 02 01 AA BB CC DD");
  // These bytes show the layout: the length is read from bytes 1-2, seq is read little-endian from
  // bytes 3-6, the payload starts at byte 7, and only declared_length bytes of it are kept.
  const auto frame = parse_audio_frame(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->audio_type, 9);
  EXPECT_EQ(frame->declared_length, 3);
  EXPECT_EQ(frame->seq, 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end()), hex("AA BB CC"));

  // An all-0xFF seq reads as 0xFFFFFFFF, so seq is read as an unsigned 32-bit value.
  const auto no_payload = hex("01 00 00 FF FF FF FF");
  const auto empty = parse_audio_frame(no_payload);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_EQ(empty->seq, 0xFFFFFFFFu);
}

TEST(AudioFrames, Errors) {
  // A 9-byte audio frame leaves 6 bytes from the type byte on: 5 after it.
  const auto short_header = parse_audio_frame(hex("01 02 00 05 00 00"));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().to_string(), "audio frame header incomplete: need at least 6 bytes, got 5");

  // Declared length 5 from bytes 1-2, but only two payload bytes follow; seq 0x2A appears in the
  // message as 42.
  const auto short_payload = parse_audio_frame(hex("01 05 00 2A 00 00 00 AA BB"));
  ASSERT_FALSE(short_payload);
  EXPECT_EQ(short_payload.error().to_string(), "audio frame payload incomplete: seq=42, declared=5, available=2");

  // These error texts come straight from their factory functions, with no parsing involved.
  EXPECT_EQ(AudioStreamError::invalid_max_buffered(0).to_string(), "maxBuffered must be a positive integer, got 0");
  EXPECT_EQ(AudioStreamError::overflow_without_anchor().to_string(),
            "audio buffer overflow with no recovery anchor available");
  EXPECT_EQ((InterleavePcm16Error{3, 1}).debug_string(), "InterleavePcm16Error { left: 3, right: 1 }");
}

TEST(AudioFrames, ChannelCounts) {
  // Only types 1 and 8 give one channel and 9 gives two; 0, 2 and 4 give no count.
  EXPECT_EQ(channel_count(1), 1);
  EXPECT_EQ(channel_count(8), 1);
  EXPECT_EQ(channel_count(9), 2);
  EXPECT_EQ(channel_count(4), std::nullopt);
  EXPECT_EQ(channel_count(0), std::nullopt);
  EXPECT_EQ(channel_count(2), std::nullopt);
}

}  // namespace
}  // namespace ring::adpcm
