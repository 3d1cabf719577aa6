/*
 * Implements SettleHandle, the settle side of one asynchronous method's promise. create makes the
 * deferred, a threadsafe function with an unlimited queue and one initial thread, and an
 * environment clean-up hook. settle hands an outcome to that function from any thread, and call_js
 * settles the promise on the JavaScript thread and then releases the function. finalize and
 * cleanup_hook clear function_ when the host ends the function first. function_ is shared under
 * lock_, so the path that clears it first is the only one that releases or forgets it.
 */
#include "ringlink/src/native_api/method_frame.h"

#include <cstdio>
#include <cstdlib>

namespace ring {

using napi::api;
using napi::NapiResult;

namespace {

// What the threadsafe function's finaliser needs: the handle (kept alive until then) and the
// function it belongs to.
struct HandleFinalizer {
  std::shared_ptr<SettleHandle> handle;
  // finalize compares this with function_ and clears the handle only while function_ still names
  // its own function.
  napi_threadsafe_function function = nullptr;
};

}  // namespace

NapiResult<std::shared_ptr<SettleHandle>> SettleHandle::create(napi_env env, napi::Reference this_ref,
                                                               std::shared_ptr<void> native, napi_value* promise) {
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<SettleHandle> handle(new SettleHandle());
  handle->env_ = env;
  handle->native_ = std::move(native);
  // From here on the reference is raw, so every failure path must end it through
  // release_this_once.
  handle->this_ref_ = this_ref.release();
  napi_status status = api().create_promise(env, &handle->deferred_, promise);
  if (status != napi_ok) {
    handle->release_this_once(false);
    return napi::status_error(status, "Failed to create promise");
  }
  napi_value resource = nullptr;
  status = api().create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &resource);
  auto finalizer = std::make_unique<HandleFinalizer>(HandleFinalizer{handle, nullptr});
  napi_threadsafe_function function = nullptr;
  if (status == napi_ok) {
    // A queue size of 0 means unlimited. The single initial thread is ended by the release in
    // call_js or the abort in cleanup_hook. The raw context pointer stays valid because the
    // finaliser data owns a share of the handle.
    status = api().create_threadsafe_function(env, nullptr, nullptr, resource, 0, 1, finalizer.get(), &finalize,
                                              handle.get(), &call_js, &function);
  }
  if (status != napi_ok) {
    // The promise exists but is never returned: it is simply dropped.
    handle->release_this_once(false);
    return napi::status_error(status, "Failed to create threadsafe function");
  }
  finalizer->function = function;
  finalizer.release();  // the host runs the finaliser once
  {
    std::lock_guard guard(handle->lock_);
    handle->function_ = function;
  }
  status = api().add_env_cleanup_hook(env, &cleanup_hook, handle.get());
  if (status != napi_ok) {
    {
      std::lock_guard guard(handle->lock_);
      // Cleared before the abort so that a concurrent settle finds no function to call.
      handle->function_ = nullptr;
    }
    api().release_threadsafe_function(function, napi_tsfn_abort);
    handle->release_this_once(false);
    return napi::status_error(status, "Failed to add environment clean-up hook");
  }
  handle->hook_installed_ = true;
  return handle;
}

SettleHandle::~SettleHandle() = default;

void SettleHandle::settle(MethodOutcome outcome) {
  // The outcome is boxed before the lock so that call_js can own it through the void* data. If the
  // call is not queued, owned frees it here, so its hold goes at once.
  auto owned = std::make_unique<MethodOutcome>(std::move(outcome));
  std::lock_guard guard(lock_);
  if (function_ == nullptr) return;  // the environment is gone: the promise stays pending
  napi_status status = api().call_threadsafe_function(function_, owned.get(), napi_tsfn_nonblocking);
  if (status == napi_ok) {
    owned.release();  // call_js takes it
  } else if (status == napi_closing) {
    function_ = nullptr;  // forgotten: the host finalises it
  }
}

void SettleHandle::call_js(napi_env env, napi_value, void* context, void* data) {
  // Owning data first frees the outcome even when env is null, which the host passes while it
  // tears down the function.
  std::unique_ptr<MethodOutcome> outcome(static_cast<MethodOutcome*>(data));
  auto* handle = static_cast<SettleHandle*>(context);
  if (env == nullptr || !outcome) return;
  // Exchanged to null so the promise is settled at most once.
  napi_deferred raw = std::exchange(handle->deferred_, nullptr);
  if (raw != nullptr) {
    // Settle once: a value that cannot be made rejects with its conversion failure.
    if (outcome->success) {
      auto value = outcome->success->value(env);
      if (value) {
        api().resolve_deferred(env, raw, *value);
      } else {
        auto error = napi::to_js_error(env, value.error());
        napi_value reason = error ? *error : nullptr;
        // If no error object can be made, the promise is rejected with undefined instead of being
        // left pending.
        if (reason == nullptr) api().get_undefined(env, &reason);
        api().reject_deferred(env, raw, reason);
      }
    } else {
      // An outcome with neither success nor failure rejects with GenericFailure's status name and
      // kPanicText.
      CodedError failure = outcome->failure ? std::move(*outcome->failure)
                                            : CodedError(std::string(napi::status_name(napi_generic_failure)),
                                                         std::string(kPanicText));
      auto error = napi::to_js_error(env, failure);
      napi_value reason = error ? *error : nullptr;
      if (reason == nullptr) api().get_undefined(env, &reason);
      api().reject_deferred(env, raw, reason);
    }
  }
  outcome->held.reset();  // the promise is settled: whoever waits on the hold goes on
  handle->release_this_once(false);
  napi_threadsafe_function function = nullptr;
  {
    std::lock_guard guard(handle->lock_);
    function = std::exchange(handle->function_, nullptr);
  }
  // Ends the single thread so the host can finalise the function. The handle lives on until
  // finalize frees the HandleFinalizer that shares it.
  if (function != nullptr) api().release_threadsafe_function(function, napi_tsfn_release);
}

void SettleHandle::finalize(napi_env, void* data, void*) {
  // Freeing the HandleFinalizer drops its share of the handle. Clearing function_ makes a later
  // settle return early.
  std::unique_ptr<HandleFinalizer> finalizer(static_cast<HandleFinalizer*>(data));
  std::lock_guard guard(finalizer->handle->lock_);
  if (finalizer->handle->function_ == finalizer->function) finalizer->handle->function_ = nullptr;
}

// Runs at environment teardown while the promise is still pending. It aborts the function, so
// queued outcomes are never settled, and it tolerates failed reference calls.
void SettleHandle::cleanup_hook(void* arg) {
  auto* handle = static_cast<SettleHandle*>(arg);
  handle->hook_installed_ = false;  // the host removes a hook once it has run
  napi_threadsafe_function function = nullptr;
  {
    std::lock_guard guard(handle->lock_);
    function = std::exchange(handle->function_, nullptr);
  }
  if (function != nullptr) api().release_threadsafe_function(function, napi_tsfn_abort);
  handle->release_this_once(true);
}

// Can be called repeatedly: the hook is removed once, and a null this_ref_ makes any later call
// stop after resetting native_.
void SettleHandle::release_this_once(bool at_teardown) {
  if (hook_installed_) {
    api().remove_env_cleanup_hook(env_, &cleanup_hook, this);
    hook_installed_ = false;
  }
  native_.reset();
  napi_ref ref = std::exchange(this_ref_, nullptr);
  if (ref == nullptr) return;
  std::uint32_t count = 0;
  // this_ref arrives with count 1, so unref brings it to 0 before deletion. Outside teardown,
  // either call failing aborts the process.
  napi_status unref = api().reference_unref(env_, ref, &count);
  napi_status deleted = api().delete_reference(env_, ref);
  if (!at_teardown && (unref != napi_ok || deleted != napi_ok)) {
    std::fputs("failed to delete napi ref\n", stderr);
    std::abort();
  }
}

}  // namespace ring
