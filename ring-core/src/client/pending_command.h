// PendingCommand: one written command that waits for its reply, kept in the client state's
// `pending` list (oldest first) until the frame handler completes it, the link is lost, a new
// connect attempt discards it, or its own clean-up removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

// What reaches the waiting caller: the reply, or the error that ended the wait.
using CommandOutcome = RingResult<ParsedResponse>;

struct PendingCommand {
  std::string expected_kind;  // a ParsedResponse kind name, or "appConnect"
  std::uint64_t id = 0;
  async::OneShotSender<CommandOutcome> waiter;
  std::optional<std::uint8_t> expected_subtype;
  std::optional<std::uint8_t> seq;  // byte 1 of the written frame
  std::optional<std::uint8_t> cmd;  // byte 2
  std::optional<std::uint8_t> sub;  // byte 3
  bool requires_echo = false;
};

}  // namespace ring
