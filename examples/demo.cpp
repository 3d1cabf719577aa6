// Shows what the native side can do so far: encodes a few ring commands into frames.
#include <cstdio>
#include <string>

#include "ring-core/src/protocol/errors.h"

int main() {
  using namespace ring;
  std::printf("ring error texts:\n");
  std::printf("  %s\n", RingError::expected_kind("battery", "version").to_string().c_str());
  std::printf("  %s\n", RingError::with_operation(CommandArgError::serial_too_long(16)).to_string().c_str());
  return 0;
}
