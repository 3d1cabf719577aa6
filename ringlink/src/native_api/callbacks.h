// JavaScript callbacks reached from any thread: the threadsafe functions of the binding layer,
// their JavaScript-thread step (listener_call_js), the payload forms of the callbacks of the
// scanner and the transports, and ListenerSlot, the holder of one such callback.
//
//   auto error_slot = std::make_shared<ListenerSlot>("error");
//   error_slot->set(env, on_error_function);                 // JavaScript thread
//   auto notify = ListenerSlot::with_error_slot(env, on_notify, "notify", error_slot);
//   notify->slot->hand(CallbackPayload::bytes(frame), error_slot);   // any thread, never blocks
//
// Every threadsafe function of this layer has a finaliser that empties its holder under the
// holder's lock: once the host has finalised a function (its environment closing, say), no
// thread calls it again. A call that returns napi_closing takes the function out of its holder
// and forgets it (the host finalises it on its own); only a function still held is released.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "napi/error.h"
#include "ring-core/src/protocol/advertisement.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring {

// The queue limit of every callback of this layer.
inline constexpr std::size_t kCallbackQueueLimit = 64;

// One call's value. The arguments the callback receives:
//   none: no argument; scan device: one ScanDevice object; bytes: one Buffer over the bytes
//   (taken over without a copy); attempt: one number; error text: one Error whose message is the
//   text and whose `code` is "GenericFailure".
struct CallbackPayload {
  struct None {};
  struct Attempt {
    std::uint32_t number = 0;
  };
  struct ErrorText {
    std::string text;
  };
  struct Json {
    nlohmann::json value;
  };
  struct DownloadProgress {
    double received = 0;
    double total = 0;
    double percent = 0;
  };
  std::variant<None, ScanDevice, std::vector<std::uint8_t>, Attempt, ErrorText, Json, DownloadProgress> value;

  static CallbackPayload none() { return {None{}}; }
  static CallbackPayload scan_device(ScanDevice device) { return {std::move(device)}; }
  static CallbackPayload bytes(std::vector<std::uint8_t> bytes) { return {std::move(bytes)}; }
  static CallbackPayload attempt(std::uint32_t number) { return {Attempt{number}}; }
  static CallbackPayload error_text(std::string text) { return {ErrorText{std::move(text)}}; }
  static CallbackPayload json(nlohmann::json value) { return {Json{std::move(value)}}; }
  static CallbackPayload download_progress(double received, double total, double percent) {
    return {DownloadProgress{received, total, percent}};
  }
};

// A JSON value as a JavaScript value: object properties created in the (ascending) key order of
// the JSON object, integers as 64-bit integer numbers, an unsigned integer above 2^63 - 1 as its
// decimal text, floating-point numbers as doubles (JavaScript thread).
napi::NapiResult<napi_value> json_to_js(napi_env env, const nlohmann::json& value);

// The JavaScript arguments of a payload (JavaScript thread).
napi::NapiResult<std::vector<napi_value>> payload_arguments(napi_env env, CallbackPayload& payload);

// The JavaScript-thread step of the callbacks of this layer; `data` is a CallbackPayload it
// takes over. A payload left when the function goes (env nullptr) is discarded; a payload that
// cannot be made into arguments is raised as an uncaught exception; the function is called with
// `undefined` as `this`, and an exception it throws is taken and dropped.
void listener_call_js(napi_env env, napi_value js_callback, void* context, void* data);

// FunctionExpected unless the value is a function (JavaScript thread).
napi::NapiResult<void> require_function(napi_env env, napi_value value);

// One callback behind a lock: empty, or one threadsafe function (queue limit 64, weak).
class ListenerSlot {
 public:
  explicit ListenerSlot(std::string name) : cell_(std::make_shared<Cell>()), name_(std::move(name)) {}
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;
  ~ListenerSlot();

  const std::string& name() const { return name_; }

  // Makes the function's threadsafe function and puts it in place of the previous one, which
  // is released. A value that is no function fails with the host's status (FunctionExpected).
  // JavaScript thread.
  napi::NapiResult<void> set(napi_env env, napi_value function);

  // Hands one value to the callback without blocking: dropped when the slot is empty; a full
  // queue reports ListenerQueueFull, any other failure but napi_closing reports CallFailed, both
  // through report_failure while this slot's lock is held; napi_closing empties the slot.
  void hand(CallbackPayload payload, const std::shared_ptr<ListenerSlot>& error_slot);

  // Hands the display of the error to the error slot's callback (nothing for no error or for
  // EnvironmentClosing); napi_closing empties the error slot; other failures are dropped.
  static void report_failure(const std::shared_ptr<ListenerSlot>& error_slot, const std::optional<CallbackError>& error);

  // If the slot still exists: takes its function out and releases it (environment clean-up).
  static void clear_weak(const std::weak_ptr<ListenerSlot>& slot);

  // A new slot holding the callback (none: empty), paired with the object's error slot.
  struct WithErrorSlot {
    std::shared_ptr<ListenerSlot> slot;
    std::shared_ptr<ListenerSlot> error_slot;
    void hand(CallbackPayload payload) const { slot->hand(std::move(payload), error_slot); }
  };
  static napi::NapiResult<WithErrorSlot> with_error_slot(napi_env env, std::optional<napi_value> callback,
                                                         std::string name, std::shared_ptr<ListenerSlot> error_slot);

  // Queues one call with the slot's lock held and answers the host's status: napi_closing when
  // the slot is empty (and, as for hand, the slot is emptied on napi_closing). A blocking call
  // waits for room in the queue: never make one from the JavaScript thread.
  napi_status call(CallbackPayload payload, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking);

  // Takes the function out and releases it (it still runs the calls already queued).
  void clear();
  bool holds_function();

 private:
  friend struct SlotFinalizer;
  // Queues one call; the status of the host. Requires the cell's lock.
  napi_status call_locked(CallbackPayload payload, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking);

  // Shared with the finaliser of the function it holds, which may outlive the slot.
  struct Cell {
    std::mutex lock;
    napi_threadsafe_function function = nullptr;
  };
  std::shared_ptr<Cell> cell_;
  std::string name_;
};

}  // namespace ring
