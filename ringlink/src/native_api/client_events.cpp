/*
 * Turns client events from the core into JavaScript listener calls. RingClientEvents keeps a list
 * of EventListener entries, each sharing a ListenerCell with its thread-safe function and its
 * function reference. add_listener creates them on the JavaScript thread; emit queues a
 * per-listener ListenerCall without blocking; event_listener_call_js builds the arguments and
 * calls the function on the JavaScript thread. Queue overflows and call failures come back from
 * emit as CallbackError values, which the forwarding functions turn into Error events or the
 * audio-overflow task, or drop while closing. close aborts every function and makes later
 * add_listener and emit calls fail as closing.
 */
#include "ringlink/src/native_api/client_events.h"

#include <asio/post.hpp>
#include <cmath>
#include <utility>

#include "napi/external.h"
#include "napi/value.h"
#include "ring-core/src/protocol/response_json.h"
#include "ring-core/src/util/overload.h"
#include "ringlink/src/native_api/records.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring::binding {

using napi::api;
using napi::NapiResult;
using napi::StatusError;

namespace {

using Args = NapiResult<std::vector<napi_value>>;

// All values are already made by the time this runs. The result is the first failure in argument
// order, or every value in order. Example: args_of(ok a, err e1, err e2) returns e1.
template <class... V>
Args args_of(V... values) {
  std::vector<napi_value> out;
  std::optional<StatusError> failure;
  auto take = [&](NapiResult<napi_value>& value) {
    if (failure) return;
    if (!value) {
      failure = std::move(value).error();
      return;
    }
    out.push_back(*value);
  };
  (take(values), ...);
  if (failure) return Err<StatusError>{std::move(*failure)};
  return out;
}

// An object whose properties are set one by one, in order; the first failure sticks.
struct ObjectBuilder {
  napi_env env;
  NapiResult<napi_value> object;
  // Creating the object can fail; the failure is kept in `object`, and every later set() then does
  // nothing.
  explicit ObjectBuilder(napi_env e) : env(e), object(make(e)) {}
  static NapiResult<napi_value> make(napi_env env) {
    napi_value out = nullptr;
    napi_status status = api().create_object(env, &out);
    if (status != napi_ok) return napi::status_error(status, "Failed to create object");
    return out;
  }
  // After the first failure, calls are no-ops and `object` keeps that first error. The values
  // passed in are still created by the caller, because arguments are evaluated before the call.
  ObjectBuilder& set(const char* name, NapiResult<napi_value> value) {
    if (!object) return *this;
    if (!value) {
      object = Err<StatusError>{std::move(value).error()};
      return *this;
    }
    auto done = napi::set_property(env, *object, name, *value);
    if (!done) object = Err<StatusError>{std::move(done).error()};
    return *this;
  }
};

NapiResult<napi_value> number(napi_env env, double value) { return napi::make_f64(env, value); }

// A call queued for one listener: the event (this listener's own copy) and, for a once
// listener, a hold on the listener released once the call ran, was dropped or was discarded.
struct ListenerCall {
  // The event is copied per listener because event_arguments moves buffers out of it. The hold is
  // non-null only for once listeners.
  ClientEvent event;
  std::shared_ptr<EventListener> once_hold;
};

// Deletes the reference and empties the cell when the host finalises the listener's function.
struct ListenerFinalizer {
  std::shared_ptr<ListenerCell> cell;
  napi_threadsafe_function function = nullptr;

  // The cell's function is cleared only if it still holds this finaliser's function, so a function
  // taken out earlier by take_function is not disturbed. The reference is deleted only when the
  // host passes an environment.
  static void finalize(napi_env env, void* data, void*) {
    std::unique_ptr<ListenerFinalizer> self(static_cast<ListenerFinalizer*>(data));
    {
      std::lock_guard guard(self->cell->lock);
      if (self->cell->function == self->function) self->cell->function = nullptr;
    }
    if (env != nullptr && self->cell->reference != nullptr) {
      api().delete_reference(env, std::exchange(self->cell->reference, nullptr));
    }
  }
};

// Takes the function out under the listener's lock; the caller aborts or releases it.
napi_threadsafe_function take_function(ListenerCell& cell) {
  // std::exchange under the lock means only one caller ever gets a given function, so it is
  // released or aborted exactly once.
  std::lock_guard guard(cell.lock);
  return std::exchange(cell.function, nullptr);
}

// A once listener is done after its one call (run or dropped): its function is released, calls
// already queued still run.
void release_once(const std::shared_ptr<EventListener>& listener) {
  // A null hold means the call was for a listener that is not a once listener, and there is
  // nothing to release.
  if (!listener) return;
  if (napi_threadsafe_function fn = take_function(*listener->cell)) {
    (void)api().release_threadsafe_function(fn, napi_tsfn_release);
  }
}

}  // namespace

// Audio events get their own queue limit; every other event shares kCallbackQueueLimit.
std::size_t event_queue_limit(std::uint8_t event_id) {
  return event_id == kAudioEventId ? kAudioQueueLimit : kCallbackQueueLimit;
}

// A linear search in which the position in RING_CLIENT_EVENT_NAMES is the event id. Reordering
// that table changes every id, including kAudioEventId and kErrorEventId. Unknown names give
// nullopt.
std::optional<std::uint8_t> event_id_of(std::string_view name) {
  for (std::size_t i = 0; i < RING_CLIENT_EVENT_NAMES.size(); ++i) {
    if (RING_CLIENT_EVENT_NAMES[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// Takes the event by non-const reference because raw buffers and PCM data are moved into
// JavaScript values. Each case gives one or two arguments in listener order.
Args event_arguments(napi_env env, ClientEvent& event) {
  return std::visit(
      Overload{
          [&](events::StateChange& e) { return args_of(napi::make_string(env, connection_state_name(e.state))); },
          [&](events::Battery& e) { return args_of(number(env, e.percent)); },
          [&](events::ChargingState& e) { return args_of(napi::make_string(env, charging_state_name(e.state))); },
          [&](events::BatteryStatus& e) {
            ObjectBuilder object(env);
            object.set("chargingState", napi::make_string(env, charging_state_name(e.charging_state)));
            // percent is omitted from the object when the core did not supply it, rather than
            // being set to undefined.
            if (e.percent) object.set("percent", napi::make_u32(env, *e.percent));
            return args_of(std::move(object.object));
          },
          [&](events::Version& e) { return args_of(napi::make_string(env, e.text)); },
          [&](events::Key& e) {
            return args_of(napi::make_u32(env, e.key_code), napi::make_owned_buffer(env, std::move(e.raw)));
          },
          [&](events::Audio& e) {
            return args_of(napi::make_int16_array(env, std::move(e.pcm)), napi::make_u32(env, e.channels));
          },
          [&](events::AudioDiscontinuity& e) {
            ObjectBuilder object(env);
            object
                .set("reason", napi::make_string(env, e.reason == events::DiscontinuityReason::BufferedGapSkip
                                                          ? "bufferedGapSkip"
                                                          : "oldSequenceRestart"))
                .set("expectedSeq", napi::make_u32(env, e.expected_seq))
                .set("observedSeq", napi::make_u32(env, e.observed_seq))
                .set("raw", napi::make_owned_buffer(env, std::move(e.raw)));
            // skippedPacketCount appears only when the core supplied it.
            if (e.skipped_packet_count) object.set("skippedPacketCount", napi::make_u32(env, *e.skipped_packet_count));
            return args_of(std::move(object.object));
          },
          [&](events::FileListItem& e) { return args_of(file_list_item_object(env, std::move(e.item))); },
          [&](events::HeartRate& e) { return args_of(number(env, e.bpm)); },
          [&](events::Spo2& e) { return args_of(number(env, e.percent)); },
          [&](events::Temperature& e) { return args_of(number(env, e.celsius)); },
          [&](events::BloodPressure& e) {
            return args_of(napi::make_u32(env, e.systolic), napi::make_u32(env, e.diastolic));
          },
          [&](events::Step& e) { return args_of(number(env, e.steps)); },
          [&](events::HistoryRecord& e) { return args_of(json_to_js(env, e.record.serialize())); },
          [&](events::OtaProgress& e) {
            nlohmann::json json = nlohmann::json::object();
            // A NaN or infinite percent becomes JSON null, so the listener receives null instead
            // of a value JSON cannot carry.
            json["percent"] = std::isfinite(e.progress.percent) ? nlohmann::json(e.progress.percent) : nlohmann::json();
            json["phase"] = e.progress.phase;
            return args_of(json_to_js(env, json));
          },
          [&](events::Reconnecting& e) { return args_of(number(env, e.attempt)); },
          [&](events::ReconnectGaveUp& e) { return args_of(napi::make_string(env, e.reason)); },
          [&](events::Response& e) { return args_of(json_to_js(env, e.response.serialize())); },
          [&](events::Error& e) {
            // Error events reach listeners as JavaScript Error objects whose code is the status
            // name of napi_generic_failure and whose message is the core's text.
            return args_of(napi::make_js_error(env, napi::status_name(napi_generic_failure), e.message));
          },
      },
      event);
}

// Gives the same four keys as log_entry_object, but as JSON for the log callback's payload.
nlohmann::json log_entry_json(const LogEntry& entry) {
  nlohmann::json json = nlohmann::json::object();
  json["level"] = std::string(log_level_name(entry.level));
  json["event"] = std::string(log_event_kind_name(entry.kind));
  json["args"] = entry.args;
  json["message"] = entry.message;
  return json;
}

NapiResult<napi_value> log_entry_object(napi_env env, const LogEntry& entry) {
  // The views point into entry.args and are valid only while entry lives, which covers this call.
  std::vector<std::string_view> args(entry.args.begin(), entry.args.end());
  ObjectBuilder object(env);
  object.set("level", napi::make_string(env, log_level_name(entry.level)))
      .set("event", napi::make_string(env, log_event_kind_name(entry.kind)))
      .set("args", napi::make_string_array(env, args))
      .set("message", napi::make_string(env, entry.message));
  return std::move(object.object);
}

// The record sent to the log callback when the error listener is removed after its queue
// overflowed in emit.
LogEntry critical_error_listener_record() {
  return LogEntry{LogLevel::Error, LogEventKind::Error, {"error listener", "queue full"},
                  "[ring] critical: error listener removed after callback queue overflow"};
}

// The starter posts work to the runtime executor and returns false when the runtime is not
// running; callers then decide whether to run a fallback.
TaskStarter binding_task_starter() {
  return [](std::function<void()> work) {
    auto executor = binding_executor();
    if (!executor) return false;
    asio::post(*executor, std::move(work));
    return true;
  };
}

// Rejects non-functions first. The queue size comes from event_queue_limit, with one initial
// thread. The finaliser object owns a share of the cell so it can clear the cell when the host
// lets the function go.
NapiResult<napi_threadsafe_function> make_listener_tsfn(napi_env env, napi_value function, std::uint8_t event_id,
                                                        std::shared_ptr<ListenerCell> cell) {
  RING_CHECK(require_function(env, function));
  RING_TRY(resource, napi::make_string(env, RING_CLIENT_EVENT_NAMES[event_id]));
  auto finalizer = std::make_unique<ListenerFinalizer>();
  finalizer->cell = std::move(cell);
  napi_threadsafe_function made = nullptr;
  napi_status status = api().create_threadsafe_function(env, function, nullptr, *resource, event_queue_limit(event_id), 1,
                                                        finalizer.get(), &ListenerFinalizer::finalize, nullptr,
                                                        &event_listener_call_js, &made);
  if (status != napi_ok) return napi::status_error(status, "Failed to create threadsafe function");
  finalizer->function = made;
  // Released only after creation succeeded; from here on, the host deletes the finaliser in
  // ListenerFinalizer::finalize.
  finalizer.release();  // the host runs the finaliser once
  // Unreferenced so that registered listeners alone do not keep the Node event loop alive.
  api().unref_threadsafe_function(env, made);  // weak
  return made;
}

void event_listener_call_js(napi_env env, napi_value js_callback, void*, void* data) {
  // Takes ownership of the call queued by emit, so it is freed on every path below.
  std::unique_ptr<ListenerCall> call(static_cast<ListenerCall*>(data));
  // A null env or callback means the host is tearing the function down; the call is only freed,
  // and its event never reaches JavaScript.
  if (env == nullptr || js_callback == nullptr || !call) return;
  auto args = event_arguments(env, call->event);
  // When the arguments cannot be built, a once listener is still released, and the error is raised
  // as an uncaught exception because no JavaScript caller is waiting.
  if (!args) {
    release_once(std::exchange(call->once_hold, nullptr));
    auto error = napi::to_js_error(env, args.error());
    if (error) api().fatal_exception(env, *error);
    return;
  }
  napi_value undefined = nullptr;
  api().get_undefined(env, &undefined);
  napi_value result = nullptr;
  napi_status status = api().call_function(env, undefined, js_callback, args->size(), args->data(), &result);
  // The once listener is released after the call whether it succeeded or threw, since its one call
  // has happened.
  release_once(std::exchange(call->once_hold, nullptr));
  if (status == napi_ok) return;
  bool pending = false;
  // A failed call with no pending exception is ignored; only a thrown exception is forwarded.
  if (api().is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  if (api().get_and_clear_last_exception(env, &exception) != napi_ok) return;
  // Freeing the call drops the once hold before fatal_exception hands the exception to the host.
  call.reset();  // the once hold goes before the host sees the exception
  api().fatal_exception(env, exception);
}

// ---- RingClientEvents ------------------------------------------------------------------------

RingClientEvents::RingClientEvents(std::shared_ptr<ListenerSlot> log_callback, TaskStarter start_on_worker)
    : log_callback_(std::move(log_callback)), start_on_worker_(std::move(start_on_worker)) {}

std::size_t RingClientEvents::listener_count() {
  std::lock_guard guard(list_lock_);
  return listeners_.size();
}

// Order matters. The reference is made first, then the name is checked, then the thread-safe
// function is made, and each failure deletes the reference. Example: on('nope', f) fails with
// invalid_arg "unknown RingClient event: nope" and leaves no reference behind.
NapiResult<void> RingClientEvents::add_listener(napi_env env, std::string_view name, napi_value function, bool once) {
  if (closed()) return napi::status_error(napi_closing, "RingClient events are closed");
  napi_ref reference = nullptr;
  napi_status status = api().create_reference(env, function, 1, &reference);
  if (status != napi_ok) return napi::status_error(status, "Create reference failed");
  auto id = event_id_of(name);
  if (!id) {
    api().delete_reference(env, reference);
    return napi::status_error(napi_invalid_arg, "unknown RingClient event: " + std::string(name));
  }
  auto cell = std::make_shared<ListenerCell>();
  auto made = make_listener_tsfn(env, function, *id, cell);
  if (!made) {
    api().delete_reference(env, reference);
    return Err<StatusError>{std::move(made).error()};
  }
  cell->function = *made;
  // Once stored in the cell, the reference belongs to ListenerFinalizer, which deletes it when the
  // host finalises the function.
  cell->reference = reference;  // from here on the finaliser deletes it
  // The listener becomes visible to emit only after this push under list_lock_, when its function
  // and reference are both in place.
  auto listener = std::make_shared<EventListener>(EventListener{std::string(name), *id, once, std::move(cell)});
  std::lock_guard guard(list_lock_);
  listeners_.push_back(std::move(listener));
  return ok_v;
}

// Searches newest first and removes at most one entry. If the same function was added twice for
// one event, the one added last goes first. Returns false when nothing matched.
NapiResult<bool> RingClientEvents::remove_listener(napi_env env, std::string_view name, napi_value function) {
  std::shared_ptr<EventListener> removed;
  {
    std::lock_guard guard(list_lock_);
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) {
      if ((*it)->name != name) continue;
      // The reference is touched on this (the JavaScript) thread only, as by its finaliser.
      napi_ref reference = (*it)->cell->reference;
      if (reference == nullptr) continue;  // finalised already
      napi_value held = nullptr;
      napi_status status = api().get_reference_value(env, reference, &held);
      if (status != napi_ok) return napi::status_error(status, "Get reference value failed");
      bool equal = false;
      status = api().strict_equals(env, held, function, &equal);
      if (status != napi_ok) return napi::status_error(status, "Compare listener failed");
      if (equal) {
        removed = *it;
        // std::next(it).base() is the forward iterator to the element `it` points at.
        listeners_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!removed) return false;
  // Abort is used instead of release so the host stops accepting calls for this function at once.
  if (napi_threadsafe_function fn = take_function(*removed->cell)) {
    napi_status status = api().release_threadsafe_function(fn, napi_tsfn_abort);
    if (status != napi_ok) return napi::status_error(status, "Release listener failed");
  }
  return true;
}

void RingClientEvents::remove_from_list(const std::shared_ptr<EventListener>& listener) {
  std::lock_guard guard(list_lock_);
  std::erase(listeners_, listener);
}

// A snapshot of matching listeners is taken under the list lock, and once listeners are dropped
// from the list in the same step. A concurrent emit of the same event therefore cannot reach a
// once listener a second time.
Result<void, CallbackError> RingClientEvents::emit(ClientEvent event) {
  if (closed()) return Err<CallbackError>{CallbackError::environment_closing()};
  const std::uint8_t id = event_id(event);
  const std::string_view name = RING_CLIENT_EVENT_NAMES[id];

  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard guard(list_lock_);
    for (const auto& listener : listeners_) {
      if (listener->event_id == id) targets.push_back(listener);
    }
    std::erase_if(listeners_, [&](const auto& l) { return l->event_id == id && l->once; });
  }

  // Only the first failure is kept and returned; later listeners are still tried.
  std::optional<CallbackError> failure;
  auto record = [&](CallbackError error) {
    if (!failure) failure = std::move(error);
  };
  std::vector<std::shared_ptr<EventListener>> to_remove;
  bool error_listener_overflowed = false;

  for (const auto& target : targets) {
    std::lock_guard guard(target->cell->lock);
    // A null function means the listener was released or finalised after the snapshot; this counts
    // as closing.
    if (target->cell->function == nullptr) {
      record(CallbackError::environment_closing());
      continue;
    }
    auto call = std::make_unique<ListenerCall>(ListenerCall{event, target->once ? target : nullptr});
    // Nonblocking: a full queue returns napi_queue_full at once instead of waiting for the
    // JavaScript thread, which may be the one running this emit.
    napi_status status = api().call_threadsafe_function(target->cell->function, call.get(), napi_tsfn_nonblocking);
    if (status == napi_ok) {
      call.release();  // the JavaScript step takes it
      continue;
    }
    switch (status) {
      case napi_queue_full:
        record(id == kAudioEventId ? CallbackError::audio_queue_full()
                                   : CallbackError::listener_queue_full(std::string(name)));
        // An error listener whose queue overflowed is removed. Reporting its overflow as another
        // Error event would only overflow it again, so the overflow goes to the log callback
        // instead.
        if (id == kErrorEventId) {
          to_remove.push_back(target);
          error_listener_overflowed = true;
        }
        break;
      case napi_closing:
        // The host is letting the function go: forget it, it is finalised on its own.
        target->cell->function = nullptr;
        record(CallbackError::environment_closing());
        to_remove.push_back(target);
        break;
      default:
        record(CallbackError::call_failed(std::string(name), status));
        to_remove.push_back(target);
        break;
    }
    // A once listener whose call was dropped is done now.
    if (target->once && status == napi_queue_full && id != kErrorEventId && target->cell->function != nullptr) {
      (void)api().release_threadsafe_function(std::exchange(target->cell->function, nullptr), napi_tsfn_release);
    }
  }

  // Removal runs after the loop, outside every cell lock, because take_function locks the cell
  // again.
  for (const auto& listener : to_remove) {
    remove_from_list(listener);
    if (napi_threadsafe_function fn = take_function(*listener->cell)) {
      (void)api().release_threadsafe_function(fn, napi_tsfn_abort);
    }
  }

  if (error_listener_overflowed && log_callback_) {
    // The blocking call waits until the JavaScript thread makes room, so it must not run on the
    // JavaScript thread (which may be the one emitting): a runtime worker makes it.
    auto log = log_callback_;
    auto json = log_entry_json(critical_error_listener_record());
    // The blocking log call runs on a runtime worker when one can be started. start_on_worker_ may
    // be empty, or may return false when the runtime is down.
    bool started = start_on_worker_ && start_on_worker_([log, json] {
                     (void)log->call(CallbackPayload::json(json), napi_tsfn_blocking);
                   });
    // Without a worker, the entry is sent without the blocking mode, so it may be dropped if the
    // log queue is full.
    if (!started) (void)log->call(CallbackPayload::json(std::move(json)));
  }

  if (failure) return Err<CallbackError>{std::move(*failure)};
  return ok_v;
}

NapiResult<void> RingClientEvents::close() {
  // The exchange makes close idempotent: only the first caller releases anything, and later calls
  // return ok.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ok_v;
  std::vector<std::shared_ptr<EventListener>> listeners;
  {
    std::lock_guard guard(list_lock_);
    // Swapping under the lock empties the list at once, so a concurrent remove_listener finds
    // nothing. The functions are aborted after the lock is released.
    listeners.swap(listeners_);
  }
  std::optional<StatusError> kept;
  for (const auto& listener : listeners) {
    napi_threadsafe_function fn = take_function(*listener->cell);
    if (fn == nullptr) continue;
    napi_status status = api().release_threadsafe_function(fn, napi_tsfn_abort);
    // Only the first failing status is kept, with an empty message; every listener is still
    // aborted.
    if (status != napi_ok && !kept) kept = StatusError(status, "");
  }
  if (kept) return Err<StatusError>{std::move(*kept)};
  return ok_v;
}

// ---- Forwarding ------------------------------------------------------------------------------

void callback_failure_task(const std::shared_ptr<ClientState>& state, const CallbackError& error) {
  // The Error event is emitted through the client state under its lock, so it follows that state's
  // ordering of events.
  auto guard = state->lock();
  guard->emit(events::Error{error.to_string()});
}

void forward_client_event(const ClientEventForwarder& forwarder, ClientEvent event) {
  // Failures while emitting an Error event are not reported again, which would otherwise recurse
  // through the same full queue.
  const bool is_error = event_id(event) == kErrorEventId;
  auto emitted = forwarder.events->emit(std::move(event));
  if (emitted.ok()) return;
  CallbackError failure = std::move(emitted).error();
  switch (failure.variant) {
    case CallbackError::Variant::EnvironmentClosing: return;
    case CallbackError::Variant::AudioQueueFull: {
      // The shared flag latches the first audio overflow, so the overflow task starts once until
      // the flag is cleared. The recording methods clear it on start and resume.
      if (forwarder.audio_overflow_flag->exchange(true)) return;
      auto session = forwarder.session.lock();
      if (session && forwarder.start_audio_overflow) forwarder.start_audio_overflow(session);
      return;
    }
    case CallbackError::Variant::ListenerQueueFull:
    case CallbackError::Variant::CallFailed: {
      if (is_error) return;
      auto session = forwarder.session.lock();
      if (!session || !forwarder.start_task) return;
      std::weak_ptr<ClientState> weak = session;
      // The task holds only a weak state pointer, so a session closed before the worker runs is
      // skipped.
      forwarder.start_task([weak, failure] {
        if (auto state = weak.lock()) callback_failure_task(state, failure);
      });
      return;
    }
  }
}

SharedEventListener client_event_listener(ClientEventForwarder forwarder) {
  // The forwarder is moved into the listener and shared, so every core event passes through
  // forward_client_event with the same flag and session.
  return std::make_shared<const ring::EventListener>(
      [forwarder = std::move(forwarder)](ClientEvent event) { forward_client_event(forwarder, std::move(event)); });
}

void forward_log_record(const std::shared_ptr<ListenerSlot>& log_callback, const LogEntry& entry) {
  // The result of the log call is ignored; a missing or failing log callback never affects the
  // caller.
  if (log_callback) (void)log_callback->call(CallbackPayload::json(log_entry_json(entry)));
}

SharedLogListener log_record_listener(std::shared_ptr<ListenerSlot> log_callback) {
  return std::make_shared<const LogListener>(
      [log_callback = std::move(log_callback)](LogEntry entry) { forward_log_record(log_callback, entry); });
}

namespace {

// A failure other than EnvironmentClosing becomes an Error event; that emit's result is ignored.
void report_on_emitter(RingClientEvents& events, const Result<void, CallbackError>& result) {
  // Closing is silent; any other failure becomes one Error event, and that second emit's own
  // failure is ignored so it cannot loop.
  if (result.ok() || result.error().variant == CallbackError::Variant::EnvironmentClosing) return;
  (void)events.emit(events::Error{result.error().to_string()});
}

}  // namespace

void forward_reconnecting(RingClientEvents& events, std::uint32_t attempt) {
  report_on_emitter(events, events.emit(events::Reconnecting{attempt}));
}

void forward_ota_progress(RingClientEvents& events, OtaProgress progress) {
  report_on_emitter(events, events.emit(events::OtaProgress{std::move(progress)}));
}

void forward_download_progress(RingClientEvents& events, ListenerSlot& progress_callback, std::uint64_t received,
                               std::uint64_t total, double percent) {
  // Byte counts become doubles for JavaScript; above 2^53, precision is lost.
  napi_status status = progress_callback.call(
      CallbackPayload::download_progress(static_cast<double>(received), static_cast<double>(total), percent));
  std::optional<CallbackError> failure;
  switch (status) {
    case napi_ok:
    case napi_closing: return;  // a closing callback was forgotten: later values do not call it
    // A full progress queue or failed call becomes an Error event naming downloadProgress. The
    // download itself is not stopped here.
    case napi_queue_full: failure = CallbackError::listener_queue_full("downloadProgress"); break;
    default: failure = CallbackError::call_failed("downloadProgress", status); break;
  }
  (void)events.emit(events::Error{failure->to_string()});
}

void forward_link_error(RingClientEvents& events, const std::weak_ptr<ClientState>& session, std::string text) {
  // While the session lives, the error goes through its state's report_error; only when it has
  // gone is it emitted directly on the emitter.
  if (auto state = session.lock()) {
    state->report_error(std::move(text));
    return;
  }
  report_on_emitter(events, events.emit(events::Error{std::move(text)}));
}

}  // namespace ring::binding
