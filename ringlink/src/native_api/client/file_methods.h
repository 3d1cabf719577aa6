// RingClient's file-list, download and recorded-audio methods: the asynchronous bodies
// (file_methods.cpp, no Node-API) and their wrapper rows with the result objects and the
// synchronous decodeDownloadedAudio (file_rows.cpp).
//
//   co_await list_files_full_body(client, {});                // the whole list, sorted
//   co_await download_file_full(client, "REC_8.bin", progress);  // the file and its PCM
//
// - requestFileList / listFiles, listFilesFull, deleteFile, downloadFile, downloadAllFiles and
//   downloadFileFull run the APP_CONNECT handshake first; getFileState, getFileMemory and
//   getFileContent use the current link as it is.
// - listFilesFull and downloadFileFull open a session in the client state (file_list.h,
//   download.h), write their request and wait for the session's outcome under their own limits;
//   a clean-up record removes the session however the wait ends.
// - The other download methods only claim the lower-layer download state and write the request;
//   what the ring sends afterwards is the frame handler's business.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "napi/classes.h"
#include "napi/error.h"
#include "ring-core/src/client/session_data.h"
#include "ring-core/src/protocol/audio_file.h"
#include "ring-core/src/protocol/response.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/options.h"

namespace ring::files {

template <class T>
using Body = asio::awaitable<MethodResult<T>>;
using Self = std::shared_ptr<NativeRingClientApi>;
using Unit = std::monostate;
using ProgressFunction = std::optional<std::shared_ptr<ListenerSlot>>;

// The fixed limit of one file-list collection; the "no new entry" limit is commandTimeoutMs.
inline constexpr std::uint64_t kFileListTotalLimitMs = 60000;

inline constexpr std::string_view kFileListBusyText = "a file list request is already in progress";
inline constexpr std::string_view kFileListWaiterClosedText = "file list waiter is closed";
inline constexpr std::string_view kDownloadBusyText = "a download is already in progress";
inline constexpr std::string_view kDownloadWaiterClosedText = "download waiter is closed";
inline constexpr std::string_view kDeleteMissingStatusText = "delete file response missing status byte";
inline constexpr std::string_view kDeleteFailedText = "delete file failed";
inline constexpr std::string_view kUnknownCodecKindText = "unknown codecKind";

// The result of downloadFileFull: the file, its codec and its decoded samples.
struct DownloadedAudioFile {
  std::string name;
  std::vector<std::uint8_t> data;
  std::string codec_kind;  // "adpcm-mono", "adpcm-dual", "opus" or "unknown"
  bool suspicious = false;
  std::vector<std::int16_t> pcm;  // channels interleaved
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> file_type;  // only when the file name carries one
  bool operator==(const DownloadedAudioFile&) const = default;
};

// ---- File list ----------------------------------------------------------------------------------
// requestFileList and listFiles: handshake, 0x36 [0x10]; the items come as fileListItem events.
Body<Unit> request_file_list_body(Self self, NoArgs);
// listFilesFull: the items of one file-list request, sorted by index and then by name bytes.
Body<std::vector<FileListItem>> list_files_full_body(Self self, NoArgs);
// getFileState (0x36 [0x17]) and getFileMemory (0x36 [0x14]): written, nothing awaited.
Body<Unit> get_file_state_body(Self self, NoArgs);
Body<Unit> get_file_memory_body(Self self, NoArgs);
// deleteFile(name): handshake, 0x36 [0x12, name bytes], a `file` reply of sub-command 0x12 whose
// status byte is 1.
Body<Unit> delete_file_body(Self self, std::tuple<std::string> args);

// ---- Downloads -----------------------------------------------------------------------------------
// downloadFileFull(name, progress?): the tracked download. The progress function receives
// {received, total, percent} per accepted packet and once more with percent 100 when the file is
// complete.
Body<DownloadedAudioFile> download_file_full_body(Self self, std::tuple<std::string, ProgressFunction> args);
// The same with a native progress listener (none: no reports).
Body<DownloadedAudioFile> download_file_full(Self self, std::string name, SharedDownloadProgressListener progress);
// downloadFile(name) and downloadAllFiles(): handshake, claim the lower-layer state, write
// 0x36 [0x11, name bytes] / 0x36 [0x1A, 0x01].
Body<Unit> download_file_body(Self self, std::tuple<std::string> args);
Body<Unit> download_all_files_body(Self self, NoArgs);
// getFileContent(name): the same frame as downloadFile, on the current link without a handshake.
Body<Unit> get_file_content_body(Self self, std::tuple<std::string> args);

// ---- Recorded audio -----------------------------------------------------------------------------
// decodeDownloadedAudio's work: "unknown codecKind" (InvalidArg) for a codec name that is none of
// the four, else the decoder's result; its failure text with GenericFailure.
napi::NapiResult<audio_file::DecodedAudio> decode_downloaded_audio(NativeDownloadResult file,
                                                                   std::optional<std::uint32_t> sample_rate);

// ---- Result objects (file_rows.cpp; JavaScript thread) -------------------------------------------
// listFilesFull: an array of FileListEntry {index, total, size, name, raw}, in the list's order.
napi::NapiResult<napi_value> file_list_array(napi_env env, std::vector<FileListItem> items);
// downloadFileFull: name, data, codecKind, suspicious, pcm, channels, sampleRate defined together,
// then fileType only when the file carries one.
napi::NapiResult<napi_value> downloaded_audio_file_object(napi_env env, DownloadedAudioFile file);

}  // namespace ring::files

namespace ring {
// Appends the rows of these methods (file_rows.cpp) to RingClient's members.
void append_file_methods(std::vector<napi::PropertyDescriptor>& members);
}  // namespace ring
