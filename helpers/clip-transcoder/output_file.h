// Where the writing operations of clip-transcoder put their output: the check that an output does
// not name the input, and the new file beside the output that a copy writes and moves into place
// once it is complete.
#pragma once

#include <memory>
#include <string>

#include "helpers/clip-transcoder/clip_transcoder.h"

namespace ring::clip {

// True when both paths lead to one existing file: the same device and inode, however the paths
// spell it (symbolic or hard links, "..", relative to the working directory). A path that cannot
// be looked up (an output that does not exist yet) names no file.
bool namesSameFile(const std::string& a, const std::string& b);

// The file a copy writes. For an output that is a regular file, or that does not exist yet, it is
// a new file beside the output (in the directory of the file the output finally names, symbolic
// links followed), with a name of its own: commit() moves it into place over the output, and
// without a commit it is removed, so a failed copy leaves an existing output as it was and leaves
// no file of its own. The new file takes the mode of the file it replaces, or that of any newly
// created file. Any other output (a device, a FIFO, a directory, or one that cannot be looked up)
// is written in place, and opening it reports what is wrong with it.
class CopyOutput {
 public:
  static ClipResult<std::unique_ptr<CopyOutput>> open(const std::string& output);
  ~CopyOutput();
  CopyOutput(const CopyOutput&) = delete;
  CopyOutput& operator=(const CopyOutput&) = delete;

  // The path the copy writes to.
  const std::string& writePath() const { return temporary_.empty() ? output_ : temporary_; }
  // Moves the written file into place (its data on the disk first).
  ClipResult<void> commit();

 private:
  CopyOutput() = default;

  std::string output_;     // as the request names it
  std::string target_;     // the file it finally names, which the new file replaces
  std::string temporary_;  // the new file; empty when the output is written in place
  int fd_ = -1;            // the new file, open, until commit
};

}  // namespace ring::clip
