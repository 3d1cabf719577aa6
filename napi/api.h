// The table of Node-API functions.
//
// The modules link no Node-API library. At registration every Node-API function is looked up by
// name in the host process and its address is stored here; every call of the binding layer goes
// through this table: `napi::api().create_object(env, &obj)`. An entry whose function the host
// lacks keeps a placeholder that reports the missing symbol on standard error and returns
// napi_generic_failure.
#pragma once

#include <node_api.h>

#include <functional>

namespace ring::napi {

// Every Node-API function of the table, in the order of the Node-API function lists: the basic
// list (js_native_api.h) from napi_get_last_error_info onward, then the host-environment list
// (node_api.h). Only functions that return napi_status are listed.
#define RING_NAPI_FUNCTIONS(X, XN)                                                                   \
  X(get_last_error_info)                                                                         \
  X(get_undefined)                                                                               \
  X(get_null)                                                                                    \
  X(get_global)                                                                                  \
  X(get_boolean)                                                                                 \
  X(create_object)                                                                               \
  X(create_array)                                                                                \
  X(create_array_with_length)                                                                    \
  X(create_double)                                                                               \
  X(create_int32)                                                                                \
  X(create_uint32)                                                                               \
  X(create_int64)                                                                                \
  X(create_string_latin1)                                                                        \
  X(create_string_utf8)                                                                          \
  X(create_string_utf16)                                                                         \
  X(create_symbol)                                                                               \
  X(create_function)                                                                             \
  X(create_error)                                                                                \
  X(create_type_error)                                                                           \
  X(create_range_error)                                                                          \
  XN(type_of, typeof)                                                                            \
  X(get_value_double)                                                                            \
  X(get_value_int32)                                                                             \
  X(get_value_uint32)                                                                            \
  X(get_value_int64)                                                                             \
  X(get_value_bool)                                                                              \
  X(get_value_string_latin1)                                                                     \
  X(get_value_string_utf8)                                                                       \
  X(get_value_string_utf16)                                                                      \
  X(coerce_to_bool)                                                                              \
  X(coerce_to_number)                                                                            \
  X(coerce_to_object)                                                                            \
  X(coerce_to_string)                                                                            \
  X(get_prototype)                                                                               \
  X(get_property_names)                                                                          \
  X(set_property)                                                                                \
  X(has_property)                                                                                \
  X(get_property)                                                                                \
  X(delete_property)                                                                             \
  X(has_own_property)                                                                            \
  X(set_named_property)                                                                          \
  X(has_named_property)                                                                          \
  X(get_named_property)                                                                          \
  X(set_element)                                                                                 \
  X(has_element)                                                                                 \
  X(get_element)                                                                                 \
  X(delete_element)                                                                              \
  X(define_properties)                                                                           \
  X(is_array)                                                                                    \
  X(get_array_length)                                                                            \
  X(strict_equals)                                                                               \
  X(call_function)                                                                               \
  X(new_instance)                                                                                \
  X(instanceof)                                                                                  \
  X(get_cb_info)                                                                                 \
  X(get_new_target)                                                                              \
  X(define_class)                                                                                \
  X(wrap)                                                                                        \
  X(unwrap)                                                                                      \
  X(remove_wrap)                                                                                 \
  X(create_external)                                                                             \
  X(get_value_external)                                                                          \
  X(create_reference)                                                                            \
  X(delete_reference)                                                                            \
  X(reference_ref)                                                                               \
  X(reference_unref)                                                                             \
  X(get_reference_value)                                                                         \
  X(open_handle_scope)                                                                           \
  X(close_handle_scope)                                                                          \
  X(open_escapable_handle_scope)                                                                 \
  X(close_escapable_handle_scope)                                                                \
  X(escape_handle)                                                                               \
  XN(throw_value, throw)                                                                         \
  X(throw_error)                                                                                 \
  X(throw_type_error)                                                                            \
  X(throw_range_error)                                                                           \
  X(is_error)                                                                                    \
  X(is_exception_pending)                                                                        \
  X(get_and_clear_last_exception)                                                                \
  X(is_arraybuffer)                                                                              \
  X(create_arraybuffer)                                                                          \
  X(create_external_arraybuffer)                                                                 \
  X(get_arraybuffer_info)                                                                        \
  X(is_typedarray)                                                                               \
  X(create_typedarray)                                                                           \
  X(get_typedarray_info)                                                                         \
  X(create_dataview)                                                                             \
  X(is_dataview)                                                                                 \
  X(get_dataview_info)                                                                           \
  X(get_version)                                                                                 \
  X(create_promise)                                                                              \
  X(resolve_deferred)                                                                            \
  X(reject_deferred)                                                                             \
  X(is_promise)                                                                                  \
  X(run_script)                                                                                  \
  X(adjust_external_memory)                                                                      \
  X(create_date)                                                                                 \
  X(is_date)                                                                                     \
  X(get_date_value)                                                                              \
  X(add_finalizer)                                                                               \
  X(create_bigint_int64)                                                                         \
  X(create_bigint_uint64)                                                                        \
  X(create_bigint_words)                                                                         \
  X(get_value_bigint_int64)                                                                      \
  X(get_value_bigint_uint64)                                                                     \
  X(get_value_bigint_words)                                                                      \
  X(get_all_property_names)                                                                      \
  X(set_instance_data)                                                                           \
  X(get_instance_data)                                                                           \
  X(detach_arraybuffer)                                                                          \
  X(is_detached_arraybuffer)                                                                     \
  X(type_tag_object)                                                                             \
  X(check_object_type_tag)                                                                       \
  X(object_freeze)                                                                               \
  X(object_seal)                                                                                 \
  X(async_init)                                                                                  \
  X(async_destroy)                                                                               \
  X(make_callback)                                                                               \
  X(create_buffer)                                                                               \
  X(create_external_buffer)                                                                      \
  X(create_buffer_copy)                                                                          \
  X(is_buffer)                                                                                   \
  X(get_buffer_info)                                                                             \
  X(create_async_work)                                                                           \
  X(delete_async_work)                                                                           \
  X(queue_async_work)                                                                            \
  X(cancel_async_work)                                                                           \
  X(get_node_version)                                                                            \
  X(get_uv_event_loop)                                                                           \
  X(fatal_exception)                                                                             \
  X(add_env_cleanup_hook)                                                                        \
  X(remove_env_cleanup_hook)                                                                     \
  X(open_callback_scope)                                                                         \
  X(close_callback_scope)                                                                        \
  X(create_threadsafe_function)                                                                  \
  X(get_threadsafe_function_context)                                                             \
  X(call_threadsafe_function)                                                                    \
  X(acquire_threadsafe_function)                                                                 \
  X(release_threadsafe_function)                                                                 \
  X(unref_threadsafe_function)                                                                   \
  X(ref_threadsafe_function)                                                                     \
  X(add_async_cleanup_hook)                                                                      \
  X(remove_async_cleanup_hook)

// One member per function, named without the "napi_" prefix and typed like the declaration;
// two names that are C++ keywords become `type_of` (napi_typeof) and `throw_value` (napi_throw).
struct Api {
// Each member's type is taken with decltype from the address of the function the Node-API headers
// declare, so the pointer's signature is exactly the declared one, and an entry whose function the
// headers do not declare fails to compile. The second argument is pasted after `napi_` to form the
// declared name, while the first names the member. For example, XN(type_of, typeof) becomes
// `decltype(&::napi_typeof) type_of;`. The member name and the declared name can therefore differ,
// which is what lets entries avoid C++ keywords.
#define RING_NAPI_MEMBER_AS(member, name) decltype(&::napi_##name) member;
// The plain form passes one token as both the member and the declared name, so X(create_object)
// becomes `decltype(&::napi_create_object) create_object;`. Every entry that is not a keyword
// takes this path.
#define RING_NAPI_MEMBER(name) RING_NAPI_MEMBER_AS(name, name)
  // Expanding the list with both forms gives one pointer member per list entry, in list order.
  // Adding or removing a table function is therefore a change to RING_NAPI_FUNCTIONS alone. The
  // members have no default initialisers, so the struct itself gives them no value. What they hold
  // comes from the code that fills the table, which per the declarations below is placeholders
  // until load_api.
  RING_NAPI_FUNCTIONS(RING_NAPI_MEMBER, RING_NAPI_MEMBER_AS)
#undef RING_NAPI_MEMBER
#undef RING_NAPI_MEMBER_AS
};

// The table. Before load_api it holds the placeholders.
const Api& api() noexcept;

// Finds a function by its full Node-API name ("napi_create_object"); nullptr when missing.
using Lookup = std::function<void*(const char* name)>;

// The lookup of a module loaded into a host: the symbol as the host process exports it.
void* host_lookup(const char* name);

// Fills the table: every entry whose function the lookup finds gets that address, every other
// entry gets its placeholder. Runs on the JavaScript thread at registration (or in a test).
void load_api(const Lookup& lookup);

// Fills the table from the host process once per process (later calls do nothing).
void load_host_api();

// Puts every placeholder back (tests).
void reset_api();

// The number of table entries whose function was found by the last load_api.
int loaded_function_count() noexcept;

}  // namespace ring::napi
