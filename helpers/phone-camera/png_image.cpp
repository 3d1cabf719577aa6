/*
 * Checks a PNG's declared size from its first 24 bytes, decodes it with libpng into packed 8-bit
 * RGBA, encodes such pixels back to PNG bytes, and writes a file through a temporary file and a
 * rename. decodePng runs the header check first, so an oversized image is refused before any pixel
 * buffer is allocated.
 */
#include "helpers/phone-camera/png_image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ring::camera {

namespace {

// Unsigned big-endian read of four bytes; bytes 00 00 01 2C give 300.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

ring::Result<ImageSize, std::string> checkPngHeader(std::span<const std::uint8_t> data) {
  // Signature (8), IHDR length (4) and type (4), width, height (4 + 4).
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, 8) != 0) return ring::Err(std::string("not a PNG image"));
  // The first chunk must be IHDR with a length field of 13; width and height then sit at offsets
  // 16 and 20.
  if (bigEndian32(data.data() + 8) != 13 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) {
    return ring::Err(std::string("no image header"));
  }
  const ImageSize size{bigEndian32(data.data() + 16), bigEndian32(data.data() + 20)};
  if (size.width < 1 || size.height < 1) return ring::Err(std::string("empty image"));
  // Multiplied in 64 bits so two 32-bit sides cannot overflow. The limit is inclusive: 10000 by
  // 6000 passes, 10000 by 6001 is refused.
  if (std::uint64_t{size.width} * size.height > kMaxImagePixels) {
    return ring::Err(std::string("image larger than 60000000 pixels"));
  }
  return size;
}

ring::Result<Image, std::string> decodePng(std::span<const std::uint8_t> data) {
  RING_TRY(size, checkPngHeader(data));
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    return ring::Err(std::string("cannot read the image: ") + png.message);
  }
  // Set after begin_read, so libpng converts any source format to 8-bit RGBA and PNG_IMAGE_SIZE is
  // width times height times 4, e.g. 20000 bytes for 100 by 50.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string message = std::string("cannot read the image: ") + png.message;
    png_image_free(&png);
    return ring::Err(std::move(message));
  }
  return image;
}

ring::Result<std::vector<std::uint8_t>, std::string> encodePng(const Image& image) {
  // The buffer must be exactly width times height times 4 bytes: a 2 by 3 image needs 24.
  if (image.width < 1 || image.height < 1 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return ring::Err(std::string("no pixels to encode"));
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  // The first pass, with no buffer, only asks libpng for the encoded size.
  if (!png_image_write_to_memory(&png, nullptr, &bytes, 0, image.rgba.data(), 0, nullptr)) {
    return ring::Err(std::string("cannot encode: ") + png.message);
  }
  std::vector<std::uint8_t> out(bytes);
  if (!png_image_write_to_memory(&png, out.data(), &bytes, 0, image.rgba.data(), 0, nullptr)) {
    return ring::Err(std::string("cannot encode: ") + png.message);
  }
  // Trimmed to the length the second pass reports having written.
  out.resize(bytes);
  return out;
}

ring::Result<bool, std::string> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data) {
  const auto slash = path.rfind('/');
  // The temporary file shares the target's directory, so the rename stays on one filesystem:
  // "a/b.png" uses "a", "/b.png" uses "/", "b.png" uses ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string temp = dir + (dir.back() == '/' ? "" : "/") + ".phone-camera-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ring::Err(path + ": " + std::strerror(errno));
  // Only usable while fd is still open; the close and rename failures below clean up by hand.
  auto failed = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ring::Err(path + ": " + std::strerror(error));
  };
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, hence the chmod; fsync makes the bytes durable
  // before the rename exposes them under the real name.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return ring::Err(path + ": " + std::strerror(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return ring::Err(path + ": " + std::strerror(error));
  }
  return true;
}

}  // namespace ring::camera
