/*
 * Stands in for the Node-API host in tests, keeping every JavaScript value as a FakeValue owned by
 * a FakeEnv. Each entry point records its name in the call log, then returns a status planted for
 * that name in `fail`; a count in `fail_skip` lets that many calls through first. Otherwise it
 * creates or edits fake values. FakeEnv::lookup hands the functions out by Node-API name, with a
 * chosen set reported absent, so the code under test fills its function table from the fake.
 * collect and collect_all stand in for garbage collection by running wrap and external-memory
 * finalizers. Threadsafe functions queue data under one global lock from any thread, and
 * drain_threadsafe_functions delivers it on the calling thread and finalizes released ones.
 */
#include "napi/tests/fake_napi.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace ring::napi::testing {
namespace {

// E, V and N convert between the opaque env and value handles and the fake objects behind them.
FakeEnv& E(napi_env env) { return FakeEnv::of(env); }
FakeValue* V(napi_value v) { return FakeEnv::from_napi(v); }
napi_value N(FakeValue* v) { return FakeEnv::as_napi(v); }

// Guards the call log and the threadsafe functions: threadsafe-function calls come from any
// thread while the JavaScript thread makes its own calls.
std::mutex g_tsfn_lock;

// Records the call and answers with the failure the test asked for, if any.
#define FAKE_ENTER(env, name)                                   \
  do {                                                          \
    auto& fake_ = E(env);                                       \
    if (std::this_thread::get_id() != fake_.js_thread) {        \
      ++fake_.off_thread_calls;                                 \
    }                                                           \
    {                                                           \
      std::lock_guard log_guard_(g_tsfn_lock);                  \
      fake_.calls.push_back(name);                              \
    }                                                           \
    auto it_ = fake_.fail.find(name);                           \
    if (it_ != fake_.fail.end()) {                              \
      auto skip_ = fake_.fail_skip.find(name);                  \
      if (skip_ == fake_.fail_skip.end() || skip_->second == 0) \
        return it_->second;                                     \
      --skip_->second;                                          \
    }                                                           \
  } while (0)

// A null pointer gives an empty string.
std::string text_of(const char* s, std::size_t length) {
  if (!s) return {};
  // NAPI_AUTO_LENGTH means the text runs up to its NUL; otherwise exactly `length` bytes are
  // taken, NUL bytes included.
  return length == NAPI_AUTO_LENGTH ? std::string(s) : std::string(s, length);
}

// ToUint32 of JavaScript: NaN and the infinities give 0, otherwise the integer part modulo 2^32.
std::uint32_t to_uint32(double d) {
  if (!std::isfinite(d)) return 0;
  // Truncating before the remainder drops the fraction: 4294967297.9 becomes 4294967297, and the
  // remainder leaves 1.
  double t = std::fmod(std::trunc(d), 4294967296.0);
  // fmod keeps the sign, so a negative remainder is moved into range: -1.5 truncates to -1, and
  // adding 2^32 gives 4294967295.
  if (t < 0) t += 4294967296.0;
  return static_cast<std::uint32_t>(t);
}
// napi_get_value_int64: NaN and the infinities give 0, the integer part saturates.
std::int64_t to_int64(double d) {
  if (!std::isfinite(d)) return 0;
  // 2^63 is the first double past the int64 range; converting it or anything larger directly would
  // be undefined, so it saturates instead.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

napi_status get_undefined(napi_env env, napi_value* out) {
  FAKE_ENTER(env, "napi_get_undefined");
  *out = N(E(env).undefined());
  return napi_ok;
}
napi_status get_null(napi_env env, napi_value* out) {
  FAKE_ENTER(env, "napi_get_null");
  *out = N(E(env).null());
  return napi_ok;
}
napi_status get_boolean(napi_env env, bool value, napi_value* out) {
  FAKE_ENTER(env, "napi_get_boolean");
  // Each call makes a new boolean value, which is why strict_equals compares booleans by value
  // rather than by identity.
  auto* v = E(env).make(napi_boolean);
  v->boolean = value;
  *out = N(v);
  return napi_ok;
}
napi_status create_object(napi_env env, napi_value* out) {
  FAKE_ENTER(env, "napi_create_object");
  *out = N(E(env).object());
  return napi_ok;
}
napi_status create_array_with_length(napi_env env, std::size_t length, napi_value* out) {
  FAKE_ENTER(env, "napi_create_array_with_length");
  auto* v = E(env).object();
  // New slots hold the shared undefined value, and a non-empty element list is what lets is_array
  // and get_array_length treat the object as an array.
  v->elements.assign(length, E(env).undefined());
  *out = N(v);
  return napi_ok;
}
napi_status create_uint32(napi_env env, std::uint32_t value, napi_value* out) {
  FAKE_ENTER(env, "napi_create_uint32");
  *out = N(E(env).number(value));
  return napi_ok;
}
napi_status create_int32(napi_env env, std::int32_t value, napi_value* out) {
  FAKE_ENTER(env, "napi_create_int32");
  *out = N(E(env).number(value));
  return napi_ok;
}
napi_status create_int64(napi_env env, std::int64_t value, napi_value* out) {
  FAKE_ENTER(env, "napi_create_int64");
  *out = N(E(env).number(static_cast<double>(value)));
  return napi_ok;
}
// Objects by identity; primitives by type and value.
napi_status strict_equals(napi_env env, napi_value a, napi_value b, bool* out) {
  FAKE_ENTER(env, "napi_strict_equals");
  FakeValue* x = V(a);
  FakeValue* y = V(b);
  // The identity check comes first, so a value is equal to itself even when it is a NaN number,
  // while two distinct NaN values compare unequal.
  if (x == y) {
    *out = true;
  } else if (x->type != y->type) {
    *out = false;
  } else {
    switch (x->type) {
      case napi_number: *out = x->number == y->number; break;
      case napi_string: *out = x->text == y->text; break;
      case napi_boolean: *out = x->boolean == y->boolean; break;
      case napi_undefined:
      case napi_null: *out = true; break;
      // Distinct objects, functions and other reference types are never equal here.
      default: *out = false; break;
    }
  }
  return napi_ok;
}
napi_status create_double(napi_env env, double value, napi_value* out) {
  FAKE_ENTER(env, "napi_create_double");
  *out = N(E(env).number(value));
  return napi_ok;
}
napi_status create_string_utf8(napi_env env, const char* s, std::size_t length, napi_value* out) {
  FAKE_ENTER(env, "napi_create_string_utf8");
  *out = N(E(env).string(text_of(s, length)));
  return napi_ok;
}
napi_status create_function(napi_env env, const char* name, std::size_t length, napi_callback cb, void* data,
                            napi_value* out) {
  FAKE_ENTER(env, "napi_create_function");
  auto* v = E(env).make(napi_function);
  v->callback = cb;
  v->callback_data = data;
  v->function_name = text_of(name, length);
  *out = N(v);
  return napi_ok;
}
napi_status create_error(napi_env env, napi_value code, napi_value message, napi_value* out) {
  FAKE_ENTER(env, "napi_create_error");
  // Only the message is type-checked; a code of any type is stored as given.
  if (!message || V(message)->type != napi_string) return napi_string_expected;
  auto* v = E(env).object();
  v->is_error = true;
  v->properties.push_back({"message", V(message), nullptr, napi_default});
  // A null code is allowed and simply leaves the error with no `code` property.
  if (code) v->properties.push_back({"code", V(code), nullptr, napi_default});
  *out = N(v);
  return napi_ok;
}
napi_status type_of(napi_env env, napi_value value, napi_valuetype* out) {
  FAKE_ENTER(env, "napi_typeof");
  *out = V(value)->type;
  return napi_ok;
}
napi_status get_value_uint32(napi_env env, napi_value value, std::uint32_t* out) {
  FAKE_ENTER(env, "napi_get_value_uint32");
  if (V(value)->type != napi_number) return napi_number_expected;
  *out = to_uint32(V(value)->number);
  return napi_ok;
}
napi_status get_value_int32(napi_env env, napi_value value, std::int32_t* out) {
  FAKE_ENTER(env, "napi_get_value_int32");
  // The wrapped uint32 is reinterpreted, so 2147483648 becomes -2147483648 and -1 round-trips as
  // 4294967295 back to -1.
  if (V(value)->type != napi_number) return napi_number_expected;
  *out = static_cast<std::int32_t>(to_uint32(V(value)->number));
  return napi_ok;
}
napi_status get_value_double(napi_env env, napi_value value, double* out) {
  FAKE_ENTER(env, "napi_get_value_double");
  if (V(value)->type != napi_number) return napi_number_expected;
  *out = V(value)->number;
  return napi_ok;
}
napi_status get_value_int64(napi_env env, napi_value value, std::int64_t* out) {
  FAKE_ENTER(env, "napi_get_value_int64");
  if (V(value)->type != napi_number) return napi_number_expected;
  *out = to_int64(V(value)->number);
  return napi_ok;
}
napi_status get_value_bool(napi_env env, napi_value value, bool* out) {
  FAKE_ENTER(env, "napi_get_value_bool");
  if (V(value)->type != napi_boolean) return napi_boolean_expected;
  *out = V(value)->boolean;
  return napi_ok;
}
napi_status get_value_string_utf8(napi_env env, napi_value value, char* buf, std::size_t size, std::size_t* out) {
  FAKE_ENTER(env, "napi_get_value_string_utf8");
  if (V(value)->type != napi_string) return napi_string_expected;
  const auto& text = V(value)->text;
  // A null buffer is the size query: it reports the full length in bytes and writes nothing.
  if (!buf) {
    *out = text.size();
    return napi_ok;
  }
  // One byte is kept for the terminator: "hello" with size 4 copies "hel", writes NUL at index 3
  // and reports 3; size 0 copies and terminates nothing.
  std::size_t n = size == 0 ? 0 : std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  if (size) buf[n] = '\0';
  if (out) *out = n;
  return napi_ok;
}
napi_status set_named_property(napi_env env, napi_value object, const char* name, napi_value value) {
  FAKE_ENTER(env, "napi_set_named_property");
  auto* o = V(object);
  if (o->type != napi_object && o->type != napi_function) return napi_object_expected;
  for (auto& p : o->properties) {
    if (p.name == name) {
      p.value = V(value);
      return napi_ok;
    }
  }
  // An existing name is overwritten in place and keeps its attributes; only a new name is
  // appended.
  o->properties.push_back({name, V(value), nullptr, static_cast<napi_property_attributes>(7)});
  return napi_ok;
}
napi_status get_named_property(napi_env env, napi_value object, const char* name, napi_value* out) {
  FAKE_ENTER(env, "napi_get_named_property");
  // Every requested name is logged before any check, so reads that fail on undefined or null also
  // appear.
  E(env).property_reads.push_back(name);
  auto* o = V(object);
  if (o->type == napi_undefined || o->type == napi_null) return napi_object_expected;
  auto* found = o->get(name);
  // define_class keeps a class's prototype in its own field, so "prototype" is served from there
  // when no own property of that name exists.
  if (!found && o->type == napi_function && o->prototype && std::string_view(name) == "prototype") found = o->prototype;
  *out = N(found ? found : E(env).undefined());
  return napi_ok;
}
napi_status set_element(napi_env env, napi_value object, std::uint32_t index, napi_value value) {
  FAKE_ENTER(env, "napi_set_element");
  auto* o = V(object);
  // Writing past the end grows the elements, padding with undefined: index 5 on an empty list
  // gives 6 elements.
  if (o->elements.size() <= index) o->elements.resize(index + 1, E(env).undefined());
  o->elements[index] = V(value);
  return napi_ok;
}
napi_status define_properties(napi_env env, napi_value object, std::size_t count,
                              const napi_property_descriptor* properties) {
  FAKE_ENTER(env, "napi_define_properties");
  for (std::size_t i = 0; i < count; ++i) {
    // Descriptors are appended without checking for existing names, so a later lookup by name
    // finds the first match.
    V(object)->properties.push_back({properties[i].utf8name, V(properties[i].value), properties[i].method,
                                     properties[i].attributes, properties[i].getter});
  }
  return napi_ok;
}
napi_status get_cb_info(napi_env env, napi_callback_info, std::size_t* argc, napi_value* argv, napi_value* this_arg,
                        void** data) {
  FAKE_ENTER(env, "napi_get_cb_info");
  // Must run inside a callback started by call, construct or napi_call_function, which push the
  // frame read here.
  auto& frame = E(env).frames.back();
  if (argc) {
    // argv is filled up to the caller's capacity, padding with undefined, and argc is then set to
    // the real argument count.
    for (std::size_t i = 0; i < *argc; ++i) {
      argv[i] = N(i < frame.args.size() ? frame.args[i] : E(env).undefined());
    }
    *argc = frame.args.size();
  }
  if (this_arg) *this_arg = N(frame.this_value);
  if (data) *data = frame.data;
  return napi_ok;
}
napi_status get_new_target(napi_env env, napi_callback_info, napi_value* out) {
  // Only construct sets new_target; plain calls leave it null.
  FAKE_ENTER(env, "napi_get_new_target");
  *out = N(E(env).frames.back().new_target);
  return napi_ok;
}
napi_status adjust_external_memory(napi_env env, std::int64_t change, std::int64_t* total) {
  FAKE_ENTER(env, "napi_adjust_external_memory");
  // A running total; tests expect it back at zero once every external value has been collected.
  E(env).external_memory += change;
  if (total) *total = E(env).external_memory;
  return napi_ok;
}
napi_status create_arraybuffer(napi_env env, std::size_t length, void** data, napi_value* out) {
  FAKE_ENTER(env, "napi_create_arraybuffer");
  auto* v = E(env).object();
  v->is_arraybuffer = true;
  // Zero-filled bytes owned by the value itself; the returned data pointer points into that
  // vector.
  v->bytes.assign(length, 0);
  if (data) *data = v->bytes.data();
  *out = N(v);
  return napi_ok;
}
napi_status create_external_arraybuffer(napi_env env, void* data, std::size_t length, napi_finalize finalize,
                                        void* hint, napi_value* out) {
  FAKE_ENTER(env, "napi_create_external_arraybuffer");
  auto* v = E(env).object();
  v->is_arraybuffer = true;
  // The native memory is taken as it is, not copied; data() and length() read these fields, and
  // collect runs the finalizer.
  v->external_data = data;
  v->external_length = length;
  v->external_finalize = finalize;
  v->external_hint = hint;
  *out = N(v);
  return napi_ok;
}
napi_status create_external_buffer(napi_env env, std::size_t length, void* data, napi_finalize finalize, void* hint,
                                   napi_value* out) {
  FAKE_ENTER(env, "napi_create_external_buffer");
  auto* v = E(env).object();
  v->is_buffer = true;
  v->external_data = data;
  v->external_length = length;
  v->external_finalize = finalize;
  v->external_hint = hint;
  *out = N(v);
  return napi_ok;
}
// Element types not listed, such as the 8-bit arrays, are one byte wide.
std::size_t element_size(napi_typedarray_type type) {
  switch (type) {
    case napi_int16_array:
    case napi_uint16_array: return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array: return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array: return 8;
    default: return 1;
  }
}
napi_status create_typedarray(napi_env env, napi_typedarray_type type, std::size_t length, napi_value buffer,
                              std::size_t offset, napi_value* out) {
  FAKE_ENTER(env, "napi_create_typedarray");
  auto* b = V(buffer);
  if (!b->is_arraybuffer) return napi_invalid_arg;
  // Only offset 0 is accepted, and the elements must fit the buffer: an Int16Array of length 3
  // needs 6 bytes.
  if (offset != 0 || length * element_size(type) > b->length()) return napi_invalid_arg;
  auto* v = E(env).object();
  v->is_typedarray = true;
  v->typedarray_type = type;
  v->typedarray_length = length;
  // The typed array points at the buffer value, so both share the same bytes.
  v->arraybuffer = b;
  *out = N(v);
  return napi_ok;
}
napi_status get_typedarray_info(napi_env env, napi_value value, napi_typedarray_type* type, std::size_t* length,
                                void** data, napi_value* arraybuffer, std::size_t* offset) {
  FAKE_ENTER(env, "napi_get_typedarray_info");
  auto* v = V(value);
  if (!v->is_typedarray) return napi_invalid_arg;
  if (type) *type = v->typedarray_type;
  if (length) *length = v->typedarray_length;
  if (data) *data = v->arraybuffer->data();
  if (arraybuffer) *arraybuffer = N(v->arraybuffer);
  // Offset is reported as 0 because create_typedarray accepts no other.
  if (offset) *offset = 0;
  return napi_ok;
}

napi_status define_class(napi_env env, const char* name, std::size_t length, napi_callback constructor, void* data,
                         std::size_t count, const napi_property_descriptor* properties, napi_value* out) {
  FAKE_ENTER(env, "napi_define_class");
  auto* cls = E(env).make(napi_function);
  cls->callback = constructor;
  cls->callback_data = data;
  cls->function_name = text_of(name, length);
  // Methods and accessors go on a new prototype object with no value; construct links each
  // instance to it.
  cls->prototype = E(env).object();
  for (std::size_t i = 0; i < count; ++i) {
    cls->prototype->properties.push_back(
        {properties[i].utf8name, nullptr, properties[i].method, properties[i].attributes, properties[i].getter});
  }
  *out = N(cls);
  return napi_ok;
}
napi_status wrap(napi_env env, napi_value object, void* native, napi_finalize finalize, void*, napi_ref*) {
  FAKE_ENTER(env, "napi_wrap");
  auto* o = V(object);
  if (o->type != napi_object) return napi_object_expected;
  // An object can be wrapped once only; a second wrap fails and keeps the first native pointer.
  if (o->wrapped) return napi_invalid_arg;
  o->wrapped = native;
  o->finalize = finalize;
  return napi_ok;
}
napi_status unwrap(napi_env env, napi_value object, void** out) {
  FAKE_ENTER(env, "napi_unwrap");
  auto* o = V(object);
  if (o->type != napi_object || !o->wrapped) return napi_invalid_arg;
  *out = o->wrapped;
  return napi_ok;
}
napi_status type_tag_object(napi_env env, napi_value object, const napi_type_tag* tag) {
  FAKE_ENTER(env, "napi_type_tag_object");
  auto* o = V(object);
  if (o->type != napi_object) return napi_object_expected;
  // As with wrap, an object can be tagged once; a second tag fails.
  if (o->tag) return napi_invalid_arg;
  o->tag = *tag;
  return napi_ok;
}
napi_status check_object_type_tag(napi_env env, napi_value object, const napi_type_tag* tag, bool* out) {
  FAKE_ENTER(env, "napi_check_object_type_tag");
  auto* o = V(object);
  // Equal only when the object carries a tag and both of its halves match the given tag.
  if (o->type != napi_object) return napi_object_expected;
  *out = o->tag && o->tag->lower == tag->lower && o->tag->upper == tag->upper;
  return napi_ok;
}
// The count is stored and lowered by unref, but it never frees the reference or the value.
struct FakeRef {
  FakeValue* value;
  std::uint32_t count;
};
napi_status create_reference(napi_env env, napi_value value, std::uint32_t count, napi_ref* out) {
  FAKE_ENTER(env, "napi_create_reference");
  auto t = V(value)->type;
  // Primitives are refused, so a thrown string cannot be held by reference.
  if (t != napi_object && t != napi_function && t != napi_symbol) return napi_invalid_arg;
  *out = reinterpret_cast<napi_ref>(new FakeRef{V(value), count});
  // Counts creations minus deletions, so a test can see references left undeleted.
  ++E(env).live_references;
  return napi_ok;
}
napi_status delete_reference(napi_env env, napi_ref ref) {
  FAKE_ENTER(env, "napi_delete_reference");
  delete reinterpret_cast<FakeRef*>(ref);
  --E(env).live_references;
  return napi_ok;
}
napi_status reference_unref(napi_env env, napi_ref ref, std::uint32_t* out) {
  FAKE_ENTER(env, "napi_reference_unref");
  auto* r = reinterpret_cast<FakeRef*>(ref);
  // Lowering a count that is already zero fails instead of wrapping around.
  if (r->count == 0) return napi_generic_failure;
  *out = --r->count;
  return napi_ok;
}
napi_status get_reference_value(napi_env env, napi_ref ref, napi_value* out) {
  FAKE_ENTER(env, "napi_get_reference_value");
  *out = N(reinterpret_cast<FakeRef*>(ref)->value);
  return napi_ok;
}
napi_status throw_value(napi_env env, napi_value error) {
  FAKE_ENTER(env, "napi_throw");
  // Throwing replaces whatever exception was already pending.
  E(env).pending_exception = V(error);
  return napi_ok;
}
napi_status throw_error(napi_env env, const char* code, const char* message) {
  FAKE_ENTER(env, "napi_throw_error");
  auto* v = E(env).object();
  v->is_error = true;
  // Message and code become new string values; a null code adds no `code` property.
  v->properties.push_back({"message", E(env).string(message), nullptr, napi_default});
  if (code) v->properties.push_back({"code", E(env).string(code), nullptr, napi_default});
  E(env).pending_exception = v;
  return napi_ok;
}
napi_status is_exception_pending(napi_env env, bool* out) {
  FAKE_ENTER(env, "napi_is_exception_pending");
  *out = E(env).pending_exception != nullptr;
  return napi_ok;
}
napi_status get_and_clear_last_exception(napi_env env, napi_value* out) {
  FAKE_ENTER(env, "napi_get_and_clear_last_exception");
  *out = N(E(env).pending_exception ? E(env).pending_exception : E(env).undefined());
  // The pending slot is cleared whether or not anything was pending; with nothing pending the
  // result is undefined.
  E(env).pending_exception = nullptr;
  return napi_ok;
}
struct FakeDeferred {
  FakeValue* promise;
};
napi_status create_promise(napi_env env, napi_deferred* deferred, napi_value* promise) {
  FAKE_ENTER(env, "napi_create_promise");
  auto* p = E(env).object();
  p->is_promise = true;
  // The env keeps the shared pointer in `owned`, so the deferred handle stays valid after settling
  // until the env is gone.
  auto d = std::make_shared<FakeDeferred>(FakeDeferred{p});
  *deferred = reinterpret_cast<napi_deferred>(d.get());
  E(env).owned.push_back(std::move(d));
  *promise = N(p);
  return napi_ok;
}
// No check for an earlier settlement: a second call overwrites both the state and the value; only
// the two public wrappers log the call.
napi_status settle(napi_env env, napi_deferred deferred, napi_value value, const char* state) {
  auto* d = reinterpret_cast<FakeDeferred*>(deferred);
  d->promise->promise_state = state;
  d->promise->settled_with = V(value);
  return napi_ok;
}
napi_status resolve_deferred(napi_env env, napi_deferred deferred, napi_value value) {
  FAKE_ENTER(env, "napi_resolve_deferred");
  return settle(env, deferred, value, "resolved");
}
napi_status reject_deferred(napi_env env, napi_deferred deferred, napi_value value) {
  FAKE_ENTER(env, "napi_reject_deferred");
  return settle(env, deferred, value, "rejected");
}
napi_status create_buffer_copy(napi_env env, std::size_t length, const void* data, void** out_data, napi_value* out) {
  FAKE_ENTER(env, "napi_create_buffer_copy");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The bytes are copied into a new vector, so the buffer does not depend on the caller's memory.
  auto* v = E(env).buffer(std::vector<std::uint8_t>(bytes, bytes + length));
  if (out_data) *out_data = v->bytes.data();
  *out = N(v);
  return napi_ok;
}
napi_status get_buffer_info(napi_env env, napi_value value, void** data, std::size_t* length) {
  FAKE_ENTER(env, "napi_get_buffer_info");
  if (!V(value)->is_buffer) return napi_invalid_arg;
  *data = V(value)->data();
  *length = V(value)->length();
  return napi_ok;
}
napi_status add_env_cleanup_hook(napi_env env, void (*fun)(void*), void* arg) {
  FAKE_ENTER(env, "napi_add_env_cleanup_hook");
  // Hooks are kept in the order added; run_cleanup_hooks runs them from last to first.
  E(env).cleanup_hooks.emplace_back(fun, arg);
  return napi_ok;
}
// The threadsafe-function calls carry no environment; the fake keeps the one that made them.
FakeEnv* g_tsfn_env = nullptr;

// Any call, release or unref on a finalised threadsafe function prints its name and aborts the
// test process.
FakeThreadsafeFunction* live(napi_threadsafe_function func, const char* what) {
  auto* t = reinterpret_cast<FakeThreadsafeFunction*>(func);
  if (t->finalized) {
    std::fprintf(stderr, "fake Node-API: %s on the finalised threadsafe function %s\n", what, t->name.c_str());
    std::abort();
  }
  return t;
}

napi_status create_threadsafe_function(napi_env env, napi_value func, napi_value, napi_value name,
                                       std::size_t max_queue, std::size_t, void* finalize_data, napi_finalize finalize,
                                       void* context, napi_threadsafe_function_call_js call_js,
                                       napi_threadsafe_function* out) {
  FAKE_ENTER(env, "napi_create_threadsafe_function");
  // A threadsafe function needs a JavaScript function, a call_js callback, or both.
  if (func == nullptr && call_js == nullptr) return napi_invalid_arg;
  if (func != nullptr && V(func)->type != napi_function) return napi_function_expected;
  auto tsfn = std::make_unique<FakeThreadsafeFunction>();
  tsfn->context = context;
  tsfn->call_js = call_js;
  tsfn->finalize = finalize;
  tsfn->finalize_data = finalize_data;
  tsfn->max_queue = max_queue;
  tsfn->function = func ? V(func) : nullptr;
  if (name) tsfn->name = V(name)->text;
  *out = reinterpret_cast<napi_threadsafe_function>(tsfn.get());
  // The lock is taken only to publish into tsfns, which other threads read through drain and
  // queued_threadsafe_calls.
  std::lock_guard guard(g_tsfn_lock);
  E(env).tsfns.push_back(std::move(tsfn));
  // The last env that created a threadsafe function is the one that later threadsafe calls log to
  // and take planted failures from.
  g_tsfn_env = &E(env);
  return napi_ok;
}
napi_status call_threadsafe_function(napi_threadsafe_function func, void* data, napi_threadsafe_function_call_mode mode) {
  std::lock_guard guard(g_tsfn_lock);
  auto* t = live(func, "a call");
  // Blocking calls are counted, and those made on the JavaScript thread separately, so a test can
  // see the blocking mode used on that thread.
  if (mode == napi_tsfn_blocking) {
    ++t->blocking_calls;
    if (std::this_thread::get_id() == g_tsfn_env->js_thread) ++t->blocking_calls_on_js_thread;
  }
  // Logged directly, since there is no env argument for FAKE_ENTER; fail_skip is not consulted
  // here.
  g_tsfn_env->calls.push_back("napi_call_threadsafe_function");
  auto forced = g_tsfn_env->fail.find("napi_call_threadsafe_function");
  if (forced != g_tsfn_env->fail.end()) return forced->second;
  // A fail_once entry fails one call and is then removed, while a fail entry fails every call.
  auto once = g_tsfn_env->fail_once.find("napi_call_threadsafe_function");
  if (once != g_tsfn_env->fail_once.end()) {
    napi_status status = once->second;
    g_tsfn_env->fail_once.erase(once);
    return status;
  }
  // Planted failures come first; then a released function gives napi_closing, and then a full
  // queue gives napi_queue_full.
  if (t->released) return napi_closing;
  // A max_queue of 0 means no bound; with max_queue 2 and two items queued, the third call gets
  // napi_queue_full.
  if (t->max_queue != 0 && t->queue.size() >= t->max_queue) return napi_queue_full;
  t->queue.push_back(data);
  ++t->calls;
  return napi_ok;
}
napi_status release_threadsafe_function(napi_threadsafe_function func, napi_threadsafe_function_release_mode mode) {
  std::lock_guard guard(g_tsfn_lock);
  auto* t = live(func, "a release");
  g_tsfn_env->calls.push_back(mode == napi_tsfn_abort ? "napi_release_threadsafe_function(abort)"
                                                      : "napi_release_threadsafe_function");
  // The fake keeps one release for the whole function, so a second release fails with
  // napi_invalid_arg.
  if (t->released) return napi_invalid_arg;
  t->released = true;
  // After an abort, drain delivers nothing more, and finalization hands the queued data to call_js
  // with a null env.
  t->aborted = mode == napi_tsfn_abort;
  return napi_ok;
}
napi_status unref_threadsafe_function(napi_env env, napi_threadsafe_function func) {
  FAKE_ENTER(env, "napi_unref_threadsafe_function");
  // Only the flag changes; draining and finalization do not read it.
  live(func, "an unref")->referenced = false;
  return napi_ok;
}
napi_status remove_env_cleanup_hook(napi_env env, void (*fun)(void*), void* arg) {
  FAKE_ENTER(env, "napi_remove_env_cleanup_hook");
  auto& hooks = E(env).cleanup_hooks;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (it->first == fun && it->second == arg) {
      hooks.erase(it);
      return napi_ok;
    }
  }
  // Removing a function and argument pair that was never added fails.
  return napi_invalid_arg;
}
// Buffers, typed arrays and ArrayBuffers are never arrays; other objects count as arrays when made
// by FakeEnv::array or when they have elements.
napi_status is_array(napi_env env, napi_value value, bool* out) {
  FAKE_ENTER(env, "napi_is_array");
  *out = V(value)->type == napi_object && !V(value)->is_buffer && !V(value)->is_typedarray &&
         !V(value)->is_arraybuffer && (V(value)->is_array || !V(value)->elements.empty());
  return napi_ok;
}
napi_status get_array_length(napi_env env, napi_value value, std::uint32_t* out) {
  FAKE_ENTER(env, "napi_get_array_length");
  auto* v = V(value);
  if (v->type != napi_object || !(v->is_array || !v->elements.empty())) return napi_array_expected;
  *out = static_cast<std::uint32_t>(v->elements.size());
  return napi_ok;
}
napi_status get_element(napi_env env, napi_value value, std::uint32_t index, napi_value* out) {
  FAKE_ENTER(env, "napi_get_element");
  auto* v = V(value);
  if (v->type != napi_object && v->type != napi_function) return napi_object_expected;
  // A hole that the host cannot hand out as a value (nullptr in the elements) gives no handle.
  *out = index < v->elements.size() ? N(v->elements[index]) : N(E(env).undefined());
  return napi_ok;
}
napi_status call_function(napi_env env, napi_value recv, napi_value fn, std::size_t argc, const napi_value* argv,
                          napi_value* result) {
  FAKE_ENTER(env, "napi_call_function");
  auto& fake = E(env);
  auto* f = V(fn);
  if (f->type != napi_function) return napi_function_expected;
  // Every call is logged with its callee, receiver and arguments, even when the function has no
  // native callback.
  FakeEnv::JsCall call{f, recv ? V(recv) : nullptr, {}};
  for (std::size_t i = 0; i < argc; ++i) call.args.push_back(V(argv[i]));
  fake.js_calls.push_back(call);
  napi_value out = nullptr;
  // A function with no native callback does nothing and returns undefined.
  if (f->callback) {
    fake.frames.push_back(FakeEnv::Frame{call.this_value, call.args, f->callback_data, nullptr});
    out = f->callback(env, reinterpret_cast<napi_callback_info>(&fake.frames.back()));
    fake.frames.pop_back();
  }
  // Any exception pending after the call, including one that was pending before it, turns the
  // result into napi_pending_exception with nothing written to result.
  if (fake.pending_exception) return napi_pending_exception;
  if (result) *result = out ? out : N(fake.undefined());
  return napi_ok;
}
napi_status fatal_exception(napi_env env, napi_value error) {
  FAKE_ENTER(env, "napi_fatal_exception");
  // Fatal exceptions are collected for inspection instead of ending the process.
  E(env).uncaught.push_back(V(error));
  return napi_ok;
}

}  // namespace

// External memory takes precedence over the value's own byte vector, both here and in length().
std::uint8_t* FakeValue::data() {
  return external_data ? static_cast<std::uint8_t*>(external_data) : bytes.data();
}

std::size_t FakeValue::length() const { return external_data ? external_length : bytes.size(); }

FakeValue* FakeValue::get(const std::string& name) const {
  const auto* p = find(name);
  return p ? p->value : nullptr;
}

// The first property with the name wins; get gives nullptr when there is none, which differs from
// a property whose value is undefined.
const FakeProperty* FakeValue::find(const std::string& name) const {
  for (const auto& p : properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeEnv::FakeEnv() {
  // The shared undefined and null values are made before anything else and are returned by every
  // request for them.
  undefined_ = make(napi_undefined);
  null_ = make(napi_null);
}

FakeEnv::~FakeEnv() {
  // Threadsafe functions are finalized first, since their finalizers may still use values, and
  // then every value is collected.
  for (auto& t : tsfns) finalize_threadsafe_function(t.get());
  collect_all();
}

void FakeEnv::collect_all() {
  // The loop uses an index because a finalizer may make new values, which grows values_ and would
  // invalidate iterators; values made this way are collected too.
  for (std::size_t i = 0; i < values_.size(); ++i) collect(values_[i].get());
}

void FakeEnv::collect(FakeValue* value) {
  if (value->wrapped && value->finalize) {
    // Each finalizer is cleared before it runs, so it runs at most once even when a test collects
    // a value and then calls collect_all.
    auto finalize = std::exchange(value->finalize, nullptr);
    finalize(env(), value->wrapped, nullptr);
  }
  if (value->external_finalize) {
    auto finalize = std::exchange(value->external_finalize, nullptr);
    finalize(env(), value->external_data, value->external_hint);
  }
}

Lookup FakeEnv::lookup(std::set<std::string> missing) const {
  // Built once; the cast in FAKE_FN only compiles if the fake function has the exact pointer type
  // of its Api member.
  static const std::map<std::string, void*> kFunctions = {
#define FAKE_FN(name, member, fn) {name, reinterpret_cast<void*>(static_cast<decltype(Api::member)>(&fn))}
      FAKE_FN("napi_get_undefined", get_undefined, get_undefined),
      FAKE_FN("napi_get_null", get_null, get_null),
      FAKE_FN("napi_get_boolean", get_boolean, get_boolean),
      FAKE_FN("napi_create_object", create_object, create_object),
      FAKE_FN("napi_create_array_with_length", create_array_with_length, create_array_with_length),
      FAKE_FN("napi_create_uint32", create_uint32, create_uint32),
      FAKE_FN("napi_create_int64", create_int64, create_int64),
      FAKE_FN("napi_strict_equals", strict_equals, strict_equals),
      FAKE_FN("napi_create_int32", create_int32, create_int32),
      FAKE_FN("napi_create_double", create_double, create_double),
      FAKE_FN("napi_create_string_utf8", create_string_utf8, create_string_utf8),
      FAKE_FN("napi_create_function", create_function, create_function),
      FAKE_FN("napi_create_error", create_error, create_error),
      FAKE_FN("napi_typeof", type_of, type_of),
      FAKE_FN("napi_get_value_uint32", get_value_uint32, get_value_uint32),
      FAKE_FN("napi_get_value_int32", get_value_int32, get_value_int32),
      FAKE_FN("napi_get_value_double", get_value_double, get_value_double),
      FAKE_FN("napi_get_value_int64", get_value_int64, get_value_int64),
      FAKE_FN("napi_get_value_bool", get_value_bool, get_value_bool),
      FAKE_FN("napi_get_value_string_utf8", get_value_string_utf8, get_value_string_utf8),
      FAKE_FN("napi_set_named_property", set_named_property, set_named_property),
      FAKE_FN("napi_get_named_property", get_named_property, get_named_property),
      FAKE_FN("napi_set_element", set_element, set_element),
      FAKE_FN("napi_define_properties", define_properties, define_properties),
      FAKE_FN("napi_get_cb_info", get_cb_info, get_cb_info),
      FAKE_FN("napi_define_class", define_class, define_class),
      FAKE_FN("napi_get_new_target", get_new_target, get_new_target),
      FAKE_FN("napi_adjust_external_memory", adjust_external_memory, adjust_external_memory),
      FAKE_FN("napi_create_arraybuffer", create_arraybuffer, create_arraybuffer),
      FAKE_FN("napi_create_external_arraybuffer", create_external_arraybuffer, create_external_arraybuffer),
      FAKE_FN("napi_create_external_buffer", create_external_buffer, create_external_buffer),
      FAKE_FN("napi_create_typedarray", create_typedarray, create_typedarray),
      FAKE_FN("napi_get_typedarray_info", get_typedarray_info, get_typedarray_info),
      FAKE_FN("napi_wrap", wrap, wrap),
      FAKE_FN("napi_unwrap", unwrap, unwrap),
      FAKE_FN("napi_type_tag_object", type_tag_object, type_tag_object),
      FAKE_FN("napi_check_object_type_tag", check_object_type_tag, check_object_type_tag),
      FAKE_FN("napi_create_reference", create_reference, create_reference),
      FAKE_FN("napi_delete_reference", delete_reference, delete_reference),
      FAKE_FN("napi_reference_unref", reference_unref, reference_unref),
      FAKE_FN("napi_get_reference_value", get_reference_value, get_reference_value),
      FAKE_FN("napi_throw", throw_value, throw_value),
      FAKE_FN("napi_throw_error", throw_error, throw_error),
      FAKE_FN("napi_is_exception_pending", is_exception_pending, is_exception_pending),
      FAKE_FN("napi_get_and_clear_last_exception", get_and_clear_last_exception, get_and_clear_last_exception),
      FAKE_FN("napi_create_promise", create_promise, create_promise),
      FAKE_FN("napi_resolve_deferred", resolve_deferred, resolve_deferred),
      FAKE_FN("napi_reject_deferred", reject_deferred, reject_deferred),
      FAKE_FN("napi_create_buffer_copy", create_buffer_copy, create_buffer_copy),
      FAKE_FN("napi_get_buffer_info", get_buffer_info, get_buffer_info),
      FAKE_FN("napi_add_env_cleanup_hook", add_env_cleanup_hook, add_env_cleanup_hook),
      FAKE_FN("napi_create_threadsafe_function", create_threadsafe_function, create_threadsafe_function),
      FAKE_FN("napi_call_threadsafe_function", call_threadsafe_function, call_threadsafe_function),
      FAKE_FN("napi_release_threadsafe_function", release_threadsafe_function, release_threadsafe_function),
      FAKE_FN("napi_unref_threadsafe_function", unref_threadsafe_function, unref_threadsafe_function),
      FAKE_FN("napi_remove_env_cleanup_hook", remove_env_cleanup_hook, remove_env_cleanup_hook),
      FAKE_FN("napi_is_array", is_array, is_array),
      FAKE_FN("napi_get_array_length", get_array_length, get_array_length),
      FAKE_FN("napi_get_element", get_element, get_element),
      FAKE_FN("napi_call_function", call_function, call_function),
      FAKE_FN("napi_fatal_exception", fatal_exception, fatal_exception),
#undef FAKE_FN
  };
  // The set is moved into the lambda, so the resolver keeps its own copy after lookup returns.
  return [missing = std::move(missing)](const char* name) -> void* {
    // A name in the missing set resolves to null, as if the host lacked that function; unknown
    // names resolve to null too.
    if (missing.count(name)) return nullptr;
    auto it = kFunctions.find(name);
    return it == kFunctions.end() ? nullptr : it->second;
  };
}

FakeValue* FakeEnv::make(napi_valuetype type) {
  // Each value is held by unique_ptr, so the raw pointers handed out stay valid when values_
  // grows.
  values_.push_back(std::make_unique<FakeValue>());
  values_.back()->type = type;
  return values_.back().get();
}

FakeValue* FakeEnv::string(std::string text) {
  auto* v = make(napi_string);
  v->text = std::move(text);
  return v;
}

FakeValue* FakeEnv::number(double value) {
  auto* v = make(napi_number);
  v->number = value;
  return v;
}

FakeValue* FakeEnv::buffer(std::vector<std::uint8_t> bytes) {
  auto* v = make(napi_object);
  v->is_buffer = true;
  v->bytes = std::move(bytes);
  return v;
}

FakeValue* FakeEnv::array(std::vector<FakeValue*> elements) {
  auto* v = object();
  v->is_array = true;
  v->elements = std::move(elements);
  return v;
}

FakeValue* FakeEnv::function(std::string name, napi_callback callback) {
  auto* v = make(napi_function);
  v->function_name = std::move(name);
  v->callback = callback;
  return v;
}

// The function must have a native callback; a callback that returns no value gives nullptr here.
FakeValue* FakeEnv::call(FakeValue* fn, FakeValue* this_value, std::vector<FakeValue*> args) {
  frames.push_back(Frame{this_value, std::move(args), fn->callback_data, nullptr});
  napi_value result = fn->callback(env(), reinterpret_cast<napi_callback_info>(&frames.back()));
  frames.pop_back();
  return result ? V(result) : nullptr;
}

// The instance exists before the constructor runs and is what this function returns; the
// constructor's own return value is ignored.
FakeValue* FakeEnv::construct(FakeValue* cls, std::vector<FakeValue*> args) {
  auto* instance = object();
  instance->prototype = cls->prototype;
  frames.push_back(Frame{instance, std::move(args), cls->callback_data, cls});
  cls->callback(env(), reinterpret_cast<napi_callback_info>(&frames.back()));
  frames.pop_back();
  return instance;
}

void FakeEnv::drain_threadsafe_functions() {
  // The lock is held only to read tsfns and the queues, so call_js runs unlocked and can call
  // call_threadsafe_function without blocking on the non-recursive mutex.
  for (std::size_t i = 0;; ++i) {
    FakeThreadsafeFunction* t = nullptr;
    {
      std::lock_guard guard(g_tsfn_lock);
      if (i >= tsfns.size()) break;
      t = tsfns[i].get();
    }
    if (t->finalized) continue;
    for (;;) {
      void* data = nullptr;
      {
        std::lock_guard guard(g_tsfn_lock);
        // One item is taken per lock; after an abort, any items still queued are left for
        // finalization.
        if (t->aborted || t->queue.empty()) break;
        data = t->queue.front();
        t->queue.pop_front();
      }
      t->call_js(env(), t->function ? N(t->function) : nullptr, t->context, data);
    }
    bool done = false;
    {
      std::lock_guard guard(g_tsfn_lock);
      // A function is finished only once released with its queue empty or aborted; unreleased
      // functions stay live for later drains.
      done = t->released && (t->aborted || t->queue.empty());
    }
    if (done) finalize_threadsafe_function(t);
  }
}

void FakeEnv::finalize_threadsafe_function(FakeThreadsafeFunction* t) {
  std::deque<void*> discarded;
  {
    std::lock_guard guard(g_tsfn_lock);
    // A second finalization returns at once, so the destructor may finalize functions that a drain
    // already finished.
    if (t->finalized) return;
    t->released = true;
    discarded.swap(t->queue);
  }
  // Undelivered items go to call_js with a null env and function, so it can release their data
  // without calling into JavaScript.
  for (void* data : discarded) t->call_js(nullptr, nullptr, t->context, data);
  if (t->finalize) t->finalize(env(), t->finalize_data, t->context);
  std::lock_guard guard(g_tsfn_lock);
  // Marked last, so calls made from call_js or the finalizer still pass live() instead of
  // aborting.
  t->finalized = true;
}

std::size_t FakeEnv::queued_threadsafe_calls() {
  std::lock_guard guard(g_tsfn_lock);
  std::size_t count = 0;
  for (auto& t : tsfns) count += t->queue.size();
  return count;
}

bool FakeEnv::wait_for_threadsafe_calls(std::size_t count, int limit_ms) {
  // Polls about once per millisecond until at least `count` items are queued across all functions,
  // then checks once more after the limit.
  for (int waited = 0; waited < limit_ms; ++waited) {
    if (queued_threadsafe_calls() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return queued_threadsafe_calls() >= count;
}

void FakeEnv::run_cleanup_hooks() {
  // Last added runs first; each hook is popped before it runs, so a hook that adds or removes
  // hooks does not break the loop.
  while (!cleanup_hooks.empty()) {
    auto hook = cleanup_hooks.back();
    cleanup_hooks.pop_back();
    hook.first(hook.second);
  }
}

}  // namespace ring::napi::testing
