/*
 * Collects file-list reply items into the one session kept in the client state, and ends that
 * session by sending an outcome through its one-shot waiter. `open_session` replaces any earlier
 * session and returns a watch receiver that is bumped for each stored item. `handle_frame` runs
 * for each reply. It drops frames whose sequence byte does not match, stores items, and finishes
 * on a full count, an empty reply or an invalid one. `remove_session` drops the session without an
 * outcome, and `fail_session` ends it with an error.
 */
#include "ring-core/src/client/file_list.h"

#include <string>
#include <utility>
#include <vector>

namespace ring::file_list {

namespace {

std::string optional_byte(std::optional<std::uint8_t> b) {
  return b ? "Some(" + std::to_string(*b) + ")" : std::string("None");
}

// Takes the open session out of the state and sends its waiter the outcome.
void finish(ClientStateFields& state, FileListOutcome outcome) {
  // Moving out of an optional leaves it engaged, so the reset is needed. The state holds no
  // session by the time the waiter is sent.
  std::optional<FileListSession> session = std::move(state.file_list);
  state.file_list.reset();
  if (session && session->waiter) session->waiter->send(std::move(outcome));
}

}  // namespace

OpenedSession open_session(ClientStateFields& state, std::optional<std::uint8_t> expect_seq,
                           async::OneShotSender<FileListOutcome> waiter) {
  // The counter starts at 0. The session keeps the sender, and the caller gets the receiver.
  auto [notifier, new_entries] = async::watch<std::uint64_t>(0);
  FileListSession session;
  // Each open takes a larger id from the shared counter, so a clean-up holding an older id leaves
  // a newer session in place.
  session.id = ++state.session_counter;
  session.expect_seq = expect_seq;
  session.waiter = std::move(waiter);
  session.notifier = std::move(notifier);
  state.file_list.reset();  // a previous session's waiter closes without a value
  state.file_list = std::move(session);
  return OpenedSession{state.file_list->id, std::move(new_entries)};
}

void handle_frame(ClientStateFields& state, std::optional<std::uint8_t> seq, const reply::FileList& reply) {
  // While a session is open, a frame is dropped when the session has no `expect_seq` or when the
  // bytes differ: expecting 5 and getting 4 is logged and dropped. With no session open, every
  // frame goes on.
  if (state.file_list && (!state.file_list->expect_seq || state.file_list->expect_seq != seq)) {
    LogEntry entry;
    entry.level = LogLevel::Error;
    entry.kind = LogEventKind::Error;
    entry.message = "late file list frame dropped: seq=" + optional_byte(seq) +
                    " does not match active expect_seq=" + optional_byte(state.file_list->expect_seq) +
                    " (GAP.md 应答帧 byte1 回显)";
    entry.args.push_back(entry.message);
    state.push_log(std::move(entry));
    return;
  }
  if (const FileListItem* item = reply.item()) {
    // The event is emitted even when no session is open.
    state.emit(events::FileListItem{*item});
    if (!state.file_list) return;
    FileListSession& session = *state.file_list;
    session.largest_total = std::max(session.largest_total, item->total);
    // Keyed by index and name, so a repeated item replaces the stored one and is not counted
    // twice.
    session.items.insert_or_assign(std::make_pair(item->index, item->name), *item);
    if (session.notifier) session.notifier->modify([](std::uint64_t& n) { ++n; });
    // With a total of 3, the third distinct item finishes the session. A total of 0 never finishes
    // it by count.
    if (session.largest_total != 0 && session.items.size() >= session.largest_total) {
      std::vector<FileListItem> sorted;
      sorted.reserve(session.items.size());
      // Items are moved out in the container's iteration order.
      for (auto& [key, value] : session.items) sorted.push_back(std::move(value));
      finish(state, std::move(sorted));
    }
    return;
  }
  if (reply.is_empty()) {
    // An empty reply ends the session with an empty list.
    if (state.file_list) finish(state, std::vector<FileListItem>{});
    return;
  }
  if (const reply::FileList::Invalid* invalid = reply.invalid()) {
    std::string text = "invalid file list frame (" + std::to_string(invalid->raw.size()) + " bytes)";
    // The error event is emitted even when no session is open. An open session fails with
    // ProtocolMismatch and the same text.
    state.emit(events::Error{text});
    if (state.file_list) finish(state, Err(RingError(RingErrorKind::ProtocolMismatch, std::move(text))));
  }
}

void remove_session(ClientStateFields& state, std::uint64_t session_id) {
  // The id check keeps a stale clean-up from removing a session that replaced its own.
  if (state.file_list && state.file_list->id == session_id) state.file_list.reset();
}

void fail_session(ClientStateFields& state, RingError error) {
  if (state.file_list) finish(state, Err(std::move(error)));
}

}  // namespace ring::file_list
