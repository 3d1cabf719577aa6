// File-list frames through the parser and the file-list session: items with any totals, indexes
// and names (valid or not as UTF-8), end frames, invalid frames, sequence bytes that do not match,
// sessions opened, replaced and lost. A finished list must come out sorted, hold each (index,
// name) once and reach the largest total seen.
//
// Input: operations (see the switch below).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ring-core/fuzz/fuzz_input.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/protocol/parser.h"

namespace {

using ring::Bytes;
using ring::fuzz::FuzzInput;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Harness {
  std::shared_ptr<ring::ClientState> state = ring::ClientState::create();
  std::optional<ring::async::OneShotReceiver<ring::FileListOutcome>> outcome;
  std::uint32_t largest_total = 0;  // of the items sent to the open session

  void open(std::optional<std::uint8_t> seq) {
    auto [tx, rx] = ring::async::oneshot<ring::FileListOutcome>();
    outcome = std::move(rx);
    largest_total = 0;
    ring::ClientStateGuard g = state->lock();
    ring::file_list::open_session(*g, seq, std::move(tx));
  }

  void frame(const Bytes& f) {
    const ring::ParsedResponse parsed = ring::parser::parse_response(f);
    const auto* list = parsed.get<ring::reply::FileList>();
    if (!list) return;
    if (const ring::FileListItem* item = list->item()) {
      check(item->total != 0);
      check(item->raw.size() + 16 == f.size());
    } else if (const auto* invalid = list->invalid()) {
      check(invalid->raw.size() == f.size() || invalid->raw.size() + 16 == f.size());
    }
    {
      ring::ClientStateGuard g = state->lock();
      const bool matches = g->file_list && g->file_list->expect_seq && *g->file_list->expect_seq == f[1];
      if (matches && list->item()) largest_total = std::max(largest_total, list->item()->total);
      ring::file_list::handle_frame(*g, f[1], *list);
    }
    take();
  }

  void take() {
    if (!outcome || !outcome->ready()) return;
    std::optional<ring::FileListOutcome> got = outcome->try_take();
    outcome.reset();
    if (!got || !got->ok()) return;
    const std::vector<ring::FileListItem>& items = **got;
    if (items.empty()) return;  // an end frame
    check(items.size() >= largest_total);
    for (std::size_t i = 1; i < items.size(); ++i) {
      const auto a = std::make_pair(items[i - 1].index, items[i - 1].name);
      const auto b = std::make_pair(items[i].index, items[i].name);
      check(a < b);
    }
  }
};

Bytes item_frame(std::uint8_t seq, std::uint32_t total, std::uint32_t index, std::uint32_t size, const Bytes& name) {
  Bytes f = {0x00, seq, 0x36, 0x10};
  ring::fuzz::put_u32(f, total);
  ring::fuzz::put_u32(f, index);
  ring::fuzz::put_u32(f, size);
  f.insert(f.end(), name.begin(), name.end());
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Harness h;
  for (int ops = 0; !in.empty() && ops < 512; ++ops) {
    const std::uint8_t op = in.byte();
    const std::uint8_t seq = op >> 4;  // a few sequence bytes, so that they often match
    switch (op % 6) {
      case 0:
      case 1: {  // an item with small numbers
        const std::uint32_t total = in.byte() % 8;
        const std::uint32_t index = in.byte() % 8;
        h.frame(item_frame(seq, total, index, in.u16(), in.bytes(in.byte() % 24)));
        break;
      }
      case 2:  // an item with any numbers
        h.frame(item_frame(seq, in.u32(), in.u32(), in.u32(), in.short_bytes()));
        break;
      case 3: {  // any file-list frame
        Bytes f = {0x00, seq, 0x36, 0x10};
        const Bytes body = in.short_bytes();
        f.insert(f.end(), body.begin(), body.end());
        h.frame(f);
        break;
      }
      case 4: {  // a session opens (with or without an expected sequence byte)
        const std::uint8_t expect = in.byte();
        h.open(expect & 0x80 ? std::nullopt : std::optional<std::uint8_t>(expect & 0x0F));
        break;
      }
      case 5: {  // the session is removed by its guard or the link is lost
        ring::ClientStateGuard g = h.state->lock();
        if (in.flag()) {
          if (g->file_list) ring::file_list::remove_session(*g, g->file_list->id);
        } else {
          ring::file_list::fail_session(*g, ring::RingError(ring::RingErrorKind::Cancelled, "connection lost"));
        }
        break;
      }
    }
  }
  return 0;
}
