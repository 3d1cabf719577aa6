/*
 * Reads and writes RIFF/WAVE byte images of 16-bit PCM audio in little-endian byte order.
 * parse_wav walks the chunks after the 12-byte RIFF header. It takes channels and rate from the
 * "fmt " chunk and the samples from the "data" chunk. It throws std::invalid_argument through fail
 * for anything but 16-bit PCM with one or two channels. make_wav writes the fixed 44-byte header
 * layout, which parse_wav accepts. The byte helpers do no bounds checks, so each caller checks the
 * length first.
 */
#include "tools/virtual-radio/ring_model/wav.h"

#include <optional>
#include <string>

namespace vradio::ring_model {
namespace {

// Little-endian read of four bytes; the caller keeps at + 3 inside b. For example, bytes 10 27 00
// 00 give 0x2710 = 10000.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Compares the four bytes at `at` with the first four characters of t.
bool tag(std::span<const std::uint8_t> b, std::size_t at, const char* t) {
  return b[at] == t[0] && b[at + 1] == t[1] && b[at + 2] == t[2] && b[at + 3] == t[3];
}
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("WAV file: " + what); }

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

WavAudio parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag(bytes, 0, "RIFF") || !tag(bytes, 8, "WAVE")) fail("not a RIFF/WAVE file");
  WavAudio wav;
  bool have_format = false;
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t at = 12;
  // Each chunk starts with an 8-byte header (tag, then length). Trailing bytes too few for a
  // header are ignored.
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32(bytes, at + 4);
    const std::size_t body = at + 8;
    // Compares the size with the bytes that remain instead of computing body + size, so a huge
    // declared size cannot wrap around.
    if (size > bytes.size() - body) {
      // A data chunk cut short (a stream written without its final size) keeps what is there.
      if (!tag(bytes, at, "data")) fail("chunk runs past the end of the file");
      data = bytes.subspan(body);
      break;
    }
    if (tag(bytes, at, "fmt ")) {
      if (size < 16) fail("format chunk too short");
      const std::uint16_t format = u16(bytes, body);
      wav.channels = u16(bytes, body + 2);
      wav.sample_rate = u32(bytes, body + 4);
      const std::uint16_t bits = u16(bytes, body + 14);
      // Format 1 is plain PCM and 0xFFFE is the extensible format, whose sub-format is not
      // inspected here.
      if (format != 1 && format != 0xFFFE) fail("only PCM is supported (format " + std::to_string(format) + ")");
      if (bits != 16) fail("only 16-bit samples are supported (got " + std::to_string(bits) + ")");
      if (wav.channels != 1 && wav.channels != 2) fail("only 1 or 2 channels are supported");
      have_format = true;
    } else if (tag(bytes, at, "data")) {
      data = bytes.subspan(body, size);
    }
    // Chunks are padded to an even length: a 7-byte chunk at offset 12 moves on to 12 + 8 + 7 + 1
    // = 28. A later data chunk replaces an earlier one.
    at = body + size + (size & 1);
  }
  if (!have_format) fail("no format chunk");
  if (!data) fail("no data chunk");
  // A trailing partial frame is dropped: 10 data bytes in stereo (4 bytes per frame) give 2
  // frames, so 4 samples.
  const std::size_t frame_bytes = 2u * wav.channels;
  const std::size_t frames = data->size() / frame_bytes;
  wav.samples.resize(frames * wav.channels);
  // Each sample's 16 bits are reinterpreted as signed: 0xFFFF becomes -1.
  for (std::size_t i = 0; i < wav.samples.size(); ++i) wav.samples[i] = static_cast<std::int16_t>(u16(*data, 2 * i));
  return wav;
}

std::vector<std::uint8_t> make_wav(std::uint32_t sample_rate, std::uint16_t channels,
                                   std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  // samples holds the values of all channels already interleaved, so the data size is twice its
  // count.
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size covers everything after its own 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for
  // the data header, then the data.
  put32(out, 36 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, sample_rate);
  // Byte rate and block align for 16-bit samples: 44100 Hz stereo gives 176400 and 4.
  put32(out, sample_rate * channels * 2);
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_size);
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace vradio::ring_model
