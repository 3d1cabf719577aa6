// Recorded files: any bytes decoded as each codec (and as codes no codec has), with or without a
// sample rate, through the plain decoder, the file-record decoder (suspicious files refused) and
// the decoder of a fresh download. A decoded file holds whole frames of its channel count, two
// samples per byte of ADPCM.
//
// Input: a codec byte, a flags byte, a sample rate, then the file's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ring-core/fuzz/fuzz_input.h"
#include "ring-core/src/protocol/audio_file.h"

namespace {

namespace audio_file = ring::audio_file;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ring::fuzz::FuzzInput in(data, size);
  const std::uint8_t codec = in.byte() % 6;
  const std::uint8_t flags = in.byte();
  const std::uint32_t rate_value = in.u32();
  const std::optional<std::uint32_t> rate = (flags & 1) ? std::optional<std::uint32_t>(rate_value) : std::nullopt;
  const ring::Bytes bytes = in.rest();

  check(audio_file::codec_from_name(audio_file::codec_name(codec)) == std::min<std::uint8_t>(codec, 3));

  const auto decoded = audio_file::decode(bytes, codec, rate);
  if (decoded.ok()) {
    check(codec == audio_file::kAdpcmMono || codec == audio_file::kAdpcmDual);
    check(decoded->channels == codec + 1u);
    check(decoded->sample_rate != 0 && decoded->pcm.size() % decoded->channels == 0);
    check(decoded->pcm.size() <= 2 * bytes.size());
    if (codec == audio_file::kAdpcmMono) check(decoded->pcm.size() == 2 * bytes.size());
  } else {
    check(!decoded.error().to_string().empty());
  }

  audio_file::RecordedFile file{"REC_" + std::to_string(codec) + ".bin", bytes, std::nullopt, (flags & 2) != 0, codec};
  const auto from_file = audio_file::decode_file(file, rate);
  if ((flags & 2) != 0) {
    check(!from_file.ok() && from_file.error().variant == audio_file::RecordingDecodeError::Variant::IncompleteFile);
  } else {
    check(from_file.ok() == decoded.ok());
    if (from_file.ok()) check(*from_file == *decoded);
  }

  const auto downloaded = audio_file::decode_downloaded(std::move(file));
  if (downloaded.ok()) {
    check(downloaded->data == bytes && downloaded->sample_rate == audio_file::kDefaultSampleRate);
    check(downloaded->pcm.size() % downloaded->channels == 0);
  } else {
    check(!downloaded.error().to_string().empty());
  }
  return 0;
}
