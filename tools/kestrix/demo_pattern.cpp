#include "tools/kestrix/demo_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrix_cli {
namespace {

// Bands of the frame, top to bottom.
constexpr int kBarsEnd = 360;
constexpr int kRampsEnd = 540;
constexpr int kZoneWidth = 960;  // the zone plate fills the lower left

void put(unsigned char* frame, int x, int y, int r, int g, int b) {
  unsigned char* p = frame + (static_cast<std::size_t>(y) * DemoPattern::kWidth + x) * 4;
  p[0] = static_cast<unsigned char>(b);
  p[1] = static_cast<unsigned char>(g);
  p[2] = static_cast<unsigned char>(r);
  p[3] = 255;
}

float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Coverage of an edge at signed distance d (negative inside), about one pixel soft.
float coverage(float d) { return clamp01(0.5f - d); }

float distance_to_segment(float px, float py, float ax, float ay, float bx, float by) {
  const float vx = bx - ax;
  const float vy = by - ay;
  const float len2 = vx * vx + vy * vy;
  const float t = len2 > 0 ? clamp01(((px - ax) * vx + (py - ay) * vy) / len2) : 0.0f;
  const float dx = px - (ax + t * vx);
  const float dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

struct Segment {
  float ax, ay, bx, by;
};

// "KESTRIX" as strokes in a letter box 0.7 wide and 1 high, y pointing down.
const std::vector<std::vector<Segment>>& logo_letters() {
  static const std::vector<std::vector<Segment>> letters = {
      {{0, 0, 0, 1}, {0, 0.55f, 0.7f, 0}, {0.18f, 0.42f, 0.7f, 1}},                                       // K
      {{0, 0, 0, 1}, {0, 0, 0.7f, 0}, {0, 0.5f, 0.55f, 0.5f}, {0, 1, 0.7f, 1}},                           // E
      {{0.7f, 0, 0, 0}, {0, 0, 0, 0.5f}, {0, 0.5f, 0.7f, 0.5f}, {0.7f, 0.5f, 0.7f, 1}, {0.7f, 1, 0, 1}},  // S
      {{0, 0, 0.7f, 0}, {0.35f, 0, 0.35f, 1}},                                                            // T
      {{0, 1, 0, 0},
       {0, 0, 0.6f, 0},
       {0.6f, 0, 0.7f, 0.12f},
       {0.7f, 0.12f, 0.7f, 0.38f},
       {0.7f, 0.38f, 0.6f, 0.5f},
       {0.6f, 0.5f, 0, 0.5f},
       {0.35f, 0.5f, 0.7f, 1}},                                        // R
      {{0.35f, 0, 0.35f, 1}, {0.1f, 0, 0.6f, 0}, {0.1f, 1, 0.6f, 1}},  // I
      {{0, 0, 0.7f, 1}, {0.7f, 0, 0, 1}},                              // X
  };
  return letters;
}

}  // namespace

DemoPattern::DemoPattern() : base_(static_cast<std::size_t>(kWidth) * kHeight * 4) {
  for (int i = 0; i < 4096; ++i) {
    const double c = std::cos(2.0 * M_PI * i / 4096.0);
    cosine_[i] = static_cast<uint8_t>(std::lround(127.5 + 110.0 * c));
  }
  // A circular zone plate whose local frequency reaches half a cycle per pixel
  // at its left and right edges: everything past two thirds of the way out
  // aliases unless the scaler filters it away.
  const int zone_height = kHeight - kRampsEnd;
  const double cx = kZoneWidth / 2.0;
  const double cy = zone_height / 2.0;
  const double radius_at_nyquist = kZoneWidth / 2.0;
  zone_phase_.resize(static_cast<std::size_t>(kZoneWidth) * zone_height);
  for (int y = 0; y < zone_height; ++y) {
    for (int x = 0; x < kZoneWidth; ++x) {
      const double dx = x + 0.5 - cx;
      const double dy = y + 0.5 - cy;
      const double cycles = (dx * dx + dy * dy) / (4.0 * radius_at_nyquist);
      zone_phase_[static_cast<std::size_t>(y) * kZoneWidth + x] =
          static_cast<uint32_t>(std::fmod(cycles, 1.0) * 4096.0) & 4095u;
    }
  }
  draw_static();
}

void DemoPattern::draw_static() {
  unsigned char* f = base_.data();
  // 75% colour bars.
  static const int kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                  {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
  for (int y = 0; y < kBarsEnd; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int* c = kBars[x * 8 / kWidth];
      put(f, x, y, c[0], c[1], c[2]);
    }
  // Red, green, blue and grey ramps, full range left to right.
  const int ramp_rows = (kRampsEnd - kBarsEnd) / 4;
  for (int y = kBarsEnd; y < kRampsEnd; ++y) {
    const int band = std::min(3, (y - kBarsEnd) / ramp_rows);
    for (int x = 0; x < kWidth; ++x) {
      const int v = x * 255 / (kWidth - 1);
      put(f, x, y, band == 0 || band == 3 ? v : 0, band == 1 || band == 3 ? v : 0, band == 2 || band == 3 ? v : 0);
    }
  }
  // Fine detail on the lower right: line groups 1 to 4 pixels wide, vertical
  // and horizontal, a one-pixel checkerboard and thin diagonals.
  for (int y = kRampsEnd; y < kHeight; ++y) {
    for (int x = kZoneWidth; x < kWidth; ++x) {
      const int lx = x - kZoneWidth;
      const int ly = y - kRampsEnd;
      int v = 128;
      if (ly < 270) {
        const int group = lx / 240;  // widths 1, 2, 3, 4
        const int width = group + 1;
        v = ((lx % 240) / width) % 2 == 0 ? 235 : 16;
        if (ly >= 135) v = ((ly / width) % 2 == 0) ? 235 : 16;
        if (ly >= 135 && lx >= 720) v = ((lx + ly) % 2 == 0) ? 235 : 16;
      } else {
        const int d = (lx + ly) % 24;
        const int e = (lx - ly + 4800) % 24;
        v = (d == 0 || e == 0) ? 235 : 40;
      }
      put(f, x, y, v, v, v);
    }
  }
}

void DemoPattern::render(long long index, unsigned char* frame, std::size_t stride) const {
  const std::size_t row_bytes = static_cast<std::size_t>(kWidth) * 4;
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(frame + static_cast<std::size_t>(y) * stride, base_.data() + static_cast<std::size_t>(y) * row_bytes,
                row_bytes);
  // The zone plate's rings move outwards.
  const uint32_t shift = static_cast<uint32_t>((index * 96) & 4095);
  const int zone_height = kHeight - kRampsEnd;
  for (int y = 0; y < zone_height; ++y) {
    unsigned char* row = frame + static_cast<std::size_t>(y + kRampsEnd) * stride;
    const uint32_t* phase = zone_phase_.data() + static_cast<std::size_t>(y) * kZoneWidth;
    for (int x = 0; x < kZoneWidth; ++x) {
      const uint8_t v = cosine_[(phase[x] + 4096u - shift) & 4095u];
      row[x * 4 + 0] = v;
      row[x * 4 + 1] = v;
      row[x * 4 + 2] = v;
    }
  }
  // A soft-edged disc travels left to right over the bars and ramps, once
  // every 120 frames, bobbing up and down.
  const double t = static_cast<double>(index % 120) / 120.0;
  const float cx = static_cast<float>(-80.0 + t * (kWidth + 160.0));
  const float cy = static_cast<float>(300.0 + 120.0 * std::sin(2.0 * M_PI * t));
  const float radius = 80.0f;
  const int x0 = std::max(0, static_cast<int>(cx - radius - 2));
  const int x1 = std::min(kWidth - 1, static_cast<int>(cx + radius + 2));
  const int y0 = std::max(0, static_cast<int>(cy - radius - 2));
  const int y1 = std::min(kRampsEnd - 1, static_cast<int>(cy + radius + 2));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float dx = x + 0.5f - cx;
      const float dy = y + 0.5f - cy;
      const float a = coverage(std::sqrt(dx * dx + dy * dy) - radius);
      if (a <= 0) continue;
      unsigned char* p = frame + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const float shade = 0.75f - 0.25f * (dy / radius);               // lit from above
      const float colour[3] = {40 * shade, 150 * shade, 250 * shade};  // B, G, R: orange
      for (int k = 0; k < 3; ++k) p[k] = static_cast<unsigned char>(std::lround(p[k] + (colour[k] - p[k]) * a));
    }
  }
}

Image demo_logo() {
  Image logo;
  logo.width = 300;
  logo.height = 72;
  logo.pixels.assign(static_cast<std::size_t>(logo.width) * logo.height * 4, 0);
  const float corner = 16.0f;
  const float letter_height = 40.0f;
  const float stroke = 3.2f;  // half the stroke width
  const float left = 22.0f;
  const float top = 16.0f;
  const float pitch = letter_height * 0.93f;
  const auto& letters = logo_letters();
  for (int y = 0; y < logo.height; ++y) {
    for (int x = 0; x < logo.width; ++x) {
      const float px = x + 0.5f;
      const float py = y + 0.5f;
      // Rounded plate: distance outside a rectangle shrunk by the corner radius.
      const float qx = std::max(0.0f, std::fabs(px - logo.width / 2.0f) - (logo.width / 2.0f - corner));
      const float qy = std::max(0.0f, std::fabs(py - logo.height / 2.0f) - (logo.height / 2.0f - corner));
      const float plate = coverage(std::sqrt(qx * qx + qy * qy) - corner) * 0.6f;
      float ink = 0;
      for (std::size_t i = 0; i < letters.size(); ++i) {
        const float ox = left + pitch * static_cast<float>(i);
        for (const Segment& s : letters[i]) {
          const float d = distance_to_segment(px, py, ox + s.ax * letter_height, top + s.ay * letter_height,
                                              ox + s.bx * letter_height, top + s.by * letter_height);
          ink = std::max(ink, coverage(d - stroke));
        }
      }
      // An orange underline below the letters.
      const float bar = (px > left && px < logo.width - left) ? coverage(std::fabs(py - 63.0f) - 2.0f) : 0.0f;
      const float accent = std::max(0.0f, bar - ink);
      // Letters and underline over the dark plate, straight alpha.
      const float alpha = ink + accent + plate * (1 - ink - accent);
      const float r = alpha > 0 ? (ink * 255 + accent * 250) / alpha : 0;
      const float g = alpha > 0 ? (ink * 255 + accent * 150) / alpha : 0;
      const float b = alpha > 0 ? (ink * 255 + accent * 40) / alpha : 0;
      unsigned char* p = logo.pixels.data() + (static_cast<std::size_t>(y) * logo.width + x) * 4;
      p[0] = static_cast<unsigned char>(std::lround(std::min(255.0f, r)));
      p[1] = static_cast<unsigned char>(std::lround(std::min(255.0f, g)));
      p[2] = static_cast<unsigned char>(std::lround(std::min(255.0f, b)));
      p[3] = static_cast<unsigned char>(std::lround(clamp01(alpha) * 255));
    }
  }
  return logo;
}

}  // namespace kestrix_cli
