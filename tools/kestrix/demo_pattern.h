// The built-in demo: a moving BGRA test pattern and a logo with soft alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/kestrix/png_io.h"

namespace kestrix_cli {

class DemoPattern {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  // Draws the still parts once; render() then only copies and animates.
  DemoPattern();

  // Writes frame `index` as kWidth x kHeight BGRA, rows `stride` bytes apart
  // (at least kWidth * 4); the bytes past each row are left alone.
  void render(long long index, unsigned char* frame, std::size_t stride) const;

 private:
  void draw_static();

  std::vector<unsigned char> base_;
  std::vector<uint32_t> zone_phase_;  // per zone-plate pixel, in 1/4096 of a cycle
  uint8_t cosine_[4096];
};

// The demo's logo: straight (not premultiplied) RGBA, top row first.
Image demo_logo();

}  // namespace kestrix_cli
