/*
 * Turns native records (a scanned device, a file-list item, decoded audio) into plain JavaScript
 * objects. Each writer makes all of its values first, then the object, and returns at the first
 * failed step through RING_TRY, so a failure never hands the caller a half-built object. A scan
 * device gets its optional parts as extra properties set on the finished object; the other two
 * writers take their record by value so that its byte or sample storage can be moved into the
 * JavaScript value.
 */
#include "ringlink/src/native_api/records.h"

#include "napi/external.h"
#include "napi/value.h"

namespace ring {

using napi::NapiResult;
using napi::StatusError;

NapiResult<napi_value> scan_device_object(napi_env env, const ScanDevice& device) {
  RING_TRY(id, napi::make_string(env, device.id));
  RING_TRY(name, napi::make_string(env, device.name));
  RING_TRY(rssi, napi::make_i32(env, device.rssi));
  RING_TRY(is_ring, napi::make_bool(env, device.is_ring));
  RING_TRY(is_charger, napi::make_bool(env, device.is_charger));
  // The five fixed properties go into one create_js_object call; the optional ones below are added
  // to this object afterwards with set_property.
  RING_TRY(object, napi::create_js_object(env, {napi::value_property("id", *id), napi::value_property("name", *name),
                                                napi::value_property("rssi", *rssi),
                                                napi::value_property("isRing", *is_ring),
                                                napi::value_property("isCharger", *is_charger)}));
  // Without manufacturer data the property is not defined at all, rather than set to undefined.
  if (device.manufacturer_data) {
    RING_TRY(data, napi::make_buffer(env, *device.manufacturer_data));
    RING_TRY(set, napi::set_property(env, *object, "manufacturerData", *data));
  }
  // The three indicators are written as unsigned 32-bit numbers and stepAccumulation as a boolean;
  // the whole group is skipped when ring_fields is empty.
  if (const auto& fields = device.ring_fields) {
    RING_TRY(binding, napi::make_u32(env, fields->binding_indicator));
    RING_TRY(set_binding, napi::set_property(env, *object, "bindingIndicatorBit", *binding));
    RING_TRY(version, napi::make_u32(env, fields->protocol_version));
    RING_TRY(set_version, napi::set_property(env, *object, "communicationProtocolVersion", *version));
    RING_TRY(charging, napi::make_u32(env, fields->charging_indicator));
    RING_TRY(set_charging, napi::set_property(env, *object, "chargingIndicator", *charging));
    RING_TRY(steps, napi::make_bool(env, fields->step_accumulation));
    RING_TRY(set_steps, napi::set_property(env, *object, "stepAccumulation", *steps));
  }
  return *object;
}

NapiResult<napi_value> file_list_item_object(napi_env env, FileListItem item) {
  RING_TRY(index, napi::make_u32(env, item.index));
  RING_TRY(total, napi::make_u32(env, item.total));
  RING_TRY(size, napi::make_u32(env, item.size));
  RING_TRY(name, napi::make_string(env, item.name));
  // item.raw is moved into the Buffer, which is why the item is taken by value; after this line
  // the item's raw vector is no longer used.
  RING_TRY(raw, napi::make_owned_buffer(env, std::move(item.raw)));
  return napi::create_js_object(env, {napi::value_property("index", *index), napi::value_property("total", *total),
                                      napi::value_property("size", *size), napi::value_property("name", *name),
                                      napi::value_property("raw", *raw)});
}

NapiResult<napi_value> decoded_audio_object(napi_env env, audio_file::DecodedAudio audio) {
  // The sample vector is moved out of the by-value record, so the caller passes ownership of the
  // PCM data with the call.
  RING_TRY(pcm, napi::make_int16_array(env, std::move(audio.pcm)));
  RING_TRY(channels, napi::make_u32(env, audio.channels));
  RING_TRY(sample_rate, napi::make_u32(env, audio.sample_rate));
  return napi::create_js_object(env, {napi::value_property("pcm", *pcm), napi::value_property("channels", *channels),
                                      napi::value_property("sampleRate", *sample_rate)});
}

}  // namespace ring
