// CommandRequest's variant work, compiled once: construction from each command, copy, move and
// destruction (see util/wide_variant.h), and the two questions every encoding asks.
#include "ring-core/src/protocol/commands.h"

#include <type_traits>

#include "ring-core/src/util/wide_variant.h"

namespace ring {

CommandRequest::CommandRequest() = default;
// kTake holds one function per alternative, chosen by `index`, that moves the command out of
// `*command`. The public template passes kCommandIndex of the pointed-to type, so index and
// pointer always match.
CommandRequest::CommandRequest(std::size_t index, void* command)
    : command_(wide_variant::kTake<CommandVariant>[index](command)) {}
CommandRequest::CommandRequest(const CommandRequest& other) : command_(wide_variant::copy_of(other.command_)) {}
CommandRequest::CommandRequest(CommandRequest&& other) noexcept : command_(wide_variant::take_from(other.command_)) {}

CommandRequest& CommandRequest::operator=(const CommandRequest& other) {
  // Copies into a temporary and then move-assigns it. A self-assignment skips the copy.
  if (this != &other) *this = CommandRequest(other);
  return *this;
}

CommandRequest& CommandRequest::operator=(CommandRequest&& other) noexcept {
  wide_variant::move_assign(command_, other.command_);
  return *this;
}

CommandRequest::~CommandRequest() = default;

std::string_view command_name(const CommandRequest& request) {
  // Every command type must declare kName for this visit to compile.
  return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::kName; }, request.variant());
}

// SyncTimeZone is not listed: it takes its zone byte from the command.
bool carries_local_offset(const CommandRequest& request) {
  return request.holds<cmd::SyncTime>() || request.holds<cmd::AppConnect>() || request.holds<cmd::AppBind>() ||
         request.holds<cmd::AppRefresh>() || request.holds<cmd::AppBindDevice>() ||
         request.holds<cmd::AppConnectDevice>() || request.holds<cmd::AppRefreshDevice>();
}

}  // namespace ring
