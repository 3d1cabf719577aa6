// Where clip-transcoder's writing operations put their output: an output that names the input is
// found whatever the spelling, and a copy's new file replaces the output only when committed.
#include "helpers/clip-transcoder/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ring::clip {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "clip-output-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Every entry of the directory: its name, and for a symbolic link its target, for a regular file
  // its mode and bytes.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_symlink()) {
        entries.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
      } else if (!entry.is_regular_file()) {
        entries.push_back(name);
      } else {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        entries.push_back(name + " " + std::to_string(st.st_mode & 0777) + " " + readFile(entry.path()));
      }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // The directory emptied for the next row.
  void clear() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }

  fs::path dir_;
};

TEST_F(OutputFileTest, NamesSameFileComparesTheFilesNotThePaths) {
  writeFile(dir_ / "in.mp4", "input");
  writeFile(dir_ / "twin.mp4", "input");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("in.mp4", dir_ / "soft.mp4");
  fs::create_symlink("soft.mp4", dir_ / "softer.mp4");
  fs::create_symlink("missing.mp4", dir_ / "dangling.mp4");
  fs::create_hard_link(dir_ / "in.mp4", dir_ / "hard.mp4");
  const std::string relative = fs::relative(dir_ / "in.mp4").string();
  const struct {
    const char* name;
    std::string output;
    bool same;
  } cases[] = {
      {"the same path", at("in.mp4"), true},
      {"a symbolic link", at("soft.mp4"), true},
      {"a symbolic link to a symbolic link", at("softer.mp4"), true},
      {"a hard link", at("hard.mp4"), true},
      {"a path through ..", at("sub/../in.mp4"), true},
      {"a relative path", relative, true},
      {"another file with the same bytes", at("twin.mp4"), false},
      {"a file that does not exist", at("missing.mp4"), false},
      {"a symbolic link to nothing", at("dangling.mp4"), false},
      {"the directory", dir_.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesSameFile(at("in.mp4"), c.output), c.same);
    EXPECT_EQ(namesSameFile(c.output, at("in.mp4")), c.same);
  }
}

// What is at the output (out.mp4) before the copy, laid out in the test's directory.
struct OutputState {
  const char* name;
  void (*make)(const fs::path& dir);
  const char* replaced;  // the entry that holds the new bytes after a commit
  bool keepsMode;        // it replaces a file of mode 0640
};

const OutputState kStates[] = {
    {"an existing file", [](const fs::path& dir) { writeFile(dir / "out.mp4", "old", 0640); }, "out.mp4", true},
    {"no file", [](const fs::path&) {}, "out.mp4", false},
    {"a symbolic link to an existing file",
     [](const fs::path& dir) {
       writeFile(dir / "kept.mp4", "old", 0640);
       fs::create_symlink("kept.mp4", dir / "out.mp4");
     },
     "kept.mp4", true},
    {"a symbolic link to a file that does not exist yet",
     [](const fs::path& dir) { fs::create_symlink("later.mp4", dir / "out.mp4"); }, "later.mp4", false},
};

using CopyOutputTest = OutputFileTest;

TEST_F(CopyOutputTest, WithoutACommitEverythingStaysAsItWas) {
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.name);
    clear();
    state.make(dir_);
    const auto before = snapshot();
    {
      auto output = CopyOutput::open(at("out.mp4"));
      ASSERT_TRUE(output) << output.error().description;
      EXPECT_NE((*output)->writePath(), at("out.mp4"));
      EXPECT_EQ(fs::path((*output)->writePath()).parent_path(), dir_);
      std::ofstream((*output)->writePath(), std::ios::binary) << "half a copy";
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CopyOutputTest, ACommitPutsTheNewFileInPlace) {
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.name);
    clear();
    state.make(dir_);
    const auto before = snapshot();
    auto output = CopyOutput::open(at("out.mp4"));
    ASSERT_TRUE(output) << output.error().description;
    std::ofstream((*output)->writePath(), std::ios::binary) << "the copy";
    ASSERT_TRUE((*output)->commit());
    output->reset();
    EXPECT_EQ(readFile(at("out.mp4")), "the copy");
    // The names are the ones there were (plus the output or the file its link leads to), a link
    // is still a link, and a replaced file keeps its mode.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& entry : before) expected.push_back(entry.substr(0, entry.find(' ')));
    if (std::find(expected.begin(), expected.end(), state.replaced) == expected.end()) expected.push_back(state.replaced);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    if (fs::is_symlink(at("out.mp4"))) {
      EXPECT_TRUE(fs::is_regular_file(at(state.replaced)));
    }
    if (state.keepsMode) {
      struct stat st {};
      ASSERT_EQ(::stat(at(state.replaced).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

// What a rename would lose: the output stays the same file (inode, mode bits, extended attributes,
// other names) and only its content changes.
TEST_F(CopyOutputTest, ACommitKeepsTheFileItReplaces) {
  constexpr char kAttribute[] = "user.clip-transcoder-test";
  // Whether this file system takes user attributes at all.
  writeFile(dir_ / "probe", "");
  const bool attributes = ::setxattr(at("probe").c_str(), kAttribute, "kept", 4, 0) == 0;
  // The mode bits a plain write into a file of that mode leaves (the system clears setuid and
  // setgid when a process without the privilege writes).
  const auto modeAfterAWrite = [&](mode_t mode) {
    writeFile(dir_ / "twin", "old", mode);
    const int fd = ::open(at("twin").c_str(), O_WRONLY);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    struct stat st {};
    ::stat(at("twin").c_str(), &st);
    return st.st_mode & 07777;
  };
  const struct {
    const char* name;
    mode_t mode;
    bool attribute;
    bool secondLink;
  } cases[] = {
      {"setuid and setgid bits", 06755, false, false},
      {"an extended attribute", 0644, true, false},
      {"a second hard link", 0640, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.attribute && !attributes) {
      std::cout << "user attributes are not supported here: " << c.name << " not checked\n";
      continue;
    }
    const mode_t expectedMode = modeAfterAWrite(c.mode);
    clear();
    writeFile(dir_ / "out.mp4", "the old output, longer than the copy", c.mode);
    if (c.attribute) {
      ASSERT_EQ(::setxattr(at("out.mp4").c_str(), kAttribute, "kept", 4, 0), 0);
    }
    if (c.secondLink) fs::create_hard_link(dir_ / "out.mp4", dir_ / "other.mp4");
    struct stat before {};
    ASSERT_EQ(::stat(at("out.mp4").c_str(), &before), 0);
    auto output = CopyOutput::open(at("out.mp4"));
    ASSERT_TRUE(output) << output.error().description;
    std::ofstream((*output)->writePath(), std::ios::binary) << "the copy";
    ASSERT_TRUE((*output)->commit());
    output->reset();
    struct stat after {};
    ASSERT_EQ(::stat(at("out.mp4").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, expectedMode);
    EXPECT_EQ(readFile(at("out.mp4")), "the copy");
    if (c.secondLink) {
      EXPECT_EQ(readFile(at("other.mp4")), "the copy");
    }
    if (c.attribute) {
      char value[16] = {};
      EXPECT_EQ(::getxattr(at("out.mp4").c_str(), kAttribute, value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
    // Nothing of the copy's own is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        c.secondLink ? std::vector<std::string>{"other.mp4", "out.mp4"} : std::vector<std::string>{"out.mp4"};
    EXPECT_EQ(names, expected);
  }
}

TEST_F(CopyOutputTest, AnOutputThatIsNoRegularFileIsWrittenInPlace) {
  fs::create_symlink("/dev/null", dir_ / "null.mp4");
  fs::create_directory(dir_ / "dir.mp4");
  ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), at("null.mp4"), at("dir.mp4"), at("fifo.mp4")}) {
    SCOPED_TRACE(path);
    const auto before = snapshot();
    auto output = CopyOutput::open(path);
    ASSERT_TRUE(output) << output.error().description;
    EXPECT_EQ((*output)->writePath(), path);
    EXPECT_TRUE((*output)->commit());
    output->reset();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CopyOutputTest, ADirectoryThatCannotTakeTheNewFileIsAnErrorOfTheFileSystem) {
  auto output = CopyOutput::open(at("missing/out.mp4"));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().domain, media::kPosixErrorDomain);
  EXPECT_EQ(output.error().code, ENOENT);
  EXPECT_EQ(classify(output.error()), ImportFailure::failed);
}

}  // namespace
}  // namespace ring::clip
