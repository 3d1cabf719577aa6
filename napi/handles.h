// RAII holders of Node-API handles: handle scopes, references, promises and threadsafe
// functions. Every call goes through the table (napi/api.h).
//
// Scopes, references and deferreds belong to the JavaScript thread: create, use and destroy them
// there. A ThreadsafeFunction may be called and released from any thread.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "napi/api.h"

namespace ring::napi {

class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) {
    if (api().open_handle_scope(env, &scope_) != napi_ok) scope_ = nullptr;
  }
  ~HandleScope() {
    if (scope_) api().close_handle_scope(env_, scope_);
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;
  bool ok() const { return scope_ != nullptr; }

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

class EscapableHandleScope {
 public:
  explicit EscapableHandleScope(napi_env env) : env_(env) {
    if (api().open_escapable_handle_scope(env, &scope_) != napi_ok) scope_ = nullptr;
  }
  ~EscapableHandleScope() {
    if (scope_) api().close_escapable_handle_scope(env_, scope_);
  }
  EscapableHandleScope(const EscapableHandleScope&) = delete;
  EscapableHandleScope& operator=(const EscapableHandleScope&) = delete;
  bool ok() const { return scope_ != nullptr; }
  // The value, valid in the outer scope; nullptr when the scope could not escape it.
  napi_value escape(napi_value value) {
    napi_value out = nullptr;
    if (!scope_ || api().escape_handle(env_, scope_, value, &out) != napi_ok) return nullptr;
    return out;
  }

 private:
  napi_env env_;
  napi_escapable_handle_scope scope_ = nullptr;
};

// An owned napi_ref: deleted when the holder goes.
class Reference {
 public:
  Reference() = default;
  Reference(napi_env env, napi_ref ref) noexcept : env_(env), ref_(ref) {}
  Reference(Reference&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
  Reference& operator=(Reference&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~Reference() { reset(); }

  static napi_status create(napi_env env, napi_value value, std::uint32_t count, Reference* out) {
    napi_ref ref = nullptr;
    napi_status status = api().create_reference(env, value, count, &ref);
    if (status == napi_ok) *out = Reference(env, ref);
    return status;
  }

  explicit operator bool() const { return ref_ != nullptr; }
  napi_env env() const { return env_; }
  napi_ref get() const { return ref_; }

  // The referenced value; nullptr when it was collected or could not be read.
  napi_value value() const {
    napi_value out = nullptr;
    if (!ref_ || api().get_reference_value(env_, ref_, &out) != napi_ok) return nullptr;
    return out;
  }
  napi_status ref(std::uint32_t* count = nullptr) const {
    std::uint32_t c = 0;
    return api().reference_ref(env_, ref_, count ? count : &c);
  }
  napi_status unref(std::uint32_t* count = nullptr) const {
    std::uint32_t c = 0;
    return api().reference_unref(env_, ref_, count ? count : &c);
  }
  // Deletes the reference now; the status of napi_delete_reference (ok when there was none).
  napi_status reset() {
    if (!ref_) return napi_ok;
    return api().delete_reference(env_, std::exchange(ref_, nullptr));
  }
  // Gives up ownership without deleting.
  napi_ref release() { return std::exchange(ref_, nullptr); }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
};

// The settle side of a promise; settled at most once.
class Deferred {
 public:
  Deferred() = default;
  Deferred(Deferred&& other) noexcept : deferred_(std::exchange(other.deferred_, nullptr)) {}
  Deferred& operator=(Deferred&& other) noexcept {
    deferred_ = std::exchange(other.deferred_, nullptr);
    return *this;
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  static napi_status create(napi_env env, Deferred* out, napi_value* promise) {
    napi_deferred d = nullptr;
    napi_status status = api().create_promise(env, &d, promise);
    if (status == napi_ok) out->deferred_ = d;
    return status;
  }
  bool pending() const { return deferred_ != nullptr; }
  napi_status resolve(napi_env env, napi_value value) {
    if (!deferred_) return napi_generic_failure;
    return api().resolve_deferred(env, std::exchange(deferred_, nullptr), value);
  }
  napi_status reject(napi_env env, napi_value value) {
    if (!deferred_) return napi_generic_failure;
    return api().reject_deferred(env, std::exchange(deferred_, nullptr), value);
  }

 private:
  napi_deferred deferred_ = nullptr;
};

// An owned threadsafe function: released when the holder goes.
class ThreadsafeFunction {
 public:
  ThreadsafeFunction() = default;
  ThreadsafeFunction(ThreadsafeFunction&& other) noexcept
      : tsfn_(std::exchange(other.tsfn_, nullptr)) {}
  ThreadsafeFunction& operator=(ThreadsafeFunction&& other) noexcept {
    if (this != &other) {
      release();
      tsfn_ = std::exchange(other.tsfn_, nullptr);
    }
    return *this;
  }
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;
  ~ThreadsafeFunction() { release(); }

  // A function with one owning thread and a bounded queue (0 = unbounded). `call_js` receives
  // each queued data pointer on the JavaScript thread (env nullptr when the function is torn
  // down with calls still queued).
  static napi_status create(napi_env env, napi_value func, const char* resource_name,
                            std::size_t max_queue, void* context, napi_finalize finalize,
                            napi_threadsafe_function_call_js call_js, ThreadsafeFunction* out) {
    napi_value name = nullptr;
    napi_status status = api().create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name);
    if (status != napi_ok) return status;
    napi_threadsafe_function tsfn = nullptr;
    status = api().create_threadsafe_function(env, func, nullptr, name, max_queue, 1, context, finalize,
                                              context, call_js, &tsfn);
    if (status == napi_ok) *out = ThreadsafeFunction(tsfn);
    return status;
  }

  explicit operator bool() const { return tsfn_ != nullptr; }
  napi_threadsafe_function get() const { return tsfn_; }

  // Weak: the function no longer keeps the event loop alive (JavaScript thread).
  napi_status unref(napi_env env) const { return api().unref_threadsafe_function(env, tsfn_); }
  napi_status ref(napi_env env) const { return api().ref_threadsafe_function(env, tsfn_); }

  // Queues one call; napi_queue_full when a non-blocking call finds the queue full, napi_closing
  // when the function is being closed.
  napi_status call(void* data, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) const {
    if (!tsfn_) return napi_closing;
    return api().call_threadsafe_function(tsfn_, data, mode);
  }
  // Queues one owned payload; the payload is kept only when the call was queued.
  template <class P>
  napi_status call(std::unique_ptr<P> payload, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) const {
    napi_status status = call(static_cast<void*>(payload.get()), mode);
    if (status == napi_ok) payload.release();
    return status;
  }

  napi_status release(napi_threadsafe_function_release_mode mode = napi_tsfn_release) {
    if (!tsfn_) return napi_ok;
    return api().release_threadsafe_function(std::exchange(tsfn_, nullptr), mode);
  }
  napi_status abort() { return release(napi_tsfn_abort); }

 private:
  explicit ThreadsafeFunction(napi_threadsafe_function tsfn) : tsfn_(tsfn) {}
  napi_threadsafe_function tsfn_ = nullptr;
};

// The call_js step for payloads queued with ThreadsafeFunction::call(std::unique_ptr<P>):
// takes ownership of each payload and hands it to Deliver on the JavaScript thread; a payload
// left when the function is torn down is only freed.
//   ThreadsafeFunction::create(env, fn, "battery", 64, nullptr, nullptr,
//                              &DeliverPayload<BatteryPayload, &call_battery>::call_js, &tsfn);
template <class P, void (*Deliver)(napi_env env, napi_value js_callback, void* context, P& payload)>
struct DeliverPayload {
  static void call_js(napi_env env, napi_value js_callback, void* context, void* data) {
    std::unique_ptr<P> payload(static_cast<P*>(data));
    if (env == nullptr || !payload) return;
    Deliver(env, js_callback, context, *payload);
  }
};

}  // namespace ring::napi
