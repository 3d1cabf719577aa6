// Where the writing operations of clip-transcoder put their output: the check that an output does
// not name the input, and the staged file that a copy writes first and puts in place once it is
// complete.
#pragma once

#include <memory>
#include <string>

#include "helpers/clip-transcoder/clip_transcoder.h"

namespace ring::clip {

// True when both paths lead to one existing file: the same device and inode, however the paths
// spell it (symbolic or hard links, "..", relative to the working directory). A path that cannot
// be looked up (an output that does not exist yet) names no file.
bool namesSameFile(const std::string& a, const std::string& b);

// The file a copy writes. For an output that is a regular file, or that does not exist yet, the
// copy goes into a staged file of its own (".clip-transcoder-<random>"): beside the file the output
// finally names (symbolic links followed) when that directory takes a new file, otherwise in the
// system's temporary directory. commit() puts the complete result in place:
// - by a rename over the output only where a rename changes nothing but the content: the staged
//   file lies beside it, and the output does not exist yet or is a regular file with one link,
//   the owner and group the staged file has, no setuid, setgid or sticky bit and no extended
//   attributes (ACLs, capabilities, labels), the staged file having none either;
// - otherwise (and when that rename fails) by writing the staged bytes into the existing file,
//   which stays the same file: its owner, group, mode, attributes and other names.
// Without a commit the staged file is removed and the output is as it was. While the staged file
// exists, SIGTERM, SIGINT and SIGHUP (those the process does not ignore) remove it before they end
// the process; they wait while commit() runs, so a signal never cuts the last write short.
// An existing output is opened for writing at once: one the program cannot write fails before the
// copy starts. Any other output (a device, a FIFO, a directory, or one that cannot be looked up) is
// written in place by the copy itself, and opening it reports what is wrong with it.
// The signals remove the staged file of one CopyOutput at a time (the first one open).
class CopyOutput {
 public:
  static ClipResult<std::unique_ptr<CopyOutput>> open(const std::string& output);
  ~CopyOutput();
  CopyOutput(const CopyOutput&) = delete;
  CopyOutput& operator=(const CopyOutput&) = delete;

  // The path the copy writes to.
  const std::string& writePath() const { return staged_.empty() ? output_ : staged_; }
  // Puts the written file in place (its data on the disk first).
  ClipResult<void> commit();

 private:
  CopyOutput() = default;

  bool renameChangesOnlyContent() const;
  ClipResult<void> writeInPlace();
  void dropStaged();

  std::string output_;        // as the request names it
  std::string target_;        // the file it finally names, which takes the new content
  std::string staged_;        // the staged file; empty when the output is written in place
  bool stagedBeside_ = false;  // in the target's own directory, so a rename can put it in place
  int stagedFd_ = -1;         // the staged file, open for reading and writing
  int targetFd_ = -1;         // the existing output, open for writing
  bool recorded_ = false;     // the signal handler removes the staged file
};

}  // namespace ring::clip
