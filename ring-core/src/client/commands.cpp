/*
 * Turns the core's command path into typed reply checks and two plain writes. Every expect_*
 * operation goes through the local expect_reply template. It sends one request with
 * send_command_step, using a fixed kind text and a link generation, then takes the reply out as
 * the wanted alternative. The generation is either passed in by the caller or read from the state
 * at call time. expect_system_control also waits for the core's handshake lock. The recording stop
 * writes a command and then clears the shared recording marker with a compare-exchange; the
 * file-list request writes only after a handshake.
 */
#include "ring-core/src/client/commands.h"

#include <utility>

namespace ring {

namespace {

// Sends `request` expecting `kind` and gives the reply as T, or the kind mismatch.
template <class T>
asio::awaitable<RingResult<T>> expect_reply(std::shared_ptr<RingClientCore> core, CommandRequest request,
                                            std::string kind, std::uint64_t generation) {
  // RING_CO_TRY returns any failure of the send straight to the caller, so the kind check below
  // only ever sees a reply that arrived.
  RING_CO_TRY(outcome, co_await core->send_command_step(std::move(request), kind, generation));
  ParsedResponse reply = std::move(outcome).value();
  // get<T> gives null when the reply holds another alternative, and the mismatch error then names
  // both the expected kind text and the reply's own kind name.
  if (T* typed = reply.get<T>()) co_return std::move(*typed);
  co_return Err(RingError::expected_kind(kind, reply.kind_name()));
}

}  // namespace

namespace commands {

asio::awaitable<RingResult<void>> stop_recording_stream(std::shared_ptr<RingClientCore> core, std::uint64_t generation,
                                                        std::optional<std::uint64_t> recording_stream) {
  RingResult<void> written = co_await core->write_command(cmd::RecordingSub01Byte{0x00}, generation);
  // A zero or absent stream number means nothing to clear, and a failed write leaves the marker as
  // it was; in every case the caller gets the write's own result.
  if (written && recording_stream && *recording_stream != 0) {
    // Only the stream that was asked to stop is forgotten; a newer recording keeps its marker.
    std::uint64_t expected = *recording_stream;
    core->recording_marker()->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  co_return written;
}

asio::awaitable<RingResult<reply::JmCollection>> expect_jm_collection(std::shared_ptr<RingClientCore> core,
                                                                      CommandRequest request) {
  // The generation is read just before the send, so the request is tied to whichever link is
  // current at that moment.
  const std::uint64_t generation = core->state()->current_link();
  co_return co_await expect_reply<reply::JmCollection>(core, std::move(request), "jmCollection", generation);
}

asio::awaitable<RingResult<reply::CollectionAck>> expect_collection_ack(std::shared_ptr<RingClientCore> core,
                                                                        CommandRequest request) {
  const std::uint64_t generation = core->state()->current_link();
  co_return co_await expect_reply<reply::CollectionAck>(core, std::move(request), "collectionAck", generation);
}

asio::awaitable<RingResult<reply::CollectionSwitch>> expect_collection_switch(std::shared_ptr<RingClientCore> core,
                                                                              CommandRequest request,
                                                                              std::uint64_t generation) {
  co_return co_await expect_reply<reply::CollectionSwitch>(core, std::move(request), "collectionSwitch", generation);
}

asio::awaitable<RingResult<reply::SystemControl>> expect_system_control(std::shared_ptr<RingClientCore> core,
                                                                        CommandRequest request) {
  // The handshake's reply may itself arrive as a system-control reply: the two never overlap.
  async::AsyncMutexGuard handshake = co_await core->handshake_lock().lock();
  // The generation is read only after the lock is held, and the guard lives until the coroutine
  // returns, so it covers the read, the send and the reply.
  const std::uint64_t generation = core->state()->current_link();
  co_return co_await expect_reply<reply::SystemControl>(core, std::move(request), "systemControl", generation);
}

asio::awaitable<RingResult<bool>> expect_wifi_ack(std::shared_ptr<RingClientCore> core, CommandRequest request) {
  const std::uint64_t generation = core->state()->current_link();
  RING_CO_TRY(ack, co_await expect_reply<reply::WifiAck>(core, std::move(request), "wifiAck", generation));
  // Any status other than 1 gives Ok(false), not an error; only a failed send or a wrong kind is
  // an error.
  co_return ack.value().status == 1;
}

asio::awaitable<RingResult<reply::ShimiAck>> expect_shimi_ack(std::shared_ptr<RingClientCore> core,
                                                              CommandRequest request, std::uint64_t generation) {
  co_return co_await expect_reply<reply::ShimiAck>(core, std::move(request), "shimiAck", generation);
}

}  // namespace commands

namespace file_list {

asio::awaitable<RingResult<void>> request(std::shared_ptr<RingClientCore> core) {
  // The write uses the generation the handshake returned instead of reading the state again. A
  // failed handshake returns before anything is written.
  RING_CO_TRY(generation, co_await core->app_connect_handshake());
  co_return co_await core->write_command(cmd::ListFiles{}, generation.value());
}

}  // namespace file_list

}  // namespace ring
