// Writes a well-formed DFU application package (manifest.json, app.bin, app.dat, deflated) to
// standard output, made by the tests' in-memory zip writer; the JavaScript tests use it.
//   dfu-package-writer <firmware file> <init packet file> > package.zip
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ring-core/tests/support/zip_writer.h"

namespace {

bool read_file(const char* path, ring::test::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <firmware file> <init packet file>\n", argv[0]);
    return 2;
  }
  ring::test::Bytes firmware;
  ring::test::Bytes init;
  if (!read_file(argv[1], firmware) || !read_file(argv[2], init)) {
    std::fprintf(stderr, "cannot read the input files\n");
    return 1;
  }
  const ring::test::Bytes zip = ring::test::write_zip(ring::test::application_package(firmware, init));
  if (std::fwrite(zip.data(), 1, zip.size(), stdout) != zip.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
