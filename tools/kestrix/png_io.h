// PNG reading through libpng's simplified interface.
#pragma once

#include <string>
#include <vector>

namespace kestrix_cli {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 4 bytes a pixel, rows width * 4 apart
};

enum class PngLayout {
  kBgraTopDown,         // a frame: B, G, R, A, first row at the top
  kRgbaStraightTopDown  // an overlay before premultiplication
};

// Reads any PNG (palette, grey, 16-bit, interlaced, with or without alpha) as
// 8-bit sRGB pixels: a gAMA chunk without an sRGB chunk is corrected to sRGB,
// and a picture with neither is taken as sRGB, as PNG readers do.
// Refuses sides above max_side before allocating. On failure returns false with
// a message naming the file.
bool read_png(const std::string& path, PngLayout layout, int max_side, Image& out, std::string& error);

// Writes 8-bit RGBA, top row first.
bool write_png_rgba(const std::string& path, const Image& image, std::string& error);

}  // namespace kestrix_cli
