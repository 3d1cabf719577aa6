// The file-list session: collecting the items of one open file-list request.
//
// The frame handler calls `file_list::handle_frame` under the client-state lock for every
// `fileList` reply; `listFilesFull` opens the session, waits on its waiter (restarting its "no
// new entry" timer on the notifier) and holds `file_list::remove_session` as its clean-up.
#pragma once

#include <cstdint>
#include <optional>

#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/session_data.h"
#include "ring-core/src/protocol/response.h"

namespace ring::file_list {

struct OpenedSession {
  std::uint64_t id = 0;
  async::WatchReceiver<std::uint64_t> new_entries;  // changes whenever an item is stored
};

// Opens the file-list session (replacing an open one, whose waiter closes) with a new id from the
// client's session counter and the sequence byte of the request frame.
OpenedSession open_session(ClientStateFields& state, std::optional<std::uint8_t> expect_seq,
                           async::OneShotSender<FileListOutcome> waiter);

// One `fileList` reply; `seq` is byte 1 of the frame.
void handle_frame(ClientStateFields& state, std::optional<std::uint8_t> seq, const reply::FileList& reply);

// Clean-up guard: removes the session when it still carries the id (its waiter and notifier are
// dropped).
void remove_session(ClientStateFields& state, std::uint64_t session_id);

// Removes the open session and sends its waiter the error (link loss).
void fail_session(ClientStateFields& state, RingError error);

}  // namespace ring::file_list
