// The rows of RingClient's recording methods (bodies in recording_methods.h), added to the
// class's member list by ring_client_members().
#include <vector>

#include "napi/classes.h"
#include "ringlink/src/native_api/client/method_table.h"
#include "ringlink/src/native_api/client/recording_methods.h"

namespace ring {

void append_recording_methods(std::vector<napi::PropertyDescriptor>& members) {
  using namespace client_rows;  // NOLINT: the rows read as a table
  using namespace recording;    // NOLINT
  const napi::PropertyDescriptor rows[] = {
      client_method<result::Undefined, &start_recording_body>("startRecording"),
      client_method<result::Undefined, &pause_recording_body>("pauseRecording"),
      client_method<result::Undefined, &resume_recording_body>("resumeRecording"),
      client_method<result::Undefined, &stop_recording_body>("stopRecording"),
      client_method<result::Boolean, &set_local_recording_body, arg::Bool, arg::Number, arg::Number>(
          "setLocalRecording"),
  };
  members.insert(members.end(), std::begin(rows), std::end(rows));
}

}  // namespace ring
