// Where the writing operations of clip-transcoder put their output: the check that an output does
// not name the input.
#pragma once

#include <string>

namespace ring::clip {

// True when both paths lead to one existing file: the same device and inode, however the paths
// spell it (symbolic or hard links, "..", relative to the working directory). A path that cannot
// be looked up (an output that does not exist yet) names no file.
bool namesSameFile(const std::string& a, const std::string& b);

}  // namespace ring::clip
