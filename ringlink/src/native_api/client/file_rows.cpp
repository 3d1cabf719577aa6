// The rows of RingClient's file-list, download and recorded-audio methods (file_methods.h), the
// result objects they resolve with (built on the JavaScript thread) and the synchronous
// decodeDownloadedAudio.
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/external.h"
#include "napi/value.h"
#include "ringlink/src/native_api/client/file_methods.h"
#include "ringlink/src/native_api/client/method_table.h"
#include "ringlink/src/native_api/options.h"
#include "ringlink/src/native_api/records.h"

namespace ring {

namespace {

using napi::api;
using napi::NapiResult;
using napi::StatusError;

// Result converter for the listFilesFull row: `type` is what the body resolves with, and to_js
// moves it into file_list_array when the JavaScript value is built.
struct FileListArray {
  using type = std::vector<FileListItem>;
  static NapiResult<napi_value> to_js(napi_env env, type items) { return files::file_list_array(env, std::move(items)); }
};

// The same pairing for downloadFileFull. The whole DownloadedAudioFile is moved into
// downloaded_audio_file_object, so its data and pcm vectors are moved at this step, not copied.
struct DownloadedAudioFileObject {
  using type = files::DownloadedAudioFile;
  static NapiResult<napi_value> to_js(napi_env env, type v) {
    return files::downloaded_audio_file_object(env, std::move(v));
  }
};

// decodeDownloadedAudio(file, sampleRate?): file as NativeDownloadResult, then the optional rate,
// then `this` (no reference kept: the client itself is not used, so it works after close too).
NapiResult<napi_value> decode_downloaded_audio_call(napi_env env, const napi::CallArgs<2>& call) {
  // Arguments are read in order, and RING_TRY returns the first failure. A bad file object is
  // therefore reported before a bad sample rate.
  RING_TRY(file, read_download_result(env, call.args[0]));
  RING_TRY(sample_rate, client_rows::arg::Optional<client_rows::arg::U32>::read(env, call.args[1]));
  // The call fails if `this` cannot be unwrapped as NativeRingClientApi. Only that success counts;
  // the pointer itself is discarded.
  RING_CHECK(napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  // *sample_rate is still an optional, so an omitted rate reaches the decoder as nullopt.
  RING_TRY(decoded, files::decode_downloaded_audio(std::move(file).value(), *sample_rate));
  return decoded_audio_object(env, std::move(decoded).value());
}

// A synchronous member: errors are thrown; a JavaScript exception already pending is kept.
napi_value decode_downloaded_audio_method(napi_env env, napi_callback_info info) {
  auto call = napi::call_args<2>(env, info, kMethodCallFailure);
  if (!call) {
    // After throwing, returning nullptr hands the exception to the JavaScript caller. The decode
    // failure below takes the same path.
    napi::throw_error(env, call.error(), napi::PendingException::kKeep);
    return nullptr;
  }
  auto value = decode_downloaded_audio_call(env, *call);
  if (!value) {
    napi::throw_error(env, value.error(), napi::PendingException::kKeep);
    return nullptr;
  }
  return *value;
}

}  // namespace

namespace files {

// The array is created with its final length, then filled index by index, each item moved into its
// entry object; three items fill indices 0, 1 and 2. The first failing entry or set_element
// returns its error, and the partly filled array is dropped.
NapiResult<napi_value> file_list_array(napi_env env, std::vector<FileListItem> items) {
  napi_value array = nullptr;
  napi_status status = api().create_array_with_length(env, items.size(), &array);
  if (status != napi_ok) return napi::status_error(status, "Failed to create napi Array");
  for (std::size_t i = 0; i < items.size(); ++i) {
    RING_TRY(entry, file_list_item_object(env, std::move(items[i])));
    status = api().set_element(env, array, static_cast<std::uint32_t>(i), *entry);
    if (status != napi_ok) {
      return napi::status_error(status, "Failed to set element with index `" + std::to_string(i) + "`");
    }
  }
  return array;
}

NapiResult<napi_value> downloaded_audio_file_object(napi_env env, DownloadedAudioFile v) {
  RING_TRY(name, napi::make_string(env, v.name));
  RING_TRY(data, napi::make_owned_buffer(env, std::move(v.data)));
  RING_TRY(codec_kind, napi::make_string(env, v.codec_kind));
  RING_TRY(suspicious, napi::make_bool(env, v.suspicious));
  RING_TRY(pcm, napi::make_int16_array(env, std::move(v.pcm)));
  RING_TRY(channels, napi::make_u32(env, v.channels));
  RING_TRY(sample_rate, napi::make_u32(env, v.sample_rate));
  // The seven properties that are always present are defined in one call. Any failed value
  // creation above has already returned through RING_TRY.
  auto object = napi::create_js_object(
      env, {napi::value_property("name", *name), napi::value_property("data", *data),
            napi::value_property("codecKind", *codec_kind), napi::value_property("suspicious", *suspicious),
            napi::value_property("pcm", *pcm), napi::value_property("channels", *channels),
            napi::value_property("sampleRate", *sample_rate)});
  // A failed object creation is returned as it is. Without a file type the object is returned
  // unchanged, so fileType is absent rather than set to undefined.
  if (!object || !v.file_type) return object;
  RING_TRY(file_type, napi::make_string(env, *v.file_type));
  RING_CHECK(napi::set_property(env, *object, "fileType", *file_type));
  return object;
}

}  // namespace files

// Each client_method row names the result converter, the body and the argument readers in call
// order. downloadFileFull, for example, reads a string and then an optional function into the
// tuple its body takes.
void append_file_methods(std::vector<napi::PropertyDescriptor>& members) {
  using namespace client_rows;  // NOLINT: the rows read as a table
  using namespace files;        // NOLINT
  using S = arg::String;
  // requestFileList and listFiles share one body. decodeDownloadedAudio is a plain descriptor that
  // skips client_method, which is why it returns its result synchronously.
  const napi::PropertyDescriptor rows[] = {
      // File list.
      client_method<result::Undefined, &request_file_list_body>("requestFileList"),
      client_method<result::Undefined, &request_file_list_body>("listFiles"),
      client_method<FileListArray, &list_files_full_body>("listFilesFull"),
      client_method<result::Undefined, &get_file_state_body>("getFileState"),
      client_method<result::Undefined, &get_file_memory_body>("getFileMemory"),
      client_method<result::Undefined, &delete_file_body, S>("deleteFile"),
      // Downloads.
      client_method<DownloadedAudioFileObject, &download_file_full_body, S, arg::Optional<arg::Function>>(
          "downloadFileFull"),
      client_method<result::Undefined, &download_file_body, S>("downloadFile"),
      client_method<result::Undefined, &get_file_content_body, S>("getFileContent"),
      client_method<result::Undefined, &download_all_files_body>("downloadAllFiles"),
      // Recorded audio (synchronous).
      {"decodeDownloadedAudio", &decode_downloaded_audio_method},
  };
  // The rows are appended after the members already in the vector, in the order listed.
  members.insert(members.end(), std::begin(rows), std::end(rows));
}

}  // namespace ring
