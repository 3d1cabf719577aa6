/*
 * Keeps two process-wide registries, one of classes and one of module functions, that load-time
 * registration objects write into under their own mutexes. At registration, define_registered
 * copies both registries. It builds each class through define_class: a checked constructor made
 * with napi_define_class, then the remaining members sorted and installed on the prototype. It
 * stores a reference to each constructor in the environment's data and sets classes, then
 * functions, on exports. Wrapping pairs napi_wrap with the native type's tag, and unwrapping
 * checks both, so a method reached with another class's instance fails instead of misreading the
 * pointer.
 */
#include "napi/classes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "napi/env_data.h"

namespace ring::napi {
namespace {

// The records are searched linearly by native name and keep the order in which each native name
// was first seen.
struct ClassRegistry {
  std::mutex lock;
  std::vector<ClassRecord> records;
};
// Append-only: a function recorded twice yields two records, both of which are later set on
// exports, the second overwriting the first property.
struct FunctionRegistry {
  std::mutex lock;
  std::vector<FunctionRecord> records;
};

// A function-local static is built on first use, so registration objects in other translation
// units can record into it during static initialisation whatever order those initialisers run in.
ClassRegistry& class_registry() {
  static ClassRegistry registry;
  return registry;
}
FunctionRegistry& function_registry() {
  static FunctionRegistry registry;
  return registry;
}

// The caller must hold the registry lock. The returned reference points into the vector and is
// only valid until the next push_back, which is why callers use it at once. A new record starts
// with an empty name and no properties, so the name and the property list may arrive in either
// order.
ClassRecord& class_record(ClassRegistry& registry, std::string_view native_name) {
  auto it = std::find_if(registry.records.begin(), registry.records.end(),
                         [&](const ClassRecord& r) { return r.native_name == native_name; });
  if (it != registry.records.end()) return *it;
  registry.records.push_back(ClassRecord{{}, std::string(native_name), {}});
  return registry.records.back();
}

// Only the first "{}" is replaced; a pattern without one comes back unchanged. For example,
// fill("Failed to define class `{}`", "Widget") gives "Failed to define class `Widget`".
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

void record_class_name(std::string_view native_name, std::string_view js_name) {
  auto& registry = class_registry();
  std::lock_guard guard(registry.lock);
  // A later name for the same native type overwrites the earlier one.
  class_record(registry, native_name).js_name = js_name;
}

void record_class_properties(std::string_view native_name, std::vector<PropertyDescriptor> properties) {
  auto& registry = class_registry();
  std::lock_guard guard(registry.lock);
  // A later list replaces the earlier list whole; properties are never appended.
  class_record(registry, native_name).properties = std::move(properties);
}

void record_function(FunctionRecord record) {
  auto& registry = function_registry();
  std::lock_guard guard(registry.lock);
  registry.records.push_back(std::move(record));
}

std::vector<ClassRecord> registered_classes() {
  auto& registry = class_registry();
  std::lock_guard guard(registry.lock);
  // Returns a copy, so the caller can make Node-API calls over the records without holding the
  // lock.
  return registry.records;
}

std::vector<FunctionRecord> registered_functions() {
  auto& registry = function_registry();
  std::lock_guard guard(registry.lock);
  return registry.records;
}

FunctionCreator plain_function(std::string js_name, napi_callback callback) {
  // The name is captured by value so it outlives the registration object, and it is passed with
  // its explicit length.
  return [js_name = std::move(js_name), callback](napi_env env) -> NapiResult<napi_value> {
    napi_value fn = nullptr;
    napi_status status = api().create_function(env, js_name.data(), js_name.size(), callback, nullptr, &fn);
    if (status != napi_ok) return status_error(status, "");
    return fn;
  };
}

namespace {

// Getters install the recorded callback as the getter and get no setter or value; methods install
// the already created function as the value and leave the callback slot empty.
napi_property_descriptor member_descriptor(const PropertyDescriptor& property, napi_value function) {
  napi_property_descriptor out{property.name, nullptr, nullptr, nullptr, nullptr, nullptr, kPropertyAttributes, nullptr};
  if (property.getter) {
    out.getter = property.callback;
  } else {
    out.value = function;
  }
  return out;
}

// The members after the class, in one call on its prototype, methods made as named functions.
// `members` are in definition order.
NapiResult<void> define_on_prototype(napi_env env, napi_value cls, const ClassRecord& record,
                                     const std::vector<const PropertyDescriptor*>& members) {
  auto failed = [&](napi_status status) { return status_error(status, fill("Failed to define class `{}`", record.js_name)); };
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(members.size());
  for (const auto* member : members) {
    napi_value function = nullptr;
    // Getters need no function object, so the null function is passed on for them.
    if (!member->getter) {
      // NAPI_AUTO_LENGTH is used because the member name is a NUL-terminated C string.
      napi_status status = api().create_function(env, member->name, NAPI_AUTO_LENGTH, member->callback, nullptr, &function);
      if (status != napi_ok) return failed(status);
    }
    descriptors.push_back(member_descriptor(*member, function));
  }
  napi_value prototype = nullptr;
  // Every descriptor is defined in a single napi_define_properties call on the prototype read from
  // the class.
  napi_status status = api().get_named_property(env, cls, "prototype", &prototype);
  if (status != napi_ok) return failed(status);
  status = api().define_properties(env, prototype, descriptors.size(), descriptors.data());
  if (status != napi_ok) return failed(status);
  return ok_v;
}

}  // namespace

namespace {

// What the checked constructor of one class calls once the call has passed the check. One entry
// per native type for the life of the process, so that the host may keep the pointer.
struct ConstructorTarget {
  napi_callback callback = nullptr;
  std::string refusal;  // the message for a call without `new`
};

// std::map nodes never move when other entries are inserted, so the returned pointer stays valid
// as callback data for the whole process. Defining the same class again, in this or another
// environment, reuses and overwrites the one entry for that native name.
ConstructorTarget* constructor_target(const ClassRecord& record, napi_callback callback) {
  static std::mutex lock;
  static std::map<std::string, ConstructorTarget, std::less<>> targets;
  std::lock_guard guard(lock);
  auto& target = targets[record.native_name];
  target.callback = callback;
  target.refusal = fill("Class constructor {} cannot be invoked without 'new'", record.js_name);
  return &target;
}

// Every class constructor: a call without a new target (`Widget()`, `Widget.call(obj)`) is
// refused before the class's own constructor runs, so that its receiver (the global object, a
// plain object, the prototype) is never wrapped.
napi_value checked_constructor(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  void* data = nullptr;
  // Only the callback data is requested: argc 0 and a null argv read no arguments.
  napi_status status = api().get_cb_info(env, info, &argc, nullptr, nullptr, &data);
  // Missing data with an ok status is still reported, as napi_generic_failure.
  if (status != napi_ok || data == nullptr) {
    throw_error(env, StatusError(status == napi_ok ? napi_generic_failure : status, std::string(kCallInfoFailure)));
    return nullptr;
  }
  const auto* target = static_cast<const ConstructorTarget*>(data);
  napi_value new_target = nullptr;
  status = api().get_new_target(env, info, &new_target);
  if (status != napi_ok) {
    throw_error(env, StatusError(status, std::string(kCallInfoFailure)));
    return nullptr;
  }
  // get_new_target yields nullptr when the function was called without `new`.
  if (new_target == nullptr) {
    throw_error(env, StatusError(napi_invalid_arg, target->refusal));
    return nullptr;
  }
  // The same info is forwarded, so the class callback sees the original arguments and `this`; its
  // own get_cb_info data is this ConstructorTarget.
  return target->callback(env, info);
}

}  // namespace

NapiResult<napi_value> define_class(napi_env env, const ClassRecord& record) {
  napi_callback constructor = nullptr;
  std::vector<const PropertyDescriptor*> members;
  members.reserve(record.properties.size());
  for (const auto& property : record.properties) {
    // If several properties are flagged as constructor, the last one wins, and none of them is
    // installed on the prototype.
    if (property.constructor) {
      constructor = property.callback;
      continue;
    }
    members.push_back(&property);
  }
  if (record.js_name.empty() || constructor == nullptr) {
    return status_error(napi_invalid_arg, fill("Class of native type `{}` is incomplete", record.native_name));
  }
  // Ascending byte order of the names, for every class alike (strcmp compares unsigned bytes).
  std::stable_sort(members.begin(), members.end(),
                   [](const PropertyDescriptor* a, const PropertyDescriptor* b) {
                     return std::strcmp(a->name, b->name) < 0;
                   });
  napi_value cls = nullptr;
  // The target is stored before napi_define_class runs, so it stays in the map even if that call
  // fails.
  ConstructorTarget* target = constructor_target(record, constructor);
  napi_status status = api().define_class(env, record.js_name.data(), record.js_name.size(), &checked_constructor,
                                          target, 0, nullptr, &cls);
  if (status != napi_ok) return status_error(status, fill("Failed to define class `{}`", record.js_name));
  RING_CHECK(define_on_prototype(env, cls, record, members));
  return cls;
}

NapiResult<void> define_registered(napi_env env, napi_value exports) {
  auto& data = detail::env_data(env);
  // The loop stops at the first failure; classes already set on exports stay there.
  for (const auto& record : registered_classes()) {
    RING_TRY(cls, define_class(env, record));
    Reference ref;
    // A count of 1 keeps the constructor alive for as long as the environment data holds the
    // reference.
    napi_status status = Reference::create(env, *cls, 1, &ref);
    if (status != napi_ok) return status_error(status, fill("Failed to register class `{}`", record.js_name));
    // Registering again in the same environment replaces the earlier reference.
    data.constructors.insert_or_assign(record.native_name, std::move(ref));
    status = api().set_named_property(env, exports, record.js_name.c_str(), *cls);
    if (status != napi_ok) return status_error(status, fill("Failed to register class `{}`", record.js_name));
  }
  for (const auto& record : registered_functions()) {
    auto fn = record.create(env);
    // A creator failure contributes only its status; the reported text names the function's native
    // name.
    napi_status status = fn ? api().set_named_property(env, exports, record.js_name.c_str(), *fn) : fn.error().status;
    if (status != napi_ok) return status_error(status, fill("Failed to register function `{}`", record.native_name));
  }
  return ok_v;
}

NapiResult<napi_value> class_constructor(napi_env env, std::string_view native_name) {
  // An environment with no data, a missing entry, and a reference whose value is gone all end in
  // the same "not defined" failure.
  auto* data = detail::find_env_data(env);
  if (data) {
    auto it = data->constructors.find(native_name);
    if (it != data->constructors.end()) {
      if (napi_value value = it->second.value()) return value;
    }
  }
  return status_error(napi_generic_failure, fill("Class of native type `{}` is not defined", native_name));
}

NapiResult<void> wrap_tagged(napi_env env, napi_value js_this, const napi_type_tag& tag, void* holder,
                             napi_finalize finalize) {
  // The tag is set before the wrap, so an untaggable object is never wrapped. If the wrap then
  // fails, the object keeps the tag, and the holder stays owned by the caller.
  napi_status status = api().type_tag_object(env, js_this, &tag);
  if (status != napi_ok) return status_error(status, "Failed to tag the native object");
  status = api().wrap(env, js_this, holder, finalize, nullptr, nullptr);
  if (status != napi_ok) return status_error(status, "Failed to wrap the native object");
  return ok_v;
}

NapiResult<void*> unwrap_tagged(napi_env env, napi_value js_this, const napi_type_tag& tag, std::string_view native_name) {
  auto failure = [&](napi_status status) {
    return status_error(status, fill("Failed to unwrap exclusive reference of `{}` type from napi value", native_name));
  };
  void* native = nullptr;
  // Unwrap runs first, so an object that was never wrapped fails with napi_unwrap's status rather
  // than InvalidArg.
  napi_status status = api().unwrap(env, js_this, &native);
  if (status != napi_ok) return failure(status);
  bool same_class = false;
  status = api().check_object_type_tag(env, js_this, &tag, &same_class);
  if (status != napi_ok) return failure(status);
  if (!same_class || native == nullptr) return failure(napi_invalid_arg);
  return native;
}

void release_this(Reference this_ref) {
  // An empty reference means there is nothing to give back.
  if (!this_ref) return;
  napi_env env = this_ref.env();
  napi_ref ref = this_ref.release();
  std::uint32_t count = 0;
  // The `||` deletes the reference only after a successful unref. Either failure aborts the
  // process, since the reference can no longer be accounted for.
  if (api().reference_unref(env, ref, &count) != napi_ok || api().delete_reference(env, ref) != napi_ok) {
    std::fputs("failed to delete napi ref\n", stderr);
    std::abort();
  }
}

}  // namespace ring::napi
