/*
 * Hands native sample and byte vectors to JavaScript by moving each vector into a heap
 * ExternalStorage, whose address is given to the host as the finaliser hint. On success the
 * storage is released to the host, its size is recorded in reported and added to the engine's
 * external memory count; the finaliser deletes the storage and subtracts the same amount. When the
 * host refuses external buffers, or the vector is empty, the bytes are copied into host memory
 * instead and the storage is freed on return.
 */
#include "napi/external.h"

#include <cstring>
#include <memory>
#include <span>

#include "napi/memory.h"
#include "napi/value.h"

namespace ring::napi {
namespace {

// The native storage behind one external buffer, with the bytes reported for it.
template <class E>
struct ExternalStorage {
  std::vector<E> data;
  // These are the bytes added to the external memory count for this storage. The field is set only
  // once the host has accepted the buffer, and it is the amount the finaliser subtracts.
  std::int64_t reported = 0;

  static void finalize(napi_env env, void*, void* hint) {
    // Ownership comes back from the hint, so the vector is freed on return. With a null env the
    // count is left untouched.
    std::unique_ptr<ExternalStorage> storage(static_cast<ExternalStorage*>(hint));
    if (env != nullptr && storage->reported != 0) adjust_external_memory(env, -storage->reported);
  }
};

template <class E>
std::int64_t byte_size(const std::vector<E>& data) {
  // For example, 3 int16 samples give 6 bytes.
  return static_cast<std::int64_t>(data.size() * sizeof(E));
}

NapiResult<napi_value> copied_arraybuffer(napi_env env, std::span<const std::int16_t> samples) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  napi_status status = api().create_arraybuffer(env, samples.size_bytes(), &data, &buffer);
  if (status != napi_ok) return status_error(status, "Failed to create ArrayBuffer");
  // The copy is skipped for an empty span, whose data pointer may be null.
  if (!samples.empty()) std::memcpy(data, samples.data(), samples.size_bytes());
  return buffer;
}

NapiResult<napi_value> int16_storage(napi_env env, std::vector<std::int16_t> samples) {
  // Empty samples take the copy path with an empty span, which gives a zero-length ArrayBuffer.
  if (samples.empty()) return copied_arraybuffer(env, {});
  using Storage = ExternalStorage<std::int16_t>;
  auto owned = std::make_unique<Storage>(Storage{std::move(samples), 0});
  const std::int64_t bytes = byte_size(owned->data);
  napi_value external = nullptr;
  napi_status status = api().create_external_arraybuffer(env, owned->data.data(), static_cast<std::size_t>(bytes),
                                                         &Storage::finalize, owned.get(), &external);
  // The storage is still owned here, so once the copy is made it is freed when owned goes out of
  // scope.
  if (status == napi_no_external_buffers_allowed) return copied_arraybuffer(env, owned->data);
  if (status != napi_ok) return status_error(status, "Failed to create external ArrayBuffer");
  // The finaliser owns the storage from here on and gives the reported bytes back.
  owned->reported = bytes;
  owned.release();
  adjust_external_memory(env, bytes);
  return external;
}

}  // namespace

// The host's status and new total are discarded, so a report that fails goes unnoticed.
void adjust_external_memory(napi_env env, std::int64_t change) {
  std::int64_t total = 0;
  (void)api().adjust_external_memory(env, change, &total);
}

NapiResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples) {
  const std::size_t length = samples.size();
  // length is read before samples is moved into the storage.
  auto buffer = int16_storage(env, std::move(samples));
  if (!buffer) return buffer;
  napi_value array = nullptr;
  // The array views length int16 elements from offset 0; for example, 4 samples sit in an 8-byte
  // buffer and show as 4 elements.
  napi_status status = api().create_typedarray(env, napi_int16_array, length, *buffer, 0, &array);
  if (status != napi_ok) return status_error(status, "Failed to create Int16Array");
  return array;
}

NapiResult<napi_value> make_owned_buffer(napi_env env, std::vector<std::uint8_t> bytes) {
  // This mirrors int16_storage with a Buffer: both empty input and a refusal of external buffers
  // go to make_buffer.
  if (bytes.empty()) return make_buffer(env, {});
  using Storage = ExternalStorage<std::uint8_t>;
  auto owned = std::make_unique<Storage>(Storage{std::move(bytes), 0});
  const std::int64_t size = byte_size(owned->data);
  napi_value buffer = nullptr;
  napi_status status = api().create_external_buffer(env, static_cast<std::size_t>(size), owned->data.data(),
                                                    &Storage::finalize, owned.get(), &buffer);
  if (status == napi_no_external_buffers_allowed) return make_buffer(env, owned->data);
  if (status != napi_ok) return status_error(status, "Failed to create external Buffer");
  owned->reported = size;
  owned.release();
  adjust_external_memory(env, size);
  return buffer;
}

}  // namespace ring::napi
