// Reading standard input (or any descriptor) the way every helper does: whatever is there, waiting
// for it; interruptions and a non-blocking descriptor are not errors, and only a read of 0 bytes is
// the end of the input.
#pragma once

#include <cstddef>

namespace ring::helpers {

enum class ReadOutcome {
  data,   // `size` bytes were read (at least 1)
  end,    // the input has ended: a read returned 0 bytes
  error,  // the read failed with `error` (an errno value); the input cannot be read further
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::end;
  std::size_t size = 0;
  int error = 0;
};

// Reads at most `capacity` bytes (capacity > 0) from `fd`, waiting until some are available. A read
// interrupted by a signal is retried; on a non-blocking descriptor (EAGAIN) it waits for input and
// retries.
ReadResult readAvailable(int fd, void* buffer, std::size_t capacity);

// readAvailable on standard input.
ReadResult readStdin(void* buffer, std::size_t capacity);

}  // namespace ring::helpers
