/*
 * Wraps FFmpeg to list a file's tracks, decode its first audio track to float planar samples,
 * resample float or 16-bit audio, encode float audio to AAC in a chosen container, and copy one
 * stream unchanged into MP4. Each class keeps its FFmpeg objects in a private State whose
 * destructor frees them. Every failure comes back as a MediaError from mediaError, which sorts
 * FFmpeg codes into POSIX, FFmpeg or media domains. AacFileWriter needs its calls in order:
 * create, configure, open, any number of writes, then finish. PcmReader learns its length at open,
 * either from the header or by decoding the file once on a second State.
 */
#include "helpers/shared/media/media.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace ring::media {

namespace {

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatInputCloser {
  // avformat_close_input takes a pointer to the pointer and nulls it; the local copy absorbs that.
  void operator()(AVFormatContext* fmt) const { avformat_close_input(&fmt); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatInputCloser>;

// Opens a file for reading with its stream information loaded. A file whose container is not
// recognised gives (kMediaErrorDomain, kFormatNotRecognised).
MediaResult<InputPtr> openInput(const std::string& path) {
  // Called before any libav call here, so FFmpeg's own log output is silenced first.
  quietMediaLogging();
  AVFormatContext* fmt = nullptr;
  int ret = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  // AVERROR_INVALIDDATA at open means no demuxer recognised the data. It is reported in the media
  // domain, not as a raw FFmpeg code.
  if (ret == AVERROR_INVALIDDATA) {
    return Err(MediaError{kMediaErrorDomain, kFormatNotRecognised, "file format not recognised", ret});
  }
  if (ret < 0) return Err(mediaError(ret, "open " + path));
  // Taking ownership before find_stream_info makes the error return below close the context.
  InputPtr input(fmt);
  ret = avformat_find_stream_info(fmt, nullptr);
  if (ret < 0) return Err(mediaError(ret, "read stream information"));
  return input;
}

// Counts every codec ID from the first audio ID up to, but not including, AV_CODEC_ID_ADPCM_IMA_QT
// as PCM, which relies on FFmpeg numbering its PCM codecs in that block.
bool isPcmCodec(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

std::uint32_t formatIdOf(const AVCodecParameters& par) {
  switch (par.codec_id) {
    case AV_CODEC_ID_AAC:
      // AAC variants are told apart by the AudioSpecificConfig in extradata, with the profile as
      // fallback. A null extradata becomes an empty span.
      return aacFormatId(std::span<const std::uint8_t>(par.extradata, par.extradata ? par.extradata_size : 0),
                         par.profile);
    case AV_CODEC_ID_ALAC: return kFormatAlac;
    case AV_CODEC_ID_FLAC: return kFormatFlac;
    case AV_CODEC_ID_OPUS: return kFormatOpus;
    case AV_CODEC_ID_MP3: return kFormatMp3;
    default: break;
  }
  if (isPcmCodec(par.codec_id)) return kFormatLinearPcm;
  // Any other codec by its MPEG-4 (QuickTime) sample entry tag, which is stored little-end first.
  const AVCodecTag* const tables[] = {avformat_get_mov_audio_tags(), nullptr};
  const unsigned tag = av_codec_get_tag(tables, par.codec_id);
  // Reverses the byte order so the first character of the four-character code lands in the top
  // byte; for example, 0x64636261 becomes 0x61626364. A codec missing from the table gives tag 0
  // and so 0.
  return ((tag & 0xFFu) << 24) | ((tag & 0xFF00u) << 8) | ((tag >> 8) & 0xFF00u) | (tag >> 24);
}

void defaultLayout(AVChannelLayout& layout, int channels) {
  // Uninit first releases whatever the layout held, so both a fresh zeroed layout and one already
  // in use can be passed.
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&layout, channels);
}

}  // namespace

MediaError mediaError(int averror, const std::string& what) {
  const std::string description = what + ": " + avErrorText(averror);
  // A missing decoder gets its own media-domain code so callers can tell it from other failures.
  if (averror == AVERROR_DECODER_NOT_FOUND) {
    return MediaError{kMediaErrorDomain, kDecoderNotFound, description, averror};
  }
  // AVERROR(e) is -e, so small negative codes are taken as errno values and reported positive. For
  // example, AVERROR(ENOENT) = -2 becomes POSIX 2. FFmpeg's own tagged codes are far larger in
  // magnitude and fall through.
  if (averror < 0 && averror > -4096) return MediaError{kPosixErrorDomain, -averror, description, averror};
  return MediaError{kFfmpegErrorDomain, averror, description, averror};
}

void quietMediaLogging() {
  static std::once_flag once;
  // call_once sets the level a single time, even when several threads open media at once.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int aacObjectType(std::span<const std::uint8_t> asc) {
  if (asc.empty()) return 0;
  // The top five bits of the first byte are the object type, and 31 escapes to a six-bit
  // extension. Bytes 0x12 0x10 give 2; bytes 0xF8 0x20 give 31, then (0 << 3) | 1 = 1, so 33.
  // Empty or truncated input gives 0.
  const int type = asc[0] >> 3;
  if (type != 31) return type;
  if (asc.size() < 2) return 0;
  return 32 + (((asc[0] & 0x07) << 3) | (asc[1] >> 5));
}

std::uint32_t aacFormatId(std::span<const std::uint8_t> asc, int profile) {
  int type = aacObjectType(asc);
  // Type 0 means no usable config, so the stream's profile decides between HE (object type 5) and
  // HE v2 (29).
  if (type == 0) {
    if (profile == FF_PROFILE_AAC_HE) type = 5;
    if (profile == FF_PROFILE_AAC_HE_V2) type = 29;
  }
  if (type == 5) return kFormatHeAac;
  if (type == 29) return kFormatHeAacV2;
  // Every other type, including 0 with a plain profile, counts as plain AAC.
  return kFormatAac;
}

MediaResult<std::vector<ProbedTrack>> probeTracks(const std::string& path) {
  RING_TRY(input, openInput(path));
  AVFormatContext* fmt = input->get();
  std::vector<ProbedTrack> tracks;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    // Skipped streams leave gaps, so streamIndex always matches the container's own stream
    // numbering.
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art
    ProbedTrack track;
    track.streamIndex = static_cast<int>(i);
    const AVCodecParameters& par = *st->codecpar;
    switch (par.codec_type) {
      case AVMEDIA_TYPE_AUDIO: track.type = TrackType::audio; break;
      case AVMEDIA_TYPE_VIDEO: track.type = TrackType::video; break;
      default: track.type = TrackType::other; break;
    }
    if (track.type == TrackType::audio) {
      track.audio.sampleRate = par.sample_rate;
      // A negative count becomes 0 instead of wrapping to a huge unsigned value.
      track.audio.channelsPerFrame = static_cast<std::uint32_t>(std::max(par.ch_layout.nb_channels, 0));
      track.audio.formatId = formatIdOf(par);
    }
    // Prefers the stream's own duration in its time base; 441000 at 1/44100 gives 10 s. Otherwise
    // it uses the container duration in AV_TIME_BASE units, and NaN when neither is known.
    if (st->duration != AV_NOPTS_VALUE && st->duration >= 0) {
      track.durationSeconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    } else if (fmt->duration != AV_NOPTS_VALUE) {
      track.durationSeconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    } else {
      track.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    }
    tracks.push_back(track);
  }
  return tracks;
}

// ---- PcmReader ----------------------------------------------------------------------------------

struct PcmReader::State {
  InputPtr input;
  int stream = -1;
  AVCodecContext* decoder = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int channels = 0;
  int rate = 0;
  std::vector<std::vector<float>> pending;  // one decoded frame, float planar
  // pendingOffset is the first unread frame in pending, and pendingFrames counts those left after
  // it; read advances both together.
  std::size_t pendingOffset = 0;
  std::size_t pendingFrames = 0;
  // Set once av_read_frame reaches end of file and the decoder has been sent its flush packet, so
  // decodeMore reads no further.
  bool inputEnded = false;

  // The free functions accept null, so a State left half built by a failed open is released the
  // same way. input is destroyed after this body runs.
  ~State() {
    swr_free(&swr);
    avcodec_free_context(&decoder);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  static MediaResult<std::unique_ptr<State>> open(const std::string& path) {
    RING_TRY(input, openInput(path));
    auto state = std::make_unique<State>();
    state->input = std::move(*input);
    AVFormatContext* fmt = state->input.get();
    // Picks the first audio stream that is not cover art.
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
          !(fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        state->stream = static_cast<int>(i);
        break;
      }
    }
    if (state->stream < 0) return Err(mediaError(AVERROR_STREAM_NOT_FOUND, "no audio track"));
    const AVCodecParameters* par = fmt->streams[state->stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) return Err(mediaError(AVERROR_DECODER_NOT_FOUND, "no decoder"));
    state->decoder = avcodec_alloc_context3(codec);
    state->packet = av_packet_alloc();
    state->frame = av_frame_alloc();
    if (!state->decoder || !state->packet || !state->frame) return Err(mediaError(AVERROR(ENOMEM), "decoder"));
    int ret = avcodec_parameters_to_context(state->decoder, par);
    if (ret >= 0) ret = avcodec_open2(state->decoder, codec, nullptr);
    if (ret < 0) return Err(mediaError(ret, "open decoder"));
    state->channels = state->decoder->ch_layout.nb_channels;
    state->rate = state->decoder->sample_rate;
    // A zero or unknown rate or channel count would leave nothing to size buffers or the converter
    // by, so it is rejected here.
    if (state->channels <= 0 || state->rate <= 0) return Err(mediaError(AVERROR_INVALIDDATA, "audio format"));
    // One empty plane per channel; convert sizes the planes for each frame.
    state->pending.assign(static_cast<std::size_t>(state->channels), {});
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      // Discarding other streams lets the demuxer skip their packets, and decodeMore drops any
      // that still arrive.
      if (static_cast<int>(i) != state->stream) fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    return state;
  }

  // Float planar samples of a decoded frame into `pending`.
  MediaResult<void> convert(AVFrame* decoded) {
    // The converter is built for this channel count, so a frame with a different count is
    // rejected.
    if (decoded->ch_layout.nb_channels != channels) return Err(mediaError(AVERROR_INVALIDDATA, "channel count changed"));
    // Built from the first decoded frame, because the decoder's sample format is only known then.
    // Rate and default layout match on both sides; only the sample format changes.
    if (swr == nullptr) {
      AVChannelLayout layout{};
      defaultLayout(layout, channels);
      int ret = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout,
                                    static_cast<AVSampleFormat>(decoded->format), rate, 0, nullptr);
      if (ret >= 0) ret = swr_init(swr);
      av_channel_layout_uninit(&layout);
      if (ret < 0) return Err(mediaError(ret, "sample format converter"));
    }
    const auto frames = static_cast<std::size_t>(decoded->nb_samples);
    std::vector<std::uint8_t*> planes(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      auto& plane = pending[static_cast<std::size_t>(c)];
      // Planes only grow, so a short frame reuses the buffer left by a longer one.
      if (plane.size() < frames) plane.resize(frames);
      planes[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(plane.data());
    }
    // Input and output rates are equal, so the output fits the nb_samples-sized planes prepared
    // above.
    const int converted = swr_convert(swr, planes.data(), decoded->nb_samples,
                                      const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples);
    if (converted < 0) return Err(mediaError(converted, "convert samples"));
    // A new frame replaces pending entirely; convert is only reached when pendingFrames is 0.
    pendingOffset = 0;
    pendingFrames = static_cast<std::size_t>(converted);
    return {};
  }

  // Decodes until some frames are pending; false at the end of the track.
  MediaResult<bool> decodeMore() {
    for (;;) {
      int ret = avcodec_receive_frame(decoder, frame);
      if (ret == 0) {
        auto converted = convert(frame);
        av_frame_unref(frame);
        if (!converted) return Err(std::move(converted).error());
        // A frame that converts to zero samples is skipped, not reported as the end.
        if (pendingFrames > 0) return true;
        continue;
      }
      if (ret == AVERROR_EOF) return false;
      if (ret != AVERROR(EAGAIN)) return Err(mediaError(ret, "decode"));
      // Once the decoder is flushed, no more input can follow, so EAGAIN here also ends the track.
      if (inputEnded) return false;
      ret = av_read_frame(input.get(), packet);
      if (ret == AVERROR_EOF) {
        inputEnded = true;
        ret = avcodec_send_packet(decoder, nullptr);
        if (ret < 0 && ret != AVERROR_EOF) return Err(mediaError(ret, "decode"));
        continue;
      }
      if (ret < 0) return Err(mediaError(ret, "read"));
      if (packet->stream_index == stream) {
        ret = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (ret < 0 && ret != AVERROR(EAGAIN)) return Err(mediaError(ret, "decode"));
      } else {
        av_packet_unref(packet);
      }
    }
  }

  // Copies up to `frames` frames into the caller's per-channel planes, decoding more whenever
  // pending runs out. A null planes pointer skips the copy but still advances, which skips audio.
  // It returns fewer than asked only at the end; asking for 1000 with 300 left gives 300.
  MediaResult<std::size_t> read(float* const* planes, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
      if (pendingFrames == 0) {
        RING_TRY(more, decodeMore());
        if (!*more) break;
      }
      const std::size_t n = std::min(frames - done, pendingFrames);
      if (planes != nullptr) {
        for (int c = 0; c < channels; ++c) {
          const float* from = pending[static_cast<std::size_t>(c)].data() + pendingOffset;
          std::copy(from, from + n, planes[c] + done);
        }
      }
      pendingOffset += n;
      pendingFrames -= n;
      done += n;
    }
    return done;
  }
};

PcmReader::PcmReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PcmReader::~PcmReader() = default;

MediaResult<std::unique_ptr<PcmReader>> PcmReader::open(const std::string& path) {
  RING_TRY(state, State::open(path));
  std::unique_ptr<PcmReader> reader(new PcmReader(std::move(*state)));
  const AVStream* st = reader->state_->input->streams[reader->state_->stream];
  const AVCodecID codec = st->codecpar->codec_id;
  // For PCM and FLAC with a positive stream duration, the length is rescaled to the sample rate;
  // 90000 at 1/90000 with a 48000 Hz rate gives 48000 frames.
  if ((isPcmCodec(codec) || codec == AV_CODEC_ID_FLAC) && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    // The header states the length exactly.
    reader->length_ = av_rescale_q(st->duration, st->time_base, AVRational{1, reader->state_->rate});
  } else {
    // Count by decoding once, on a reader of its own.
    RING_TRY(counter, State::open(path));
    // A second State counts the frames so the reader's own decoder keeps its place. Each frame's
    // count is added, and pending is marked empty so the next decodeMore decodes again.
    std::int64_t total = 0;
    for (;;) {
      RING_TRY(more, (*counter)->decodeMore());
      if (!*more) break;
      total += static_cast<std::int64_t>((*counter)->pendingFrames);
      (*counter)->pendingFrames = 0;
    }
    reader->length_ = total;
  }
  return reader;
}

// The rate is kept as the decoder's int and widened here.
double PcmReader::sampleRate() const { return state_->rate; }
std::uint32_t PcmReader::channelCount() const { return static_cast<std::uint32_t>(state_->channels); }

MediaResult<std::size_t> PcmReader::read(float* const* planes, std::size_t frames) {
  auto done = state_->read(planes, frames);
  // position_ advances only on success, by the frames actually read.
  if (done) position_ += static_cast<std::int64_t>(*done);
  return done;
}

// ---- Resampler ----------------------------------------------------------------------------------

struct Resampler::State {
  SwrContext* swr = nullptr;
  // Holds converted output until pull takes it; writes enlarge it as needed.
  AVAudioFifo* fifo = nullptr;
  int channels = 0;
  // Per-channel float planes, reused by convert as swr's output buffer.
  std::vector<std::vector<float>> scratch;

  ~State() {
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
  }

  MediaResult<void> convert(const std::uint8_t* const* data, int frames) {
    // Upper bound on the output for `frames` more input, counting samples still buffered inside
    // swr. Each plane is sized to it plus one.
    const int capacity = swr_get_out_samples(swr, frames);
    if (capacity < 0) return Err(mediaError(capacity, "resample"));
    std::vector<std::uint8_t*> planes(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      auto& plane = scratch[static_cast<std::size_t>(c)];
      if (plane.size() < static_cast<std::size_t>(capacity) + 1) plane.resize(static_cast<std::size_t>(capacity) + 1);
      planes[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(plane.data());
    }
    // With null data and 0 frames, as flush passes, swr emits the samples it was still holding.
    const int n = swr_convert(swr, planes.data(), capacity, const_cast<const std::uint8_t**>(data), frames);
    if (n < 0) return Err(mediaError(n, "resample"));
    // A short fifo write is reported as out of memory.
    if (n > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes.data()), n) < n) {
      return Err(mediaError(AVERROR(ENOMEM), "resample"));
    }
    return {};
  }
};

Resampler::Resampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
Resampler::~Resampler() = default;

MediaResult<std::unique_ptr<Resampler>> Resampler::create(int channels, int inputRate, Input input, int outputRate,
                                                          int quality) {
  quietMediaLogging();
  if (channels <= 0 || inputRate <= 0 || outputRate <= 0) return Err(mediaError(AVERROR(EINVAL), "resampler format"));
  auto state = std::make_unique<State>();
  state->channels = channels;
  state->scratch.assign(static_cast<std::size_t>(channels), {});
  AVChannelLayout layout{};
  defaultLayout(layout, channels);
  // Anything other than int16Interleaved is taken as float planar.
  const AVSampleFormat from = input == Input::int16Interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
  int ret = swr_alloc_set_opts2(&state->swr, &layout, AV_SAMPLE_FMT_FLTP, outputRate, &layout, from, inputRate, 0,
                                nullptr);
  av_channel_layout_uninit(&layout);
  if (ret >= 0) {
    // Quality 0..127 spans the filter from short (16 taps, 1024 phases) to long (64 taps, 4096
    // phases), with interpolation between phases throughout.
    const int q = std::clamp(quality, 0, 127);
    // At q = 64, filter_size is 16 + 3072/127 = 40 and phase_shift is 10 + 128/127 = 11 (2048
    // phases). At q = 127 they are 64 and 12.
    av_opt_set_int(state->swr, "filter_size", 16 + q * 48 / 127, 0);
    av_opt_set_int(state->swr, "phase_shift", 10 + q * 2 / 127, 0);
    av_opt_set_int(state->swr, "linear_interp", 1, 0);
    ret = swr_init(state->swr);
  }
  if (ret < 0) return Err(mediaError(ret, "resampler"));
  // Starts with room for 4096 frames per channel.
  state->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096);
  if (state->fifo == nullptr) return Err(mediaError(AVERROR(ENOMEM), "resampler"));
  return std::unique_ptr<Resampler>(new Resampler(std::move(state)));
}

MediaResult<void> Resampler::push(const std::uint8_t* const* data, int frames) {
  // Empty or negative input does nothing, so it never reaches swr as a flush request.
  if (frames <= 0) return {};
  return state_->convert(data, frames);
}

MediaResult<void> Resampler::flush() {
  // Each pass with no input drains some of swr's delayed tail. The loop ends when a pass adds
  // nothing to the fifo.
  for (;;) {
    const int before = av_audio_fifo_size(state_->fifo);
    auto r = state_->convert(nullptr, 0);
    if (!r) return r;
    if (av_audio_fifo_size(state_->fifo) == before) return {};
  }
}

int Resampler::available() const { return av_audio_fifo_size(state_->fifo); }

int Resampler::pull(float* const* planes, int frames) {
  // Reads at most what the fifo holds; an error counts as 0 frames.
  const int n = av_audio_fifo_read(state_->fifo, reinterpret_cast<void**>(const_cast<float**>(planes)), frames);
  return std::max(n, 0);
}

// ---- AacFileWriter ------------------------------------------------------------------------------

namespace {

// Looks up FFmpeg's native AAC encoder by name.
const AVCodec* aacEncoder() { return avcodec_find_encoder_by_name("aac"); }

// The encoder's channel layout for a channel count, or false.
bool encoderLayout(const AVCodec* codec, int channels, AVChannelLayout& layout) {
  // An encoder that lists no layouts is given a default layout for 1 to 8 channels.
  if (codec->ch_layouts == nullptr) {
    if (channels < 1 || channels > 8) return false;
    defaultLayout(layout, channels);
    return true;
  }
  // The list ends with a zero-channel entry. The first layout with the wanted count is copied out,
  // and a failed copy gives false.
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l) {
    if (l->nb_channels == channels) return av_channel_layout_copy(&layout, l) == 0;
  }
  return false;
}

}  // namespace

struct AacFileWriter::State {
  std::string path;
  AVFormatContext* out = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Presentation time of the next frame, in samples, matching the encoder's 1/sampleRate time
  // base.
  std::int64_t nextPts = 0;
  // True between avformat_write_header and the trailer, so the destructor writes a trailer only
  // for a header that was written.
  bool headerWritten = false;
  // Set by finish once the trailer is written, so the destructor neither finalises nor closes a
  // second time.
  bool closed = false;

  ~State() {
    // A writer dropped without finish still gets its trailer and its file closed; errors there are
    // ignored.
    if (out != nullptr && !closed) {
      if (headerWritten) av_write_trailer(out);
      avio_closep(&out->pb);
    }
    avformat_free_context(out);
    avcodec_free_context(&encoder);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  MediaResult<void> ioError(const char* what) const {
    // A muxer call can succeed while the buffered I/O layer records a failure in pb->error, so
    // that field is checked after each write.
    if (out->pb != nullptr && out->pb->error < 0) return Err(mediaError(out->pb->error, what));
    return {};
  }

  MediaResult<void> writeHeader() {
    // The header is written at the first write or finish, after open has added the stream, and
    // only once.
    if (headerWritten) return {};
    const int ret = avformat_write_header(out, nullptr);
    if (ret < 0) return Err(mediaError(ret, "write header"));
    headerWritten = true;
    return ioError("write header");
  }

  MediaResult<void> drainPackets() {
    for (;;) {
      // Pulls every packet the encoder has ready. EAGAIN means it needs more input and EOF means
      // it is fully flushed; both end the loop normally. Timestamps move to the stream's time
      // base, which the muxer may have changed when writing the header.
      int ret = avcodec_receive_packet(encoder, packet);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
      if (ret < 0) return Err(mediaError(ret, "encode"));
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ret = av_interleaved_write_frame(out, packet);
      if (ret < 0) return Err(mediaError(ret, "write"));
      if (auto io = ioError("write"); !io) return io;
    }
  }

  MediaResult<void> encode(int frames) {
    // Gives the frame its own buffer if the encoder still holds a reference to the previous one.
    int ret = av_frame_make_writable(frame);
    if (ret < 0) return Err(mediaError(ret, "encode"));
    frame->nb_samples = frames;
    // Callers encode only what the fifo holds, so a short read is reported as an internal error.
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), frames) < frames) {
      return Err(mediaError(AVERROR_BUG, "encode"));
    }
    // pts counts samples; 1024-sample frames get 0, 1024, 2048 and so on.
    frame->pts = nextPts;
    nextPts += frames;
    ret = avcodec_send_frame(encoder, frame);
    if (ret < 0) return Err(mediaError(ret, "encode"));
    return drainPackets();
  }
};

AacFileWriter::AacFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
AacFileWriter::~AacFileWriter() = default;

// Checks, without creating anything, whether the encoder accepts the rate and channel count. A
// null rate list accepts any rate.
MediaResult<void> AacFileWriter::checkFormat(int sampleRate, int channels) {
  quietMediaLogging();
  const AVCodec* codec = aacEncoder();
  if (codec == nullptr) return Err(mediaError(AVERROR_ENCODER_NOT_FOUND, "AAC encoder"));
  bool rateOk = codec->supported_samplerates == nullptr;
  for (const int* r = codec->supported_samplerates; r != nullptr && *r != 0; ++r) rateOk = rateOk || *r == sampleRate;
  if (!rateOk) return Err(mediaError(AVERROR(EINVAL), "AAC sample rate " + std::to_string(sampleRate)));
  AVChannelLayout layout{};
  const bool layoutOk = encoderLayout(codec, channels, layout);
  av_channel_layout_uninit(&layout);
  if (!layoutOk) return Err(mediaError(AVERROR(EINVAL), "AAC channel count " + std::to_string(channels)));
  return {};
}

// The output file is opened here, so a bad path fails at once; open adds the stream later.
MediaResult<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const std::string& path, const std::string& muxer) {
  quietMediaLogging();
  auto state = std::make_unique<State>();
  state->path = path;
  int ret = avformat_alloc_output_context2(&state->out, nullptr, muxer.c_str(), path.c_str());
  // A null context with no error code is reported as a missing muxer.
  if (ret < 0 || state->out == nullptr) return Err(mediaError(ret < 0 ? ret : AVERROR_MUXER_NOT_FOUND, "muxer"));
  ret = avio_open(&state->out->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0) return Err(mediaError(ret, "create " + path));
  return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(state)));
}

// May run more than once before open; each call frees the earlier encoder context first.
MediaResult<void> AacFileWriter::configure(int sampleRate, int channels) {
  const AVCodec* codec = aacEncoder();
  if (codec == nullptr) return Err(mediaError(AVERROR_ENCODER_NOT_FOUND, "AAC encoder"));
  State& s = *state_;
  avcodec_free_context(&s.encoder);
  s.encoder = avcodec_alloc_context3(codec);
  if (s.encoder == nullptr) return Err(mediaError(AVERROR(ENOMEM), "AAC encoder"));
  if (!encoderLayout(codec, channels, s.encoder->ch_layout)) {
    return Err(mediaError(AVERROR(EINVAL), "AAC channel count " + std::to_string(channels)));
  }
  s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.encoder->sample_rate = sampleRate;
  s.encoder->time_base = AVRational{1, sampleRate};
  // Containers that keep codec setup in their header need the encoder to put it in extradata
  // instead.
  if (s.out->oformat->flags & AVFMT_GLOBALHEADER) s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return {};
}

// Needs configure first. Opens the encoder, creates the single stream from its parameters, sizes
// the fifo to two encoder frames and allocates one frame buffer of frame_size samples.
MediaResult<void> AacFileWriter::open(std::int64_t bitRate) {
  State& s = *state_;
  if (s.encoder == nullptr) return Err(mediaError(AVERROR(EINVAL), "AAC encoder not configured"));
  s.encoder->bit_rate = bitRate;
  int ret = avcodec_open2(s.encoder, s.encoder->codec, nullptr);
  if (ret < 0) return Err(mediaError(ret, "open AAC encoder"));
  s.stream = avformat_new_stream(s.out, nullptr);
  if (s.stream == nullptr) return Err(mediaError(AVERROR(ENOMEM), "stream"));
  ret = avcodec_parameters_from_context(s.stream->codecpar, s.encoder);
  if (ret < 0) return Err(mediaError(ret, "stream"));
  // Only a starting value; the muxer may replace it when the header is written, which drainPackets
  // allows for.
  s.stream->time_base = s.encoder->time_base;
  s.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.encoder->ch_layout.nb_channels, s.encoder->frame_size * 2);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.fifo || !s.frame || !s.packet) return Err(mediaError(AVERROR(ENOMEM), "encoder buffers"));
  s.frame->format = AV_SAMPLE_FMT_FLTP;
  s.frame->sample_rate = s.encoder->sample_rate;
  s.frame->nb_samples = s.encoder->frame_size;
  ret = av_channel_layout_copy(&s.frame->ch_layout, &s.encoder->ch_layout);
  if (ret >= 0) ret = av_frame_get_buffer(s.frame, 0);
  if (ret < 0) return Err(mediaError(ret, "encoder buffers"));
  return {};
}

// Each time the fifo holds a full encoder frame, that frame is encoded. With frameSize 1024 and
// 2500 frames into an empty fifo, blocks of 1024, 1024 and 452 go in; two frames are encoded and
// 452 stay queued for the next write or finish.
MediaResult<void> AacFileWriter::write(const float* const* planes, int frames) {
  State& s = *state_;
  if (s.fifo == nullptr || s.closed) return Err(mediaError(AVERROR(EINVAL), "AAC writer not open"));
  if (auto header = s.writeHeader(); !header) return header;
  const int frameSize = s.encoder->frame_size;
  int offset = 0;
  // Through the queue in blocks of at most one encoder frame, so that it never grows.
  while (offset < frames) {
    const int n = std::min(frames - offset, frameSize);
    // Per-channel pointers moved on by offset; `planes` must hold one pointer per encoder channel.
    std::vector<const float*> at(static_cast<std::size_t>(s.encoder->ch_layout.nb_channels));
    for (std::size_t c = 0; c < at.size(); ++c) at[c] = planes[c] + offset;
    if (av_audio_fifo_write(s.fifo, const_cast<void**>(reinterpret_cast<const void* const*>(at.data())), n) < n) {
      return Err(mediaError(AVERROR(ENOMEM), "encode"));
    }
    offset += n;
    while (av_audio_fifo_size(s.fifo) >= frameSize) {
      if (auto r = s.encode(frameSize); !r) return r;
    }
  }
  return {};
}

// Encodes the remaining partial frame, flushes the encoder with a null frame, drains its last
// packets, writes the trailer and closes the file.
MediaResult<void> AacFileWriter::finish() {
  State& s = *state_;
  if (s.fifo == nullptr || s.closed) return Err(mediaError(AVERROR(EINVAL), "AAC writer not open"));
  if (auto header = s.writeHeader(); !header) return header;
  // The leftover, fewer than frameSize samples, goes as one short final frame.
  if (const int rest = av_audio_fifo_size(s.fifo); rest > 0) {
    if (auto r = s.encode(rest); !r) return r;
  }
  int ret = avcodec_send_frame(s.encoder, nullptr);
  if (ret < 0 && ret != AVERROR_EOF) return Err(mediaError(ret, "encode"));
  if (auto r = s.drainPackets(); !r) return r;
  ret = av_write_trailer(s.out);
  // Cleared before the result is checked, so the destructor never writes the trailer again.
  s.headerWritten = false;
  if (ret < 0) return Err(mediaError(ret, "write trailer"));
  avio_flush(s.out->pb);
  if (auto io = s.ioError("write trailer"); !io) return io;
  // Set before closing, so the destructor skips the file even if avio_closep fails.
  s.closed = true;
  ret = avio_closep(&s.out->pb);
  if (ret < 0) return Err(mediaError(ret, "close"));
  return {};
}

// ---- StreamCopy ---------------------------------------------------------------------------------

struct StreamCopy::State {
  InputPtr input;
  int stream = -1;
};

StreamCopy::StreamCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamCopy::~StreamCopy() = default;

// Keeps the opened input for run. Only the index range is checked, not the stream's type.
MediaResult<std::unique_ptr<StreamCopy>> StreamCopy::open(const std::string& inputPath, int streamIndex) {
  RING_TRY(input, openInput(inputPath));
  if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= (*input)->nb_streams) {
    return Err(mediaError(AVERROR_STREAM_NOT_FOUND, "audio track"));
  }
  auto state = std::make_unique<State>();
  state->input = std::move(*input);
  state->stream = streamIndex;
  return std::unique_ptr<StreamCopy>(new StreamCopy(std::move(state)));
}

// avformat_query_codec returns 1 only for a definite yes, so an unknown answer counts as no.
bool StreamCopy::mp4CanCarry() const {
  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  const AVCodecID codec = state_->input->streams[state_->stream]->codecpar->codec_id;
  return mp4 != nullptr && avformat_query_codec(mp4, codec, FF_COMPLIANCE_NORMAL) == 1;
}

MediaResult<void> StreamCopy::run(const std::string& outputPath, std::atomic<float>& progress) {
  AVFormatContext* in = state_->input.get();
  const AVStream* source = in->streams[state_->stream];
  // Other streams are discarded so the demuxer can skip their packets; the loop below also drops
  // any that arrive.
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    if (static_cast<int>(i) != state_->stream) in->streams[i]->discard = AVDISCARD_ALL;
  }
  AVFormatContext* out = nullptr;
  int ret = avformat_alloc_output_context2(&out, nullptr, "mp4", outputPath.c_str());
  if (ret < 0 || out == nullptr) return Err(mediaError(ret < 0 ? ret : AVERROR_MUXER_NOT_FOUND, "muxer"));
  // Cleans up on every early return: it writes the trailer only after a successful header, closes
  // the file if it was opened and frees the context.
  struct OutputCloser {
    AVFormatContext* out;
    bool headerWritten = false;
    ~OutputCloser() {
      if (headerWritten) av_write_trailer(out);
      if (out->pb) avio_closep(&out->pb);
      avformat_free_context(out);
    }
  } closer{out};
  AVStream* target = avformat_new_stream(out, nullptr);
  if (target == nullptr) return Err(mediaError(AVERROR(ENOMEM), "stream"));
  ret = avcodec_parameters_copy(target->codecpar, source->codecpar);
  if (ret < 0) return Err(mediaError(ret, "stream"));
  // The source container's codec tag may be invalid in MP4, and zero lets the muxer choose its
  // own.
  target->codecpar->codec_tag = 0;
  // A hint only; writing the header may change target->time_base, so each packet is rescaled
  // below.
  target->time_base = source->time_base;
  ret = avio_open(&out->pb, outputPath.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0) return Err(mediaError(ret, "create " + outputPath));
  ret = avformat_write_header(out, nullptr);
  if (ret < 0) return Err(mediaError(ret, "write header"));
  closer.headerWritten = true;

  double total = 0;  // in the source's time base
  // The total must be in source time-base units. The container duration is in AV_TIME_BASE units,
  // so 5,000,000 at 1/1000 gives 5000. With neither known, total stays 0 and progress only moves
  // at the end.
  if (source->duration != AV_NOPTS_VALUE && source->duration > 0) {
    total = static_cast<double>(source->duration);
  } else if (in->duration != AV_NOPTS_VALUE && in->duration > 0) {
    total = static_cast<double>(in->duration) / AV_TIME_BASE / av_q2d(source->time_base);
  }
  // dts is measured from the stream's start, so a stream starting at a nonzero time still begins
  // near 0.
  const std::int64_t start = source->start_time != AV_NOPTS_VALUE ? source->start_time : 0;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return Err(mediaError(AVERROR(ENOMEM), "packet"));
  struct PacketFree {
    AVPacket* p;
    ~PacketFree() { av_packet_free(&p); }
  } packetFree{packet};
  for (;;) {
    ret = av_read_frame(in, packet);
    if (ret == AVERROR_EOF) break;
    if (ret < 0) return Err(mediaError(ret, "read"));
    if (packet->stream_index != state_->stream) {
      av_packet_unref(packet);
      continue;
    }
    if (total > 0 && packet->dts != AV_NOPTS_VALUE) {
      const double done = static_cast<double>(packet->dts - start) / total;
      progress.store(static_cast<float>(std::clamp(done, 0.0, 1.0)));
    }
    av_packet_rescale_ts(packet, source->time_base, target->time_base);
    packet->stream_index = target->index;
    // pos is a byte offset in the input file and means nothing in the output.
    packet->pos = -1;
    ret = av_interleaved_write_frame(out, packet);
    if (ret < 0) return Err(mediaError(ret, "write"));
    if (out->pb->error < 0) return Err(mediaError(out->pb->error, "write"));
  }
  // Cleared before the trailer is written, so the closer never writes it twice.
  closer.headerWritten = false;
  ret = av_write_trailer(out);
  if (ret < 0) return Err(mediaError(ret, "write trailer"));
  avio_flush(out->pb);
  if (out->pb->error < 0) return Err(mediaError(out->pb->error, "write trailer"));
  ret = avio_closep(&out->pb);
  if (ret < 0) return Err(mediaError(ret, "close"));
  // Progress reaches 1 only after the file has been closed without error.
  progress.store(1.0f);
  return {};
}

}  // namespace ring::media
