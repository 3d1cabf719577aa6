// Command helpers on top of the command road of RingClientCore: the recording stop, the file-list
// request and the reply-check operations that the method bodies use.
//
// Each reply-check operation runs `send_command_step` with a fixed expected kind and checks the
// kind of the reply; a reply of another kind gives ProtocolMismatch "expected {} response, got {}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "ring-core/src/client/client_core.h"

namespace ring {

namespace commands {

// Writes the recording stop command (RecordingSub01Byte 0x00). When it was written and a non-zero
// recording stream number is given, the core's recording marker is cleared, but only if it still
// names that stream.
asio::awaitable<RingResult<void>> stop_recording_stream(std::shared_ptr<RingClientCore> core, std::uint64_t generation,
                                                        std::optional<std::uint64_t> recording_stream);

// The reply-check operations. The link generation is read with ClientState::current_link unless
// the operation takes one. Each gives the reply it checked (the method layer reads its value).
asio::awaitable<RingResult<reply::JmCollection>> expect_jm_collection(std::shared_ptr<RingClientCore> core,
                                                                      CommandRequest request);
asio::awaitable<RingResult<reply::CollectionAck>> expect_collection_ack(std::shared_ptr<RingClientCore> core,
                                                                        CommandRequest request);
asio::awaitable<RingResult<reply::CollectionSwitch>> expect_collection_switch(std::shared_ptr<RingClientCore> core,
                                                                              CommandRequest request,
                                                                              std::uint64_t generation);
// Holds the core's handshake lock for the whole command (its reply looks like a handshake reply).
asio::awaitable<RingResult<reply::SystemControl>> expect_system_control(std::shared_ptr<RingClientCore> core,
                                                                        CommandRequest request);
// True when the reply's status is 1.
asio::awaitable<RingResult<bool>> expect_wifi_ack(std::shared_ptr<RingClientCore> core, CommandRequest request);
asio::awaitable<RingResult<reply::ShimiAck>> expect_shimi_ack(std::shared_ptr<RingClientCore> core,
                                                              CommandRequest request, std::uint64_t generation);

}  // namespace commands

namespace file_list {

// Runs the APP_CONNECT handshake, then writes the file-list request with the generation it gave.
// The list itself is collected by the file-list session.
asio::awaitable<RingResult<void>> request(std::shared_ptr<RingClientCore> core);

}  // namespace file_list

}  // namespace ring
