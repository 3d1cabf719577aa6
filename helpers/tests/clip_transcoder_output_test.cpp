// Where clip-transcoder's writing operations put their output: an output that names the input is
// found whatever the spelling.
#include "helpers/clip-transcoder/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ring::clip {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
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

}  // namespace
}  // namespace ring::clip
