// Frame dispatch: the receiving half of the core.
//
// The notify listener of RingClientCore hands every notification of the ring to `handle_frame`,
// on the transport's listener task, one frame at a time in arrival order. Under the state lock it
// parses the frame, logs it ("rx"), raises the `Response` event and the kind's own events, feeds
// the file-list, download and live-audio steps, and completes at most one pending command:
//
// 1. keys, audio, raw history records, the ring's unsolicited battery report (sequence number 42)
//    and download data/status/end frames never complete a command;
// 2. first pass: the oldest pending command whose sequence number equals the frame's and whose
//    expectation the reply fits (`reply_matches`);
// 3. second pass: the oldest pending command the reply fits. If that command must see its
//    sequence number echoed (`requires_echo_match`), the reply is dropped as late (logged) and the
//    command stays pending; otherwise it is completed, with an "unverified echo" log record.
//
// A reply that completes nothing reaches the listeners only as its events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/pending_command.h"
#include "ring-core/src/client/runtime_context.h"
#include "ring-core/src/protocol/response.h"

namespace ring::dispatch {

// The (command, sub-command) pairs whose reply must echo the command's sequence number.
bool requires_echo_match(std::uint8_t cmd, std::uint8_t sub);

// Whether `reply`, from a frame with header bytes `cmd` and `sub` (absent when the frame is too
// short to have them), fits the pending command.
bool reply_matches(const PendingCommand& command, const ParsedResponse& reply, std::optional<std::uint8_t> cmd,
                   std::optional<std::uint8_t> sub);

// True for replies that never complete a command (keys, audio, raw history, the unsolicited
// battery report, download data/status/end frames).
bool never_completes(const ParsedResponse& reply, std::optional<std::uint8_t> seq);

// Handles one notification (see the header comment). `context` gives the current time and runs
// the download idle watch; `download_idle_release_ms` of 0 arms no idle watch.
void handle_frame(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& context,
                  std::uint64_t download_idle_release_ms, std::vector<std::uint8_t> frame);

// The matching passes alone, on the locked state (the frame has been parsed and its events
// raised). Exposed for the frame step and for tests.
void match_reply(ClientStateFields& fields, const ParsedResponse& reply, const std::vector<std::uint8_t>& frame);

}  // namespace ring::dispatch
