// Native records written as plain JavaScript objects (JavaScript thread). Every property is
// writable, enumerable and configurable; a step that fails ends the writer with its failure.
#pragma once

#include <node_api.h>

#include "napi/error.h"
#include "ring-core/src/protocol/advertisement.h"
#include "ring-core/src/protocol/audio_file.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

// id, name, rssi, isRing, isCharger (defined together); then manufacturerData (a Buffer) when
// the device has manufacturer data, and the four ring fields when present.
napi::NapiResult<napi_value> scan_device_object(napi_env env, const ScanDevice& device);

// index, total, size, name, raw (a Buffer over the item's raw bytes, taken over without a copy).
napi::NapiResult<napi_value> file_list_item_object(napi_env env, FileListItem item);

// pcm (an Int16Array that takes the sample memory over, or a copy where the host refuses
// external buffers), channels, sampleRate.
napi::NapiResult<napi_value> decoded_audio_object(napi_env env, audio_file::DecodedAudio audio);

}  // namespace ring
