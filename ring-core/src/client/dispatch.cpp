/*
 * Implements the receiving path. handle_frame parses one notification outside the lock, then,
 * under a single state lock, logs it and raises Response. It then raises the kind's events through
 * raise_kind_events, which also steps the audio, file-list and download state. Finally it runs
 * match_reply, which completes at most one pending command. Header bytes are read by position:
 * byte 1 is the sequence number and bytes 2 and 3 are the command and sub-command, each absent
 * when the frame is too short. The download idle watch is re-armed only after the lock is
 * released, because arm_idle_watch takes the lock itself.
 */
#include "ring-core/src/client/dispatch.h"

#include <string>
#include <utility>

#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/protocol/history.h"
#include "ring-core/src/protocol/parser.h"

namespace ring::dispatch {

namespace {

// The battery report the ring sends by itself carries this sequence number.
constexpr std::uint8_t kUnsolicitedBatterySeq = 42;
// The smallest raw history frame that holds a whole record.
constexpr std::size_t kHistoryRecordFrameBytes = 29;

// An optional byte as the log texts show it: None or Some(7).
std::string optional_byte(std::optional<std::uint8_t> b) {
  if (!b) return "None";
  return "Some(" + std::to_string(*b) + ")";
}

void log_error(ClientStateFields& fields, std::string message) {
  LogEntry entry;
  entry.level = LogLevel::Error;
  entry.kind = LogEventKind::Error;
  // The text goes both into args and into message; args gets a copy because message is moved on
  // the next line.
  entry.args.push_back(message);
  entry.message = std::move(message);
  fields.push_log(std::move(entry));
}

void complete(ClientStateFields& fields, std::deque<PendingCommand>::iterator it, const ParsedResponse& reply) {
  // The command is moved out before erase, because erase invalidates `it`; the outcome is sent
  // only after the queue no longer lists the command.
  PendingCommand command = std::move(*it);
  fields.pending.erase(it);
  // A caller that has gone away drops the copy.
  (void)command.waiter.send(CommandOutcome(reply));
}

// The kind's own events and the steps of the file-list, download and live-audio parts. Gives
// whether the download idle watch must be re-armed once the lock is released.
bool raise_kind_events(ClientStateFields& fields, const ParsedResponse& reply, const std::vector<std::uint8_t>& frame,
                       std::optional<std::uint8_t> seq, RuntimeContextSource& context) {
  // Only the first matching alternative acts. A battery report with a percent raises Battery;
  // otherwise a type byte of 1 with a charging state raises ChargingState; any other battery
  // report raises nothing.
  if (const auto* r = reply.get<reply::Battery>()) {
    if (r->percent) {
      fields.emit(events::Battery{*r->percent});
    } else if (r->type_byte == 1 && r->charging_state) {
      fields.emit(events::ChargingState{*r->charging_state});
    }
  } else if (const auto* r = reply.get<reply::Version>()) {
    if (r->sub == 0) fields.emit(events::Version{r->text});
  } else if (const auto* r = reply.get<reply::Key>()) {
    fields.emit(events::Key{r->key_code, r->raw});
  } else if (const auto* r = reply.get<reply::HeartRate>()) {
    fields.emit(events::HeartRate{r->bpm});
  } else if (const auto* r = reply.get<reply::Spo2>()) {
    fields.emit(events::Spo2{r->percent});
  } else if (const auto* r = reply.get<reply::Temperature>()) {
    fields.emit(events::Temperature{r->celsius});
  } else if (const auto* r = reply.get<reply::BloodPressure>()) {
    fields.emit(events::BloodPressure{r->systolic, r->diastolic});
  } else if (const auto* r = reply.get<reply::Step>()) {
    fields.emit(events::Step{r->steps});
  } else if (reply.is<reply::HistoryRaw>()) {
    // history::decode reads the whole raw frame, not the parsed reply; shorter history frames
    // raise no record event.
    if (frame.size() >= kHistoryRecordFrameBytes) fields.emit(events::HistoryRecord{history::decode(frame)});
  } else if (const auto* r = reply.get<reply::Audio>()) {
    audio_stream::handle_frame(fields, *r, context.now());
  } else if (const auto* r = reply.get<reply::FileList>()) {
    file_list::handle_frame(fields, seq, *r);
  } else if (const auto* r = reply.get<reply::File>()) {
    // Only this branch can ask for a re-arm: handle_file_reply returns whether a lower-layer mode
    // or transfer is still active.
    return download::handle_file_reply(fields, *r, context.now());
  }
  return false;
}

}  // namespace

// A command flagged by this check cannot be completed by kind alone. Any other command, or a
// listed command with another sub byte, gives false.
bool requires_echo_match(std::uint8_t cmd, std::uint8_t sub) {
  switch (cmd) {
    case 0x11:
    case 0x12: return sub == 0x00 || sub == 0x01;
    case 0xA0: return sub == 0x01;
    case 0xF2: return sub == 0x46;
    case 0x37: return sub == 0x01 || sub == 0x04;
    case 0x36: return sub == 0x10 || sub == 0x14 || sub == 0x17;
    case 0x85: return sub == 0x02 || sub == 0x03;
    default: return false;
  }
}

bool reply_matches(const PendingCommand& command, const ParsedResponse& reply, std::optional<std::uint8_t> cmd,
                   std::optional<std::uint8_t> sub) {
  // appConnect is matched on header bytes, not on the kind name. The frame must read 0xA0/0x01,
  // and the reply must be an AppAck or a SystemControl carrying that same pair. Every other
  // command needs its exact kind name.
  if (command.expected_kind == "appConnect") {
    if (!cmd || !sub || *cmd != 0xA0 || *sub != 0x01) return false;
    const auto* control = reply.get<reply::SystemControl>();
    const bool fits = reply.is<reply::AppAck>() || (control && control->cmd == 0xA0 && control->sub == 0x01);
    if (!fits) return false;
  } else if (reply.kind_name() != command.expected_kind) {
    return false;
  }
  if (command.cmd) {
    if (!cmd || *cmd != *command.cmd) return false;
    // For commands 0x35 and 0xB1 the sub byte is never compared, even when the command records
    // one. Elsewhere a recorded sub must equal the frame's.
    if (command.sub && *cmd != 0x35 && *cmd != 0xB1) {
      if (!sub || *sub != *command.sub) return false;
    }
  }
  // With an expected subtype, only Battery (type byte), Version (sub) and File (sub) replies can
  // match. Any other kind fails here even after passing the checks above.
  if (command.expected_subtype) {
    const std::uint8_t want = *command.expected_subtype;
    if (const auto* r = reply.get<reply::Battery>()) return r->type_byte == want;
    if (const auto* r = reply.get<reply::Version>()) return r->sub == want;
    if (const auto* r = reply.get<reply::File>()) return r->sub == want;
    return false;
  }
  return true;
}

bool never_completes(const ParsedResponse& reply, std::optional<std::uint8_t> seq) {
  if (reply.is<reply::Key>() || reply.is<reply::Audio>() || reply.is<reply::HistoryRaw>()) return true;
  // Only a battery report with seq 42 is excluded. A battery reply with another seq, or from a
  // frame too short to carry one, can still complete a command.
  if (reply.is<reply::Battery>()) return seq == kUnsolicitedBatterySeq;
  if (const auto* file = reply.get<reply::File>()) {
    // Besides the download's data, status and end sub-commands (0x11, 0x1A, 0x1D), sub 0x18 is
    // excluded; every other file sub-command can complete a command.
    return file->sub == 0x11 || file->sub == 0x18 || file->sub == 0x1A || file->sub == 0x1D;
  }
  return false;
}

void match_reply(ClientStateFields& fields, const ParsedResponse& reply, const std::vector<std::uint8_t>& frame) {
  std::optional<std::uint8_t> seq, cmd, sub;
  // A frame shorter than 2 bytes has no sequence number. It skips both the never_completes filter
  // and the first pass, and can only be matched by expectation in the second pass.
  if (frame.size() >= 2) {
    seq = frame[1];
    if (frame.size() >= 3) cmd = frame[2];
    if (frame.size() >= 4) sub = frame[3];
    if (never_completes(reply, seq)) return;
    // First pass: the sequence number and the expectation both fit.
    for (auto it = fields.pending.begin(); it != fields.pending.end(); ++it) {
      // Commands without a seq never win the first pass. The deque is walked front to back, so
      // when several commands fit, the oldest one wins.
      if (it->seq && *it->seq == *seq && reply_matches(*it, reply, cmd, sub)) {
        complete(fields, it, reply);
        return;
      }
    }
  }
  // Second pass: the expectation alone.
  auto it = fields.pending.begin();
  for (; it != fields.pending.end(); ++it) {
    if (reply_matches(*it, reply, cmd, sub)) break;
  }
  if (it == fields.pending.end()) return;
  // The first fitting command ends the search. If it requires an echo, the reply is dropped and
  // commands behind it are not tried, so an echo-checked command at the front keeps the reply from
  // every later one.
  if (it->requires_echo) {
    log_error(fields, "late response dropped: seq=" + optional_byte(seq) + " kind=" + std::string(reply.kind_name()) +
                          " rx=" + optional_byte(cmd) + "/" + optional_byte(sub) +
                          " does not match pending expect_seq=" + optional_byte(it->seq) +
                          " (GAP.md 应答帧 byte1 回显)");
    return;
  }
  log_error(fields, "unverified echo, matched by kind: seq=" + optional_byte(seq) +
                        " kind=" + std::string(reply.kind_name()));
  // The command is completed anyway, but the match is logged at error level so that unechoed
  // matches stay visible.
  complete(fields, it, reply);
}

void handle_frame(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& context,
                  std::uint64_t download_idle_release_ms, std::vector<std::uint8_t> frame) {
  // Parsing runs before the lock is taken, so the locked section covers only logging, events and
  // matching.
  const ParsedResponse reply = parser::parse_response(frame);
  const std::optional<std::uint8_t> seq = frame.size() >= 2 ? std::optional<std::uint8_t>(frame[1]) : std::nullopt;
  bool rearm_idle_watch = false;
  {
    ClientStateGuard g = state->lock();
    g->log_frame(FrameDirection::Rx, frame);
    // Response is raised for every frame, before the kind events and before any pending command is
    // completed.
    g->emit(events::Response{reply});
    rearm_idle_watch = raise_kind_events(*g, reply, frame, seq, *context);
    match_reply(*g, reply, frame);
    g.release();  // the events of this frame are delivered here
  }
  // A release time of 0 disables the re-arm. arm_idle_watch locks the state again, which is why
  // this runs after the release.
  if (rearm_idle_watch && download_idle_release_ms != 0) {
    download::arm_idle_watch(state, context, download_idle_release_ms);
  }
}

}  // namespace ring::dispatch
