// The shared wait on a cancellation flag (a watched boolean): the cancellation branch of a
// connect or a firmware update races its work against it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/watch.h"

namespace ring {

// Completes at once when the flag is already true; otherwise at the flag's next change, whatever
// the new value, or when its sending side is dropped. Readiness only: the caller reads the flag.
inline asio::awaitable<void> wait_cancel_signal(async::WatchReceiver<bool> flag) {
  if (!flag.valid() || flag.borrow()) co_return;
  co_await flag.async_changed(asio::use_awaitable);
}

}  // namespace ring
