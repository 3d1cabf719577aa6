// Classes and module functions: load-time registries, class definition, wrapping of native
// objects with a type tag per native type.
//
// A JavaScript class wraps objects of one native type T, which names itself:
//   struct NativeRingScanner { static constexpr std::string_view kNativeName = "NativeRingScanner"; ... };
// Its registration runs when the library is loaded:
//   const napi::ClassRegistration<NativeRingScanner> kScannerClass("RingScanner", {
//       {"close", &scanner_close}, {"constructor", &scanner_new, napi::kConstructor}, ...});
// The constructor callback builds the native object and calls napi::wrap_native(env, this, ptr);
// every method converts its arguments and then calls napi::unwrap_native_this<T>(env, this)
// before any work. A class may also have getters (napi::getter("stats", &stats_getter)).
//
// Every class is defined the same way (define_class): the constructor alone in napi_define_class,
// then every other member on the prototype in ascending byte order of the names, whatever order
// they were recorded in. The host adds no receiver check of its own to such members: a member
// called on anything but an instance of its class (an instance of another class included)
// reaches the type-tagged unwrap and fails with the unwrap text and a `code`, never with the
// host's "Illegal invocation".
#pragma once

#include <node_api.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "napi/error.h"
#include "napi/memory.h"
#include "napi/value.h"

namespace ring::napi {

template <class T>
concept NativeClass = requires {
  { T::kNativeName } -> std::convertible_to<std::string_view>;
};

// A 128-bit tag derived from the native type's name (two FNV-1a hashes).
constexpr napi_type_tag type_tag_for(std::string_view native_name) {
  auto fnv = [&](std::uint64_t seed) {
    std::uint64_t h = seed;
    for (char c : native_name) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  return napi_type_tag{fnv(0xcbf29ce484222325ULL), fnv(0x84222325cbf29ce4ULL ^ 0x72696e676c696e6bULL)};
}

template <NativeClass T>
inline constexpr napi_type_tag kTypeTag = type_tag_for(T::kNativeName);

inline constexpr bool kConstructor = true;

// One property of a class as recorded: a method, an accessor with a getter, or the constructor.
// define_class turns each into the napi_property_descriptor it installs.
struct PropertyDescriptor {
  const char* name;
  napi_callback callback;
  bool constructor = false;  // the class constructor (exactly one per class)
  bool getter = false;       // an accessor with this getter and no setter, else a method
};

// An accessor property with a getter and no setter.
inline PropertyDescriptor getter(const char* name, napi_callback callback) {
  return PropertyDescriptor{name, callback, false, true};
}

struct ClassRecord {
  std::string js_name;        // empty until the name is recorded
  std::string native_name;    // the registry key
  std::vector<PropertyDescriptor> properties;  // as recorded; define_class orders them
};

using FunctionCreator = std::function<NapiResult<napi_value>(napi_env env)>;

struct FunctionRecord {
  std::string js_name;
  std::string native_name;  // used in the failure text only
  FunctionCreator create;
};

// Registries (thread-safe; written at load time, read at registration). A class recorded twice
// under one native name is merged: a later name or property list fills in the record.
void record_class_name(std::string_view native_name, std::string_view js_name);
void record_class_properties(std::string_view native_name, std::vector<PropertyDescriptor> properties);
void record_function(FunctionRecord record);
std::vector<ClassRecord> registered_classes();    // in first-recorded order
std::vector<FunctionRecord> registered_functions();  // in recording order

// A function made with napi_create_function under its JavaScript name.
FunctionCreator plain_function(std::string js_name, napi_callback callback);

// Load-time registration helpers (use them as namespace-scope constants).
template <NativeClass T>
struct ClassRegistration {
  ClassRegistration(std::string_view js_name, std::initializer_list<PropertyDescriptor> properties) {
    record_class_name(T::kNativeName, js_name);
    record_class_properties(T::kNativeName, std::vector<PropertyDescriptor>(properties));
  }
};
template <NativeClass T>
struct ClassNameRegistration {
  explicit ClassNameRegistration(std::string_view js_name) { record_class_name(T::kNativeName, js_name); }
};
template <NativeClass T>
struct ClassPropertiesRegistration {
  explicit ClassPropertiesRegistration(std::initializer_list<PropertyDescriptor> properties) {
    record_class_properties(T::kNativeName, std::vector<PropertyDescriptor>(properties));
  }
};
struct FunctionRegistration {
  FunctionRegistration(std::string_view js_name, std::string_view native_name, napi_callback callback) {
    record_function({std::string(js_name), std::string(native_name), plain_function(std::string(js_name), callback)});
  }
};

// napi_define_class with the constructor-flagged property as constructor and no other member;
// then the others in one napi_define_properties call on the class's prototype, in ascending byte
// order of their names (so the prototype lists `constructor` first, then the members in that
// order): methods as functions made with napi_create_function under their names, getters as
// accessors without a setter, every one writable, enumerable and configurable. Failures: "Class
// of native type `{}` is incomplete", "Failed to define class `{}`".
// The constructor refuses a call without `new` before the class's own callback runs:
// "Class constructor <JsName> cannot be invoked without 'new'" (InvalidArg); the receiver of
// such a call is left as it was. The class's callback gets no callback data of its own.
NapiResult<napi_value> define_class(napi_env env, const ClassRecord& record);

// Defines every registered class and function on `exports` (classes first, then functions in
// recording order) and keeps a reference to each class constructor for the environment.
NapiResult<void> define_registered(napi_env env, napi_value exports);

// The constructor of a class defined in this environment, by native name.
NapiResult<napi_value> class_constructor(napi_env env, std::string_view native_name);

// Wrapping. The object gets T's type tag and owns one shared hold of the native object, dropped
// by the finaliser when the garbage collector frees the JavaScript object. When T reports its
// native memory (napi/memory.h), the finaliser gives the reported bytes back first.
NapiResult<void> wrap_tagged(napi_env env, napi_value js_this, const napi_type_tag& tag, void* holder,
                             napi_finalize finalize);
// napi_unwrap, then the type tag: "Failed to unwrap exclusive reference of `{}` type from napi
// value" with napi_unwrap's status, or InvalidArg when `this` was wrapped by another class.
NapiResult<void*> unwrap_tagged(napi_env env, napi_value js_this, const napi_type_tag& tag, std::string_view native_name);

template <NativeClass T>
NapiResult<void> wrap_native(napi_env env, napi_value js_this, std::shared_ptr<T> native) {
  auto holder = std::make_unique<std::shared_ptr<T>>(std::move(native));
  auto finalize = [](napi_env env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<T>> held(static_cast<std::shared_ptr<T>*>(data));
    if constexpr (ReportsExternalMemory<T>) {
      if (*held && env != nullptr) (*held)->memory.give_back(env);
    }
  };
  auto wrapped = wrap_tagged(env, js_this, kTypeTag<T>, holder.get(), finalize);
  if (wrapped) holder.release();
  return wrapped;
}

// The native object behind `this` (a new shared hold of it).
template <NativeClass T>
NapiResult<std::shared_ptr<T>> unwrap_native_this(napi_env env, napi_value js_this) {
  RING_TRY(found, unwrap_tagged(env, js_this, kTypeTag<T>, T::kNativeName));
  return *static_cast<std::shared_ptr<T>*>(*found);
}

// An asynchronous method's hold on its object: the native object and a reference (count 1) to
// the JavaScript `this`, so that neither goes while the method's work runs. Give it back with
// release_this on the JavaScript thread when the method is done.
template <NativeClass T>
struct HeldThis {
  std::shared_ptr<T> native;
  Reference this_ref;
};

template <NativeClass T>
NapiResult<HeldThis<T>> hold_native_this(napi_env env, napi_value js_this) {
  RING_TRY(native, unwrap_native_this<T>(env, js_this));
  HeldThis<T> held{std::move(native).value(), {}};
  napi_status status = Reference::create(env, js_this, 1, &held.this_ref);
  if (status != napi_ok) return status_error(status, "Failed to create reference to this");
  return held;
}

// Ends the hold: lowers and deletes the reference to `this`. Either step failing is a broken
// invariant: the process stops with "failed to delete napi ref".
void release_this(Reference this_ref);
template <NativeClass T>
void release_this(HeldThis<T> held) {
  held.native.reset();
  release_this(std::move(held.this_ref));
}

}  // namespace ring::napi
