#include "tools/kestrix/png_io.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestrix_cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool read_png(const std::string& path, PngLayout layout, int max_side, Image& out, std::string& error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "can't open " + path + ": " + std::strerror(errno);
    return false;
  }
  unsigned char signature[8] = {};
  const std::size_t got = std::fread(signature, 1, sizeof(signature), file.get());
  if (std::ferror(file.get())) {
    error = "can't read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (got != sizeof(signature) || png_sig_cmp(signature, 0, sizeof(signature)) != 0) {
    error = path + " is not a PNG image (a raw frame stream needs --input-size WxH and --input-format)";
    return false;
  }
  std::rewind(file.get());

  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file.get())) {
    error = path + " is not a readable PNG image: " + image.message;
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(max_side) ||
      image.height > static_cast<png_uint_32>(max_side)) {
    error = path + " is " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", too large: at most " +
            std::to_string(max_side) + " on a side";
    png_image_free(&image);
    return false;
  }
  // 8-bit formats come out in sRGB with straight (not premultiplied) alpha.
  image.format = layout == PngLayout::kBgraTopDown ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), out.width * 4, nullptr)) {
    error = path + " is a damaged PNG image: " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool write_png_rgba(const std::string& path, const Image& image, std::string& error) {
  png_image info;
  std::memset(&info, 0, sizeof(info));
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(image.width);
  info.height = static_cast<png_uint_32>(image.height);
  info.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&info, path.c_str(), 0, image.pixels.data(), image.width * 4, nullptr)) {
    error = "can't write " + path + ": " + info.message;
    return false;
  }
  return true;
}

}  // namespace kestrix_cli
