// The startOta row of RingClient and the update the module runs for it.
#include <utility>

#include <asio/this_coro.hpp>

#include "ring-ble/src/ota_controller.h"
#include "ringlink/src/native_api/client/method_table.h"
#include "ringlink/src/native_api/client/ota_methods.h"

namespace ring {

namespace client_ota_rows {

// The option object NativeRingClientOtaOptions.
struct OtaOptions {
  using type = NativeRingClientOtaOptions;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return read_ring_client_ota_options(env, v); }
};

// Runs on the strand of the startOta body (every body task has a strand of its own): the DFU
// central's tasks and the run's waits share it, and the body's cancellation reaches it there.
asio::awaitable<Result<std::string, std::string>> ble_ota_update(ClientOtaUpdate update) {
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  ble::OtaUpdateInput input;
  input.selector = std::move(update.selector);
  input.package = update.package;
  input.sink = std::move(update.sink);
  input.config = std::move(update.config);
  input.native_nordic = true;
  auto result = co_await ble::RingOtaController::update(std::move(input), strand);
  co_return result;
}

}  // namespace client_ota_rows

OtaRunner ble_ota_runner() { return &client_ota_rows::ble_ota_update; }

void append_ota_methods(std::vector<napi::PropertyDescriptor>& members) {
  using namespace client_rows;  // NOLINT: the row reads as a table
  members.push_back(client_method<result::Undefined, &start_ota_body, arg::String, arg::Bytes, arg::Optional<arg::String>,
                                  client_ota_rows::OtaOptions>("startOta"));
}

}  // namespace ring
