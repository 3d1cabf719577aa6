// Any byte string: parse it, write its JSON form and debug text, decode an audio reply's payload and
// decode the bytes as a history frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ring-core/src/protocol/adpcm.h"
#include "ring-core/src/protocol/history.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/src/protocol/response_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ring::ParsedResponse response = ring::parser::parse_response(bytes);

  // The JSON form always carries the kind, and its text reads back as the same value.
  const nlohmann::json json = response.serialize();
  if (json.at("kind").get<std::string>() != response.kind_name()) std::abort();
  const std::string text = json.dump();
  if (nlohmann::json::parse(text) != json) std::abort();

  const std::string debug = response.debug_string();
  if (debug.rfind(ring::ParsedResponse::debug_name(response.kind()), 0) != 0) std::abort();

  // A copy is equal to the original.
  const ring::ParsedResponse copy = response;
  if (!(copy == response)) std::abort();

  // The raw and payload bytes are kept whole.
  if (const auto* unknown = response.get<ring::reply::Unknown>(); unknown && unknown->raw.size() != size) std::abort();

  // Audio replies: the frame header, then both decoders over the payload.
  if (const auto* audio = response.get<ring::reply::Audio>()) {
    if (const auto frame = ring::adpcm::parse_audio_frame(audio->payload)) {
      ring::adpcm::DecoderState mono;
      if (ring::adpcm::decode_block(mono, frame->payload).size() != 2 * frame->payload.size()) std::abort();
      ring::adpcm::StereoState stereo;
      const auto pcm = ring::adpcm::interleave_stereo(stereo, frame->payload);
      if (pcm.size() + stereo.left_pending.size() + stereo.right_pending.size() != 2 * frame->payload.size()) {
        std::abort();
      }
    } else if (frame.error().to_string().empty()) {
      std::abort();
    }
  }

  // Every frame also goes through the history decoder, whatever its kind.
  const ring::HistoryRecord record = ring::history::decode(bytes);
  if (record.raw.size() != size) std::abort();
  (void)record.serialize().dump();
  (void)record.debug_string();
  return 0;
}
