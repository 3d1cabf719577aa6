// An in-process stand-in for the host's Node-API, for C++ tests of the binding layer: values,
// objects with named properties, classes, wrapping with type tags, references, errors, promises
// and threadsafe functions, plus a log of calls. Tests fill the table from it through
// napi::load_api(fake.lookup()) and may leave functions out to exercise the placeholders.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <thread>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "napi/api.h"

namespace ring::napi::testing {

struct FakeValue;

struct FakeProperty {
  std::string name;
  FakeValue* value = nullptr;
  napi_callback method = nullptr;  // a class method
  napi_property_attributes attributes = napi_default;
  napi_callback getter = nullptr;  // an accessor's getter
};

struct FakeValue {
  napi_valuetype type = napi_undefined;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<FakeProperty> properties;  // in definition order
  std::vector<FakeValue*> elements;
  std::vector<std::uint8_t> bytes;
  bool is_buffer = false;
  bool is_error = false;
  bool is_promise = false;
  std::string promise_state = "pending";  // "resolved", "rejected"
  FakeValue* settled_with = nullptr;
  napi_callback callback = nullptr;        // functions and class constructors
  void* callback_data = nullptr;           // handed to the callback through napi_get_cb_info
  std::string function_name;
  FakeValue* prototype = nullptr;          // a class's prototype object (also its "prototype" property)
  void* wrapped = nullptr;
  napi_finalize finalize = nullptr;
  std::optional<napi_type_tag> tag;
  // External memory (ArrayBuffer or Buffer over native bytes): `bytes` stays empty and the data
  // pointer is the native one; the finaliser runs when the value is collected.
  void* external_data = nullptr;
  std::size_t external_length = 0;
  napi_finalize external_finalize = nullptr;
  void* external_hint = nullptr;
  bool is_arraybuffer = false;
  bool is_array = false;
  // A typed array: its element type, length and ArrayBuffer.
  bool is_typedarray = false;
  napi_typedarray_type typedarray_type = napi_int8_array;
  std::size_t typedarray_length = 0;
  FakeValue* arraybuffer = nullptr;

  // The bytes of a Buffer or ArrayBuffer, external or not.
  std::uint8_t* data();
  std::size_t length() const;

  FakeValue* get(const std::string& name) const;
  const FakeProperty* find(const std::string& name) const;
};

// A threadsafe function of the fake. Its calls may come from any thread (they are serialised by
// a lock of the fake); its queued calls run on "the JavaScript thread" when the test drains them.
// Once its finaliser has run, any further call, release or unref is a use of a freed function:
// the fake stops the process, so that the test fails.
struct FakeThreadsafeFunction {
  void* context = nullptr;
  napi_threadsafe_function_call_js call_js = nullptr;
  napi_finalize finalize = nullptr;
  void* finalize_data = nullptr;
  std::size_t max_queue = 0;
  std::deque<void*> queue;
  bool released = false;  // released or aborted: further calls fail with napi_closing
  bool aborted = false;
  bool finalized = false;
  bool referenced = true;
  FakeValue* function = nullptr;
  std::string name;
  int calls = 0;  // calls that were queued
  int blocking_calls = 0;  // calls made in blocking mode
  int blocking_calls_on_js_thread = 0;  // of which on the thread that made the fake
};

class FakeEnv {
 public:
  FakeEnv();
  ~FakeEnv();  // runs the finalisers of wrapped objects and drains threadsafe functions
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  napi_env env() { return reinterpret_cast<napi_env>(this); }
  static FakeEnv& of(napi_env env) { return *reinterpret_cast<FakeEnv*>(env); }

  // Every fake function by its Node-API name, minus the names given.
  Lookup lookup(std::set<std::string> missing = {}) const;

  FakeValue* make(napi_valuetype type);
  FakeValue* object() { return make(napi_object); }
  FakeValue* string(std::string text);
  FakeValue* number(double value);
  FakeValue* undefined() { return undefined_; }
  FakeValue* null() { return null_; }
  FakeValue* buffer(std::vector<std::uint8_t> bytes);
  FakeValue* array(std::vector<FakeValue*> elements);
  FakeValue* function(std::string name, napi_callback callback = nullptr);
  static napi_value as_napi(FakeValue* v) { return reinterpret_cast<napi_value>(v); }
  static FakeValue* from_napi(napi_value v) { return reinterpret_cast<FakeValue*>(v); }

  // Calls a function value as JavaScript would, with `this` and arguments.
  FakeValue* call(FakeValue* fn, FakeValue* this_value, std::vector<FakeValue*> args);
  // `new cls(...args)`: a fresh object whose prototype is the class's.
  FakeValue* construct(FakeValue* cls, std::vector<FakeValue*> args);

  // Runs the queued calls of every threadsafe function on "the JavaScript thread"; a function
  // released or aborted is then finalised.
  void drain_threadsafe_functions();
  // The host finalises the function now (its environment closes): queued calls are discarded,
  // the finaliser runs.
  void finalize_threadsafe_function(FakeThreadsafeFunction* tsfn);
  // The number of calls queued on all threadsafe functions (any thread).
  std::size_t queued_threadsafe_calls();
  // Waits (up to the limit) until `count` calls are queued; false on time-out.
  bool wait_for_threadsafe_calls(std::size_t count, int limit_ms = 5000);
  // Functions called through napi_call_function: the function, the receiver, the arguments.
  struct JsCall {
    FakeValue* function;
    FakeValue* this_value;
    std::vector<FakeValue*> args;
  };
  std::vector<JsCall> js_calls;
  // Exceptions raised as uncaught (napi_fatal_exception).
  std::vector<FakeValue*> uncaught;

  // What the garbage collector does when it frees the value: its wrap finaliser, or the
  // finaliser of its external memory. Runs each at most once.
  void collect(FakeValue* value);
  // Collects every value (as the environment's end does).
  void collect_all();

  // The sum of every napi_adjust_external_memory change.
  std::int64_t external_memory = 0;

  std::vector<std::string> calls;        // Node-API names in call order
  // Calls that take an environment belong to the thread that made the fake (its JavaScript
  // thread); calls from any other thread are counted here.
  std::thread::id js_thread = std::this_thread::get_id();
  std::atomic<int> off_thread_calls{0};
  std::vector<std::string> property_reads;  // names read with napi_get_named_property, in order
  FakeValue* pending_exception = nullptr;
  std::map<std::string, napi_status> fail;  // make a function fail with a status
  std::map<std::string, int> fail_skip;      // calls of a `fail` function let through first
  std::map<std::string, napi_status> fail_once;  // the same, for the next call only
  std::vector<std::pair<void (*)(void*), void*>> cleanup_hooks;
  // Runs the clean-up hooks in reverse order of registration, as the host does at its end.
  void run_cleanup_hooks();
  std::vector<std::unique_ptr<FakeThreadsafeFunction>> tsfns;
  int live_references = 0;
  std::vector<std::shared_ptr<void>> owned;  // fake handles freed with the environment

  // Internal: the current call frame for napi_get_cb_info.
  struct Frame {
    FakeValue* this_value;
    std::vector<FakeValue*> args;
    void* data;
    FakeValue* new_target = nullptr;  // set for `new`
  };
  std::vector<Frame> frames;

 private:
  std::deque<std::unique_ptr<FakeValue>> values_;
  FakeValue* undefined_;
  FakeValue* null_;
};

}  // namespace ring::napi::testing
