/*
 * Delivers native events to JavaScript listeners through Node-API threadsafe functions. A
 * ListenerSlot keeps at most one such function in a shared Cell guarded by its lock. set swaps in
 * a new function and releases the old one, clear and the destructor release it, and a
 * SlotFinalizer empties the cell when the host finalises the function it still holds. call and
 * hand queue a heap-allocated CallbackPayload. On the JavaScript thread, listener_call_js takes
 * ownership of it, turns it into arguments with payload_arguments and json_to_js, and calls the
 * listener. hand also reports a full queue or a failed call as error text to a separate error
 * slot.
 */
#include "ringlink/src/native_api/callbacks.h"

#include <limits>
#include <utility>

#include "napi/external.h"
#include "napi/value.h"
#include "ring-core/src/util/overload.h"
#include "ringlink/src/native_api/records.h"

namespace ring {

using napi::api;
using napi::NapiResult;
using napi::StatusError;

namespace {

// Wraps one converted value as a single-argument list and passes its error through.
NapiResult<std::vector<napi_value>> one(NapiResult<napi_value> value) {
  if (!value) return Err<StatusError>{std::move(value).error()};
  return std::vector<napi_value>{*value};
}

}  // namespace

// Builds arrays and objects recursively, element by element. The first failing conversion is
// returned at once and the partly built value is abandoned.
NapiResult<napi_value> json_to_js(napi_env env, const nlohmann::json& value) {
  napi_value out = nullptr;
  napi_status status = napi_ok;
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      status = api().create_object(env, &out);
      if (status != napi_ok) return napi::status_error(status, "Failed to create object");
      for (const auto& [key, item] : value.items()) {
        auto converted = json_to_js(env, item);
        if (!converted) return converted;
        RING_TRY(set, napi::set_property(env, out, key.c_str(), *converted));
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      status = api().create_array_with_length(env, value.size(), &out);
      if (status != napi_ok) return napi::status_error(status, "Failed to create array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto converted = json_to_js(env, value[i]);
        if (!converted) return converted;
        // The index is cast to u32, the index type that set_element takes.
        status = api().set_element(env, out, static_cast<std::uint32_t>(i), *converted);
        if (status != napi_ok) return napi::status_error(status, "Failed to set array element");
      }
      return out;
    }
    case nlohmann::json::value_t::string: return napi::make_string(env, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return napi::make_bool(env, value.get<bool>());
    case nlohmann::json::value_t::number_float: return napi::make_f64(env, value.get<double>());
    case nlohmann::json::value_t::number_integer:
      status = api().create_int64(env, value.get<std::int64_t>(), &out);
      if (status != napi_ok) return napi::status_error(status, "Failed to create number");
      return out;
    case nlohmann::json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // Unsigned values above INT64_MAX become decimal strings: 18446744073709551615 is passed as
      // "18446744073709551615".
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return napi::make_string(env, std::to_string(number));
      }
      status = api().create_int64(env, static_cast<std::int64_t>(number), &out);
      if (status != napi_ok) return napi::status_error(status, "Failed to create number");
      return out;
    }
    // Every other JSON type, null included, becomes JavaScript null.
    default: return napi::make_null(env);
  }
}

NapiResult<std::vector<napi_value>> payload_arguments(napi_env env, CallbackPayload& payload) {
  // None gives no arguments. The byte vector is moved into a buffer, so the payload is consumed.
  // An attempt number is passed as a double, error text becomes an Error coded as a generic
  // failure, and progress becomes an object with received, total and percent.
  return std::visit(
      Overload{
          [](CallbackPayload::None&) -> NapiResult<std::vector<napi_value>> { return std::vector<napi_value>{}; },
          [&](ScanDevice& device) { return one(scan_device_object(env, device)); },
          [&](std::vector<std::uint8_t>& bytes) { return one(napi::make_owned_buffer(env, std::move(bytes))); },
          [&](CallbackPayload::Attempt& attempt) {
            return one(napi::make_f64(env, static_cast<double>(attempt.number)));
          },
          [&](CallbackPayload::ErrorText& error) {
            return one(napi::make_js_error(env, napi::status_name(napi_generic_failure), error.text));
          },
          [&](CallbackPayload::Json& json) { return one(json_to_js(env, json.value)); },
          [&](CallbackPayload::DownloadProgress& progress) -> NapiResult<std::vector<napi_value>> {
            napi_value object = nullptr;
            napi_status status = api().create_object(env, &object);
            if (status != napi_ok) return napi::status_error(status, "Failed to create object");
            const std::pair<const char*, double> fields[] = {
                {"received", progress.received}, {"total", progress.total}, {"percent", progress.percent}};
            for (const auto& [name, number] : fields) {
              RING_TRY(made, napi::make_f64(env, number));
              RING_CHECK(napi::set_property(env, object, name, *made));
            }
            return std::vector<napi_value>{object};
          },
      },
      payload.value);
}

void listener_call_js(napi_env env, napi_value js_callback, void*, void* data) {
  // The payload is owned from the first line, so it is freed on every return path, including the
  // early return when the host passes no env or callback.
  std::unique_ptr<CallbackPayload> payload(static_cast<CallbackPayload*>(data));
  if (env == nullptr || js_callback == nullptr || !payload) return;
  auto args = payload_arguments(env, *payload);
  if (!args) {
    // The callback is not called; the host learns of the failure as an uncaught exception.
    auto error = napi::to_js_error(env, args.error());
    if (error) api().fatal_exception(env, *error);
    return;
  }
  napi_value undefined = nullptr;
  api().get_undefined(env, &undefined);
  napi_value result = nullptr;
  // The listener runs with undefined as this, and its return value is ignored.
  napi_status status = api().call_function(env, undefined, js_callback, args->size(), args->data(), &result);
  if (status != napi_ok) {
    bool pending = false;
    // An exception thrown by the listener is taken and dropped, so no exception stays pending once
    // this returns.
    if (api().is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value dropped = nullptr;
      api().get_and_clear_last_exception(env, &dropped);
    }
  }
}

// The finaliser of a slot's threadsafe function: empties the slot if it still holds that very
// function, so that no thread calls it after the host has let it go.
struct SlotFinalizer {
  // Shared ownership keeps the cell alive even after the slot itself is gone.
  std::shared_ptr<ListenerSlot::Cell> cell;
  napi_threadsafe_function function = nullptr;

  static void finalize(napi_env, void* data, void*) {
    std::unique_ptr<SlotFinalizer> self(static_cast<SlotFinalizer*>(data));
    std::lock_guard guard(self->cell->lock);
    // The handle comparison stops a replaced function's late finaliser from emptying a slot that
    // now holds a newer function.
    if (self->cell->function == self->function) self->cell->function = nullptr;
  }
};

ListenerSlot::~ListenerSlot() {
  // The last holder let go: a function still held is released (any thread may release).
  std::lock_guard guard(cell_->lock);
  if (cell_->function != nullptr) {
    api().release_threadsafe_function(std::exchange(cell_->function, nullptr), napi_tsfn_release);
  }
}

napi::NapiResult<void> require_function(napi_env env, napi_value value) {
  // The host itself answers InvalidArg for a value that is no function.
  RING_TRY(kind, napi::type_of(env, value));
  if (*kind == napi_function) return ok_v;
  return napi::status_error(napi_function_expected,
                            "expected a function, got " + std::string(napi::js_type_name(*kind)));
}

napi::NapiResult<void> ListenerSlot::set(napi_env env, napi_value function) {
  // A non-function is refused before anything is created, and the current function stays in place.
  if (auto checked = require_function(env, function); !checked) return checked;
  napi_value resource = nullptr;
  // The slot's name becomes the async resource name of the threadsafe function.
  napi_status status = api().create_string_utf8(env, name_.data(), name_.size(), &resource);
  if (status != napi_ok) return napi::status_error(status, "Failed to create threadsafe function");
  auto finalizer = std::make_unique<SlotFinalizer>();
  finalizer->cell = cell_;
  napi_threadsafe_function made = nullptr;
  // The queue is capped at kCallbackQueueLimit, with one initial thread. listener_call_js runs
  // each call, and the finaliser receives the SlotFinalizer.
  status = api().create_threadsafe_function(env, function, nullptr, resource, kCallbackQueueLimit, 1, finalizer.get(),
                                            &SlotFinalizer::finalize, nullptr, &listener_call_js, &made);
  if (status != napi_ok) return napi::status_error(status, "Failed to create threadsafe function");
  finalizer->function = made;
  finalizer.release();  // the host runs the finaliser once
  // Weak: a registered callback does not keep the host's event loop alive.
  api().unref_threadsafe_function(env, made);
  napi_threadsafe_function previous = nullptr;
  {
    std::lock_guard guard(cell_->lock);
    previous = std::exchange(cell_->function, made);
    // The new function is stored before the old one is released, under the same lock, so callers
    // see either one function or the other.
    if (previous != nullptr) api().release_threadsafe_function(previous, napi_tsfn_release);
  }
  return ok_v;
}

napi_status ListenerSlot::call(CallbackPayload payload, napi_threadsafe_function_call_mode mode) {
  std::lock_guard guard(cell_->lock);
  // An empty slot answers napi_closing without allocating or queuing anything.
  if (cell_->function == nullptr) return napi_closing;
  return call_locked(std::move(payload), mode);
}

// The caller must hold the cell's lock and have checked that a function is present. When the call
// fails, owned frees the payload here.
napi_status ListenerSlot::call_locked(CallbackPayload payload, napi_threadsafe_function_call_mode mode) {
  auto owned = std::make_unique<CallbackPayload>(std::move(payload));
  napi_status status = api().call_threadsafe_function(cell_->function, owned.get(), mode);
  if (status == napi_ok) owned.release();  // listener_call_js takes it
  if (status == napi_closing) cell_->function = nullptr;  // forgotten: the host finalises it
  return status;
}

// Delivery problems go to the error slot. Success and closing are silent.
void ListenerSlot::hand(CallbackPayload payload, const std::shared_ptr<ListenerSlot>& error_slot) {
  std::lock_guard guard(cell_->lock);
  if (cell_->function == nullptr) return;
  napi_status status = call_locked(std::move(payload));
  switch (status) {
    case napi_ok:
    case napi_closing: return;
    case napi_queue_full: report_failure(error_slot, CallbackError::listener_queue_full(name_)); return;
    default: report_failure(error_slot, CallbackError::call_failed(name_, status)); return;
  }
}

void ListenerSlot::report_failure(const std::shared_ptr<ListenerSlot>& error_slot,
                                  const std::optional<CallbackError>& error) {
  // Nothing is reported for no error, for EnvironmentClosing, or when the error slot is missing or
  // empty. The delivery status is ignored, so a failed report is never reported again.
  if (!error || error->variant == CallbackError::Variant::EnvironmentClosing || !error_slot) return;
  std::lock_guard guard(error_slot->cell_->lock);
  if (error_slot->cell_->function == nullptr) return;
  (void)error_slot->call_locked(CallbackPayload::error_text(error->to_string()));
}

void ListenerSlot::clear_weak(const std::weak_ptr<ListenerSlot>& slot) {
  // Clears only when the slot is still alive.
  if (auto held = slot.lock()) held->clear();
}

void ListenerSlot::clear() {
  std::lock_guard guard(cell_->lock);
  if (cell_->function != nullptr) api().release_threadsafe_function(std::exchange(cell_->function, nullptr), napi_tsfn_release);
}

bool ListenerSlot::holds_function() {
  std::lock_guard guard(cell_->lock);
  return cell_->function != nullptr;
}

napi::NapiResult<ListenerSlot::WithErrorSlot> ListenerSlot::with_error_slot(napi_env env,
                                                                           std::optional<napi_value> callback,
                                                                           std::string name,
                                                                           std::shared_ptr<ListenerSlot> error_slot) {
  auto slot = std::make_shared<ListenerSlot>(std::move(name));
  // Without a callback the slot stays empty and calls to it answer napi_closing. A failure to set
  // it is returned, and error_slot is passed along unchanged.
  if (callback) {
    RING_CHECK(slot->set(env, *callback));
  }
  return WithErrorSlot{std::move(slot), std::move(error_slot)};
}

}  // namespace ring
