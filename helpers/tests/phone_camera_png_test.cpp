// phone-camera's image side: the header check before decoding, PNG round trip, atomic write.
#include "helpers/phone-camera/png_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using ring::camera::Image;

// The signature and an IHDR chunk declaring width x height; no pixel data follows.
std::vector<std::uint8_t> header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  for (std::uint8_t b : {8, 6, 0, 0, 0, 0, 0, 0, 0}) out.push_back(b);  // depth, colour type, ..., CRC
  return out;
}

Image gradient(std::uint32_t w, std::uint32_t h) {
  Image image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) image.rgba.push_back(static_cast<std::uint8_t>(i * 7 + c * 50));
  }
  return image;
}

TEST(PngHeader, DimensionsAreCheckedBeforeDecoding) {
  struct Row {
    std::uint32_t w, h;
    bool ok;
  };
  for (const Row& row : {Row{10000, 6000, true}, Row{6000, 10000, true}, Row{1, 1, true}, Row{10000, 6001, false},
                         Row{0xFFFFFFFFu, 0xFFFFFFFFu, false}, Row{0, 5, false}, Row{5, 0, false},
                         Row{60000001, 1, false}}) {
    auto size = ring::camera::checkPngHeader(header(row.w, row.h));
    EXPECT_EQ(static_cast<bool>(size), row.ok) << row.w << "x" << row.h;
    if (size) {
      EXPECT_EQ(size->width, row.w);
    }
    // A huge declared image is refused by decodePng too, from its header alone.
    if (!row.ok) {
      EXPECT_FALSE(ring::camera::decodePng(header(row.w, row.h)));
    }
  }
  auto bytes = header(2, 2);
  EXPECT_FALSE(ring::camera::checkPngHeader(std::span(bytes).first(23)));
  bytes[1] = 'Q';
  EXPECT_FALSE(ring::camera::checkPngHeader(bytes));
  EXPECT_FALSE(ring::camera::checkPngHeader({}));
}

TEST(PngImage, EncodedPixelsDecodeUnchanged) {
  const Image image = gradient(7, 5);
  auto png = ring::camera::encodePng(image);
  ASSERT_TRUE(png) << png.error();
  auto decoded = ring::camera::decodePng(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 7u);
  EXPECT_EQ(decoded->height, 5u);
  EXPECT_EQ(decoded->rgba, image.rgba);
  // A header-valid but broken body is an error, not a crash.
  auto broken = *png;
  broken.resize(40);
  EXPECT_FALSE(ring::camera::decodePng(broken));
  EXPECT_FALSE(ring::camera::encodePng(Image{2, 2, {1, 2, 3}}));
}

TEST(AtomicWrite, WholeFileOrNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("phone-camera-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  const auto target = (dir / "photo.png").string();
  ASSERT_TRUE(ring::camera::writeFileAtomically(target, data));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), data);
  // The target is a directory: the rename fails, and no temporary file is left.
  std::filesystem::create_directories(dir / "taken");
  EXPECT_FALSE(ring::camera::writeFileAtomically((dir / "taken").string(), data));
  // A missing directory.
  EXPECT_FALSE(ring::camera::writeFileAtomically((dir / "none" / "x.png").string(), data));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // photo.png and taken
  std::filesystem::remove_all(dir);
}

}  // namespace
