// The audio input over PulseAudio (libpulse with its threaded main loop).
#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers/mic-capture/linux_platform.h"

namespace ring::mic {
namespace {

// A device on a known bus: any transport other than continuity capture.
constexpr std::uint32_t kTransportBus = (std::uint32_t('b') << 24) | (std::uint32_t('u') << 16) |
                                        (std::uint32_t('s') << 8) | std::uint32_t(' ');

// One connection to the server with its own event thread. Every call is made with the loop locked.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Tears down in reverse of open(), from whatever step open() reached. The context is
  // disconnected under the loop lock only when the loop thread runs, and the thread is stopped
  // after unlocking, since stopping it joins the thread.
  ~Connection() {
    if (loop_ == nullptr) return;
    if (running_) pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // Connects without spawning a server; false when no server answers.
  bool open() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "mic-capture");
    if (context_ == nullptr) return false;
    // The state callback only wakes the waiter; its user data is the loop pointer, so it needs no
    // Connection.
    pa_context_set_state_callback(context_, &Connection::signal, loop_);
    // Any early false leaves partly made objects behind for the destructor, which frees only what
    // was created.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    running_ = true;
    // pa_threaded_mainloop_wait releases the lock while it sleeps, so the event thread can advance
    // the context and signal. The loop ends on READY, or on a failed or terminated state.
    Lock lock(loop_);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits (locked) until the operation is done.
  void await(pa_operation* op) {
    // A null operation means the request was not sent, so there is nothing to wait for. The query
    // callbacks signal the loop, which wakes this wait to check the state again.
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  static void signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// A source as the server reports it: the record handed to callers, plus the server's name (used to
// connect a stream and to match the default) and its native sample format.
struct Source {
  DeviceRecord record;
  std::string paName;
  double rate = 0;
  std::uint32_t channels = 0;
};

struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<Source> sources;
};

// Runs once per source and once more with eol set; that last call signals the waiter in
// Connection::await.
void onSource(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<SourceQuery*>(user);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(query->loop, 0);
    return;
  }
  // Monitor sources mirror an output sink and are not inputs, so they are left out.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  Source source;
  // Identifier 0 names no device, as it does on every audio input: source index i is device i + 1.
  source.record.id = info->index + 1;
  // Each source reports exactly one input buffer, with its native channel count.
  source.record.inputBuffers = std::vector<std::uint32_t>{info->sample_spec.channels};
  if (info->description != nullptr) source.record.name = info->description;
  if (info->name != nullptr) {
    source.record.uid = info->name;
    source.paName = info->name;
  }
  // Only the presence of a device.bus property is checked; without it the transport type stays
  // missing.
  if (info->proplist != nullptr && pa_proplist_gets(info->proplist, "device.bus") != nullptr) {
    source.record.transportType = kTransportBus;
  }
  source.rate = info->sample_spec.rate;
  source.channels = info->sample_spec.channels;
  query->sources.push_back(std::move(source));
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string defaultSource;
};

void onServer(pa_context*, const pa_server_info* info, void* user) {
  auto* query = static_cast<ServerQuery*>(user);
  if (info != nullptr && info->default_source_name != nullptr) query->defaultSource = info->default_source_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}

struct Snapshot {
  bool connected = false;
  std::vector<Source> sources;
  std::string defaultSource;
};

// Each call opens its own short connection, lists the sources, reads the default source name, then
// disconnects. connected is false when no server answered, so callers can tell that apart from an
// empty list.
Snapshot snapshot() {
  Snapshot out;
  Connection connection;
  if (!connection.open()) return out;
  Connection::Lock lock(connection.loop());
  SourceQuery sources{connection.loop(), {}};
  connection.await(pa_context_get_source_info_list(connection.context(), &onSource, &sources));
  ServerQuery server{connection.loop(), {}};
  connection.await(pa_context_get_server_info(connection.context(), &onServer, &server));
  out.connected = true;
  out.sources = std::move(sources.sources);
  out.defaultSource = std::move(server.defaultSource);
  return out;
}

class PulseAudioInput final : public AudioInput {
 public:
  ~PulseAudioInput() override { stop(); }

  std::vector<DeviceRecord> devices() override {
    std::vector<DeviceRecord> out;
    for (Source& source : snapshot().sources) out.push_back(std::move(source.record));
    return out;
  }

  // Also gives nothing when the default source is a monitor or is not listed, since it then
  // matches no kept source.
  std::optional<std::uint32_t> defaultInputDevice() override {
    const Snapshot s = snapshot();
    if (!s.connected) return std::nullopt;
    for (const Source& source : s.sources) {
      if (source.paName == s.defaultSource) return source.record.id;
    }
    return std::nullopt;
  }

  void setCurrentDevice(std::uint32_t id) override { current_ = id; }

  // Picks the current device, or the server default when none was set or the current one is gone.
  // It remembers the device's name and format for start(). An empty format (rate 0) and a cleared
  // name make start() refuse.
  InputFormat inputFormat() override {
    const Snapshot s = snapshot();
    const Source* chosen = nullptr;
    for (const Source& source : s.sources) {
      if (current_ && source.record.id == *current_) chosen = &source;
    }
    if (chosen == nullptr) {
      for (const Source& source : s.sources) {
        if (source.paName == s.defaultSource) chosen = &source;
      }
    }
    if (chosen == nullptr || chosen->channels == 0) {
      recordSource_.clear();
      return {};
    }
    recordSource_ = chosen->paName;
    format_ = {chosen->rate, chosen->channels};
    return format_;
  }

  bool start(std::uint32_t framesPerBuffer, InputTap tap) override {
    // Calls stop() first, so a second start never leaves an earlier stream or connection running.
    stop();
    if (recordSource_.empty() || framesPerBuffer == 0) return false;
    auto connection = std::make_unique<Connection>();
    if (!connection->open()) return false;
    tap_ = std::move(tap);
    framesPerBuffer_ = framesPerBuffer;
    pending_.clear();
    // Requests the source's own rate and channels as little-endian 32-bit floats, the layout the
    // tap expects. pa_sample_spec_valid rejects a rate or channel count the server cannot take.
    pa_sample_spec streamFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                                static_cast<std::uint8_t>(format_.channels)};
    if (!pa_sample_spec_valid(&streamFormat)) return false;
    // Declared after connection, so on any failure return the lock is released before the local
    // connection is destroyed.
    Connection::Lock lock(connection->loop());
    pa_stream* stream = pa_stream_new(connection->context(), "mic-capture", &streamFormat, nullptr);
    if (stream == nullptr) return false;
    pa_stream_set_state_callback(stream, &PulseAudioInput::onStreamState, connection->loop());
    pa_stream_set_read_callback(stream, &PulseAudioInput::onRead, this);
    pa_buffer_attr attr;
    // Setting every byte to 0xff makes each field (uint32_t)-1, which libpulse reads as the server
    // default; only fragsize is chosen. For 4096 frames of 2 channels that is 4096 x 2 x 4 = 32768
    // bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = framesPerBuffer * format_.channels * static_cast<std::uint32_t>(sizeof(float));
    bool ready = false;
    // PA_STREAM_ADJUST_LATENCY asks the server to fit its latency to fragsize. The wait mirrors
    // Connection::open and ends on READY or on failure.
    if (pa_stream_connect_record(stream, recordSource_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) >= 0) {
      for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
          ready = true;
          break;
        }
        if (!PA_STREAM_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(connection->loop());
      }
    }
    if (!ready) {
      // The read callback is cleared before disconnecting, so onRead cannot reach this object for
      // a stream that never started.
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return false;
    }
    // These are stored only on success, so a set connection_ always goes with a live stream_.
    stream_ = stream;
    connection_ = std::move(connection);
    return true;
  }

  void stop() override {
    if (!connection_) return;
    {
      // The callbacks are cleared under the loop lock, which onRead also runs under, so no read is
      // in progress or can follow.
      Connection::Lock lock(connection_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Destroying the connection stops its thread. Only then are the tap and leftover samples
    // dropped, so onRead never sees them change.
    connection_.reset();
    tap_ = nullptr;
    pending_.clear();
  }

 private:
  static void onStreamState(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // On the connection's thread, with its loop locked.
  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseAudioInput*>(user);
    // The number of samples (not bytes) in one tap buffer: framesPerBuffer_ x channels.
    const std::size_t perBuffer = std::size_t(self->framesPerBuffer_) * self->format_.channels;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Drains everything the stream holds, one fragment per peek. A null pointer with a nonzero
      // size is a hole: it is still dropped but adds no samples.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      if (data != nullptr) {
        const auto* samples = static_cast<const float*>(data);
        self->pending_.insert(self->pending_.end(), samples, samples + bytes / sizeof(float));
      }
      pa_stream_drop(stream);
    }
    std::size_t offset = 0;
    // Hands out only whole buffers of exactly framesPerBuffer_ frames and keeps the rest for the
    // next read. With 8192 samples per buffer and 20000 pending, two buffers go out and 3616
    // samples remain.
    while (self->pending_.size() - offset >= perBuffer) {
      if (self->tap_) self->tap_(self->pending_.data() + offset, self->framesPerBuffer_, self->format_.channels);
      offset += perBuffer;
    }
    self->pending_.erase(self->pending_.begin(), self->pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  std::optional<std::uint32_t> current_;
  std::string recordSource_;
  InputFormat format_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  InputTap tap_;
  std::uint32_t framesPerBuffer_ = 0;
  std::vector<float> pending_;
};

}  // namespace

// The class is local to this file, so this function is how callers obtain a PulseAudio input.
std::unique_ptr<AudioInput> makePulseAudioInput() { return std::make_unique<PulseAudioInput>(); }

}  // namespace ring::mic
