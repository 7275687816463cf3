// The resizing kernels a frame can be asked for, and the one catalogue of
// their names that the frame path, the tool, the Python module and the
// GStreamer element read. A front end lists, parses and describes scalers
// from these rows alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrix {

// kSpecified is cu_processing's own choice (bicubic when the frame shrinks in
// neither direction, area otherwise); kAuto is its older spelling, kept for
// callers of process_frame. kAreaOrCubic is the front ends' default: the area
// average when the frame shrinks or keeps its size, kTrueCubic when it grows.
// kTrueCubic is the bicubic with true levels and pixel-clamped edges; the
// exports never choose it.
enum class Scaler {
  kSpecified,
  kAuto = kSpecified,
  kBicubic,
  kArea,
  kBilinear,
  kBicubic24,
  kBSpline,
  kTrueCubic,
  kAreaOrCubic
};

struct ScalerInfo {
  Scaler id;
  const char* name;         // as the front ends spell it
  const char* description;  // one line for help texts
  // The kernel knows only B, G, R pixels: a 32-bit frame is repacked first.
  bool readsThreeBytePixels;
};

// In the order the front ends list them; the GStreamer element numbers its
// filter values by this order, so rows are only ever appended.
inline constexpr ScalerInfo kScalerCatalogue[] = {
    {Scaler::kAreaOrCubic, "auto", "area when the frame shrinks or keeps its size, cubic when it grows", false},
    {Scaler::kBicubic, "bicubic", "the C exports' bicubic (truncated, six levels up, edge read past the row)", false},
    {Scaler::kArea, "area", "area average", false},
    {Scaler::kBilinear, "bilinear", "bilinear on 24-bit pixels", true},
    {Scaler::kBicubic24, "bicubic24", "bicubic on 24-bit pixels", true},
    {Scaler::kBSpline, "bspline", "cubic B-spline on 24-bit pixels", true},
    {Scaler::kSpecified, "specified",
     "the C exports' choice: bicubic when the frame grows or keeps its size, area when it shrinks", false},
    {Scaler::kTrueCubic, "cubic", "cubic interpolation with true levels and edges", false},
};

inline constexpr std::size_t kScalerCount = sizeof(kScalerCatalogue) / sizeof(kScalerCatalogue[0]);

// The row of a scaler, or null for a value outside the enum.
constexpr const ScalerInfo* find_scaler_info(Scaler id) {
  for (const ScalerInfo& row : kScalerCatalogue)
    if (row.id == id) return &row;
  return nullptr;
}

// The row of a name, matched without regard to case, or null.
constexpr const ScalerInfo* find_scaler_info(std::string_view name) {
  for (const ScalerInfo& row : kScalerCatalogue) {
    const std::string_view known = row.name;
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < known.size() && same; ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      same = c == known[i];
    }
    if (same) return &row;
  }
  return nullptr;
}

constexpr const char* scaler_name(Scaler id) {
  const ScalerInfo* row = find_scaler_info(id);
  return row != nullptr ? row->name : "?";
}

constexpr bool reads_three_byte_pixels(Scaler id) {
  const ScalerInfo* row = find_scaler_info(id);
  return row != nullptr && row->readsThreeBytePixels;
}

// The scaler the front ends' default runs for a frame of these sizes (a
// height as its magnitude); any other scaler as it is. kSpecified stays: the
// frame path makes cu_processing's choice from the float ratios itself.
constexpr Scaler resolve_scaler(Scaler id, long long srcW, long long srcRows, long long dstW, long long dstH) {
  if (id != Scaler::kAreaOrCubic) return id;
  const bool grows = dstW >= srcW && dstH >= srcRows && (dstW > srcW || dstH > srcRows);
  return grows ? Scaler::kTrueCubic : Scaler::kArea;
}

}  // namespace kestrix
