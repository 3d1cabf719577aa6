// The rows of RingClient's identity, device-control, time, HID and system-control methods (bodies
// in device_methods.h), added to the class's member list by ring_client_members().
#pragma once

#include <vector>

#include "napi/classes.h"

namespace ring {

void append_device_methods(std::vector<napi::PropertyDescriptor>& members);

}  // namespace ring
