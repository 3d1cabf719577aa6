// The event emitter of one RingClient and the forwarders that feed it.
//
//   auto events = std::make_shared<binding::RingClientEvents>(log_slot);
//   events->add_listener(env, "battery", fn, /*once=*/false);     // JavaScript thread
//   events->emit(events::Battery{80});                              // any thread, never blocks
//   state->push_handle(binding::client_event_listener(forwarder));  // core events -> emit
//
// Each listener owns a weak threadsafe function with a bounded queue (64 calls, 8 for "audio"):
// a slow JavaScript thread costs dropped calls, never a blocked native thread. A listener's
// function reference lives on the JavaScript thread only: it is deleted by the finaliser of the
// listener's threadsafe function, which the host runs there, never where the last native holder
// of the listener lets go.
#pragma once

#include <node_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "napi/error.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/events.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring::binding {

// The twenty event names; the position is the ClientEvent id.
inline constexpr std::array<std::string_view, 20> RING_CLIENT_EVENT_NAMES = {
    "stateChange", "battery",       "chargingState", "batteryStatus", "version",
    "key",         "audio",         "audioDiscontinuity", "fileListItem", "heartRate",
    "spo2",        "temperature",   "bloodPressure", "step",          "historyRecord",
    "otaProgress", "reconnecting",  "reconnectGaveUp", "response",    "error"};
static_assert(RING_CLIENT_EVENT_NAMES.size() == kClientEventCount);

inline constexpr std::uint8_t kAudioEventId = 6;
inline constexpr std::uint8_t kErrorEventId = 19;
inline constexpr std::size_t kAudioQueueLimit = 8;

// The most calls that may wait in a listener's queue: 8 for "audio", 64 for the others.
std::size_t event_queue_limit(std::uint8_t event_id);
std::optional<std::uint8_t> event_id_of(std::string_view name);

// The JavaScript arguments of an event (JavaScript thread).
napi::NapiResult<std::vector<napi_value>> event_arguments(napi_env env, ClientEvent& event);

// A log record as JSON (args, event, level, message; no sequence number) and as the object of
// takeLogs (properties level, event, args, message, in this order).
nlohmann::json log_entry_json(const LogEntry& entry);
napi::NapiResult<napi_value> log_entry_object(napi_env env, const LogEntry& entry);

// The record the log callback receives when an "error" listener is removed after its queue
// overflowed.
LogEntry critical_error_listener_record();

// Starts work on a runtime worker without waiting for it; false when no worker can take it.
using TaskStarter = std::function<bool(std::function<void()>)>;
// Posts to the module's task runtime.
TaskStarter binding_task_starter();

// The function half of one listener, shared with its threadsafe function's finaliser.
struct ListenerCell {
  std::mutex lock;  // the listener's own lock
  napi_threadsafe_function function = nullptr;  // nullptr: released
  napi_ref reference = nullptr;  // JavaScript thread only; deleted by the finaliser
};

struct EventListener {
  std::string name;
  std::uint8_t event_id = 0;
  bool once = false;
  std::shared_ptr<ListenerCell> cell;
};

// The threadsafe function of one listener (JavaScript thread): queue limit of its event, weak,
// listener_call_js of the events as its JavaScript step. Its finaliser empties the cell and
// deletes the cell's reference.
napi::NapiResult<napi_threadsafe_function> make_listener_tsfn(napi_env env, napi_value function, std::uint8_t event_id,
                                                              std::shared_ptr<ListenerCell> cell);

// The JavaScript step of a listener's call: builds the event's arguments, calls the function
// with `undefined` as `this`; a throw is taken, the once listener's hold is released, and the
// exception is raised again as an uncaught exception of the host.
void event_listener_call_js(napi_env env, napi_value js_callback, void* context, void* data);

class RingClientEvents {
 public:
  // The log callback (none: records are dropped) and where the critical record's blocking call
  // runs (the module's task runtime by default).
  explicit RingClientEvents(std::shared_ptr<ListenerSlot> log_callback = nullptr,
                            TaskStarter start_on_worker = binding_task_starter());
  RingClientEvents(const RingClientEvents&) = delete;
  RingClientEvents& operator=(const RingClientEvents&) = delete;

  // JavaScript thread. "Closing" after close; "InvalidArg" for a name that is no event name.
  napi::NapiResult<void> add_listener(napi_env env, std::string_view name, napi_value function, bool once);
  // JavaScript thread. Removes the newest listener of the name whose function is `function`;
  // true when one was removed. Finding none is no error.
  napi::NapiResult<bool> remove_listener(napi_env env, std::string_view name, napi_value function);
  // Any thread, never blocks: queues one call per listener of the event's name.
  Result<void, CallbackError> emit(ClientEvent event);
  // Removes every listener and aborts its function; a second call returns at once.
  napi::NapiResult<void> close();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<ListenerSlot>& log_callback() const { return log_callback_; }
  std::size_t listener_count();

 private:
  void remove_from_list(const std::shared_ptr<EventListener>& listener);

  std::mutex list_lock_;
  std::vector<std::shared_ptr<EventListener>> listeners_;
  std::shared_ptr<ListenerSlot> log_callback_;
  TaskStarter start_on_worker_;
  std::atomic<bool> closed_{false};
};

// ---- Forwarding ------------------------------------------------------------------------------

// Starts audio_overflow_task for the session (filled by the RingClient's recording methods).
using AudioOverflowStarter = std::function<void(const std::shared_ptr<ClientState>&)>;

// Raises one Error event with the failure's display through the client state (so that it is
// logged and reaches the "error" listeners).
void callback_failure_task(const std::shared_ptr<ClientState>& state, const CallbackError& error);

struct ClientEventForwarder {
  std::shared_ptr<RingClientEvents> events;
  std::weak_ptr<ClientState> session;  // held weakly: a dropped session gets no report
  std::shared_ptr<std::atomic<bool>> audio_overflow_flag = std::make_shared<std::atomic<bool>>(false);
  TaskStarter start_task = binding_task_starter();
  AudioOverflowStarter start_audio_overflow;
};

// emit, then: EnvironmentClosing nothing; AudioQueueFull starts the audio overflow task once
// until the flag is cleared; other failures start callback_failure_task unless the event was an
// Error event.
void forward_client_event(const ClientEventForwarder& forwarder, ClientEvent event);
// The forwarder as the session's event listener (ClientState::push_handle).
SharedEventListener client_event_listener(ClientEventForwarder forwarder);

// One non-blocking call of the log callback with the record's JSON form; failures are dropped.
void forward_log_record(const std::shared_ptr<ListenerSlot>& log_callback, const LogEntry& entry);
SharedLogListener log_record_listener(std::shared_ptr<ListenerSlot> log_callback);

// Emit "reconnecting" / "otaProgress"; a failure other than EnvironmentClosing becomes an Error
// event on the emitter.
void forward_reconnecting(RingClientEvents& events, std::uint32_t attempt);
void forward_ota_progress(RingClientEvents& events, OtaProgress progress);
// One non-blocking call of the progress callback; a full queue or a failed call becomes an Error
// event on the emitter, napi_closing nothing.
void forward_download_progress(RingClientEvents& events, ListenerSlot& progress_callback, std::uint64_t received,
                               std::uint64_t total, double percent);
// Through the session (report_error) when it exists; otherwise an Error event on the emitter,
// and its delivery failure as a second one.
void forward_link_error(RingClientEvents& events, const std::weak_ptr<ClientState>& session, std::string text);

}  // namespace ring::binding
