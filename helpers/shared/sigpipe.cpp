/*
 * Installs SIG_IGN for SIGPIPE through sigaction, with an empty mask and no flags.
 */
#include "helpers/shared/sigpipe.h"

#include <csignal>

namespace ring::helpers {

void ignoreSigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace ring::helpers
