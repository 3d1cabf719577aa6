// Link tokens: the one process-wide counter from which every connect of a link takes its token.
//
// Every client core, the reconnecting wrapper (for its inner links) and the JavaScript transport
// classes draw from the same counter, so a disconnect report can always be matched to the link
// it is about. The first token handed out is 1; tokens only grow.
#pragma once

#include <atomic>
#include <cstdint>

namespace ring {

inline std::atomic<std::uint64_t> NEXT_LINK_ID{1};

// Takes the next link token (an atomic fetch-and-add of 1).
inline std::uint64_t next_link_id() { return NEXT_LINK_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ring
