// The encoder that aac-streamer drives: an AAC-in-MPEG-4 file writer that takes interleaved 16-bit
// PCM at one rate and writes AAC at another. Each step answers with a status (0 = success, else the
// backend's own code), so that the program reports which step failed with what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "helpers/shared/media/media.h"

namespace ring::aac {

// The encoded (file) format. The encoder completes it before the file is created.
struct AacOutputFormat {
  double sampleRate = 0;
  std::uint32_t formatId = media::kFormatAac;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 1024;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// The format of the PCM handed to write(): interleaved, signed 16-bit, packed, native byte order.
struct PcmClientFormat {
  double sampleRate = 0;
  std::uint32_t formatId = media::kFormatLinearPcm;
  std::uint32_t formatFlags = 0xC;  // signed integer, packed
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 1;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 16;
};

// The sample converter of an open file: takes the target bit rate.
class AacConverter {
 public:
  virtual ~AacConverter() = default;
  virtual std::int32_t setBitRate(std::uint32_t bitsPerSecond) = 0;
};

// An open output file.
class AacEncodedFile {
 public:
  virtual ~AacEncodedFile() = default;
  virtual std::int32_t setClientFormat(const PcmClientFormat& format) = 0;
  // Sets `converter` (owned by the file) or leaves it null.
  virtual std::int32_t getConverter(AacConverter*& converter) = 0;
  // `frames` whole frames of client-format PCM, `bytes` bytes.
  virtual std::int32_t write(std::uint32_t frames, const std::uint8_t* data, std::size_t bytes) = 0;
};

class AacEncoder {
 public:
  virtual ~AacEncoder() = default;
  // Fills in the rest of the output format, or refuses it.
  virtual std::int32_t completeFormat(AacOutputFormat& format) = 0;
  // Creates the file (replacing an existing one). May succeed without a file.
  virtual std::int32_t createFile(const std::string& path, const AacOutputFormat& format,
                                  std::unique_ptr<AacEncodedFile>& file) = 0;
  // Finishes and closes a file: everything written so far is in it afterwards.
  virtual std::int32_t dispose(AacEncodedFile& file) = 0;
};

// The encoder over the media layer: FFmpeg's AAC encoder into an M4A container, with a converter
// of the best quality from the input rate to the output rate.
std::unique_ptr<AacEncoder> makeMediaAacEncoder();

}  // namespace ring::aac
