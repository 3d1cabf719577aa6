// Builds JavaScript values of the fake Node-API from fuzzer bytes, so that the readers of option
// objects and arguments can be driven from C++ with hostile values: every type, nested objects
// with the record's own keys (and others), numbers at the edges of the integer conversions,
// Buffers, arrays and typed arrays.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "napi/tests/support/fake_napi.h"

namespace ring::napi::fuzzing {

using testing::FakeEnv;
using testing::FakeValue;

// Reads the fuzzer input from front to back through byte(), so the same input always builds the
// same value tree. Past the end, byte() returns 0, which sends value() to undefined and gives
// object() zero keys, so building always stops.
class ValueBuilder {
 public:
  ValueBuilder(FakeEnv& fake, std::span<const std::uint8_t> input, std::vector<std::string_view> keys)
      : fake_(fake), input_(input), keys_(std::move(keys)) {}

  bool empty() const { return at_ >= input_.size(); }

  std::uint8_t byte() { return at_ < input_.size() ? input_[at_++] : 0; }

  // One value of any type; objects and arrays nest up to `depth` levels.
  FakeValue* value(int depth = 3) {
    // The next byte modulo 10 picks one of ten kinds. Only objects and arrays recurse, with depth
    // going down, so at depth 0 both are empty.
    switch (byte() % 10) {
      case 0: return fake_.undefined();
      case 1: return fake_.null();
      case 2: {
        auto* v = fake_.make(napi_boolean);
        v->boolean = byte() & 1;
        return v;
      }
      case 3: return fake_.number(number());
      case 4: return fake_.string(text());
      case 5: return depth > 0 ? object(depth - 1) : fake_.object();
      case 6: return fake_.buffer(bytes());
      case 7: {
        auto* array = fake_.array({});
        const int count = depth > 0 ? byte() % 6 : 0;
        for (int i = 0; i < count; ++i) array->elements.push_back(value(depth - 1));
        return array;
      }
      case 8: return int16_array();
      default: {
        // Functions and symbols share this case: the low bit of the next byte picks which, and
        // both take a name from text().
        auto* fn = fake_.make(byte() & 1 ? napi_function : napi_symbol);
        fn->function_name = text();
        return fn;
      }
    }
  }

  // An object whose keys are mostly the record's own.
  FakeValue* object(int depth = 3) {
    auto* o = fake_.object();
    const int count = byte() % 10;
    for (int i = 0; i < count && !empty(); ++i) {
      const std::uint8_t pick = byte();
      // A pick below 224 (224 of 256 values) takes one of the record's keys, so most properties
      // hit fields a reader looks for. The rest get arbitrary text keys, and any key may repeat.
      std::string key = (!keys_.empty() && pick < 224) ? std::string(keys_[pick % keys_.size()]) : text();
      // depth is passed on unchanged because value() already lowered it before calling object().
      o->properties.push_back({std::move(key), value(depth), nullptr, napi_default});
    }
    return o;
  }

  double number() {
    static constexpr double kEdges[] = {
        0, -0.0, 1, -1, 3.7, -0.5, 255, 256, 65535, 65536, 4294967295.0, 4294967296.0, 4294967301.0,
        2147483647.0, -2147483648.0, 1e300, -1e300, 9007199254740993.0,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 16000, 48000, 512, 32768,
    };
    const std::uint8_t pick = byte();
    // Picks 0 to 127 take an edge value, 128 to 191 a signed 32-bit integer from four bytes, and
    // 192 and up an arbitrary 64-bit pattern, which may be NaN, an infinity or a subnormal.
    if (pick < 128) return kEdges[pick % std::size(kEdges)];
    if (pick < 192) return static_cast<double>(static_cast<std::int32_t>(word()));
    double d = 0;
    std::uint64_t raw = (static_cast<std::uint64_t>(word()) << 32) | word();
    std::memcpy(&d, &raw, sizeof d);
    return d;
  }

  std::string text() {
    const std::size_t length = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < length && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

  std::vector<std::uint8_t> bytes() {
    const std::size_t length = byte();
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < length && !empty(); ++i) out.push_back(byte());
    return out;
  }

  FakeValue* int16_array() {
    auto* buffer = fake_.object();
    buffer->is_arraybuffer = true;
    // This is a 12-bit sample count, 0 to 4095: one byte shifted left by 4, combined with the low
    // nibble of another. A shifted 1 and a nibble of 3 give 19.
    const std::size_t samples = (static_cast<std::size_t>(byte()) << 4) | (byte() & 0x0F);
    buffer->bytes.resize(samples * 2);
    // Bytes past the end of the input stay zero from the resize.
    for (std::size_t i = 0; i < buffer->bytes.size() && !empty(); ++i) buffer->bytes[i] = byte();
    auto* array = fake_.object();
    array->is_typedarray = true;
    array->typedarray_type = byte() % 16 == 0 ? napi_float32_array : napi_int16_array;
    // About one array in sixteen claims Float32 over the same buffer, so its length counts 4-byte
    // elements, half the int16 count.
    array->typedarray_length = array->typedarray_type == napi_int16_array ? samples : samples / 2;
    array->arraybuffer = buffer;
    return array;
  }

 private:
  std::uint32_t word() {
    std::uint32_t w = 0;
    // The four bytes are joined high byte first; bytes past the end read as 0.
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }

  FakeEnv& fake_;
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
  std::vector<std::string_view> keys_;
};

}  // namespace ring::napi::fuzzing
