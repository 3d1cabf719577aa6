/*
 * Reads one block from a descriptor with read(2), looping until it returns data, end of input, or
 * an error other than an interruption or an empty non-blocking descriptor.
 */
#include "helpers/shared/read_input.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace ring::helpers {

ReadResult readAvailable(int fd, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0) return {ReadOutcome::data, static_cast<std::size_t>(n), 0};
    if (n == 0) return {ReadOutcome::end, 0, 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Waits with no timeout; an interrupted poll just loops back to the read.
      pollfd pfd{fd, POLLIN, 0};
      // Readable, hung up or failed: the next read tells which.
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return {ReadOutcome::error, 0, errno};
      continue;
    }
    return {ReadOutcome::error, 0, error};
  }
}

ReadResult readStdin(void* buffer, std::size_t capacity) { return readAvailable(STDIN_FILENO, buffer, capacity); }

}  // namespace ring::helpers
