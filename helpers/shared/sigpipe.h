// Every helper program calls ignoreSigpipe() first thing in main.
#pragma once

namespace ring::helpers {

// Ignores SIGPIPE for the whole process. The host may close its end of a helper's standard output
// (or error) at any time; a write after that then fails with EPIPE instead of killing the program,
// and the program still reaches its own end ("stopped", exit status 0). Writes of event lines stay
// unchecked: a lost line is not an error of the helper.
void ignoreSigpipe() noexcept;

}  // namespace ring::helpers
