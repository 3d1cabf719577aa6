// The virtual radio: a central of central.h whose adapters and peripherals live in a separate
// simulator process (tools/virtual-radio), reached over a Unix-domain socket.
//
// Each manager is its own simulator client: it opens its own connection on its first
// `adapters()` call, says hello (the wire version must match) and from then on has its own scan,
// its own links and its own event streams. Nothing is shared between two managers, so one
// client stopping its scan never ends another's. Once that connection is lost, the next
// `adapters()` call opens a new one (the simulator may have been started again): handles made
// through the lost connection keep failing, those `adapters()` gives afresh work.
//
// Wire order is kept: every line of the simulator is handled in the order it arrives, on the
// connection's strand, so a notification sent before a drop is queued before the drop's
// DeviceDisconnected, and an event sent before a reply is queued before the reply completes its
// operation. A cancelled operation forgets its request (its late reply is ignored) and tells the
// simulator to cancel it. A lost connection is the adapter going away as a whole: each adapter
// stream reports the adapter as powered off and the peripherals linked through it as
// disconnected, then every stream ends and every pending operation fails.
#pragma once

#include <string>

#include "ring-ble/src/central.h"

namespace ring::ble::virtual_radio {

// The environment variable that names the simulator's socket.
inline constexpr const char* kSocketVariable = "RING_VIRTUAL_RADIO";

// A manager that connects to the simulator at `socket_path` on its first `adapters()` call.
// An unreachable socket or another wire version fails that call with a text naming the path.
ManagerHandle open_manager(std::string socket_path);

}  // namespace ring::ble::virtual_radio
