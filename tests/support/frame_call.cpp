// One frame through the library's process_frame, with the row stride given:
// the Python suite's reference for its named filters, which libkestrix.so does
// not export.
//
// frame_call FILTER BPP W H STRIDE OUT_W OUT_H i420|nv12 < H rows STRIDE apart > frame
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/videoScale.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s FILTER BPP W H STRIDE OUT_W OUT_H i420|nv12 < frame > output\n", argv[0]);
    return 2;
  }
  const kestrix::ScalerInfo* scaler = kestrix::find_scaler_info(std::string_view(argv[1]));
  const int bpp = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]), stride = std::atoi(argv[5]);
  const int out_w = std::atoi(argv[6]), out_h = std::atoi(argv[7]);
  const bool nv12 = std::strcmp(argv[8], "nv12") == 0;
  if (scaler == nullptr || (bpp != 3 && bpp != 4) || w < 1 || h < 1 || stride < w * bpp || out_w < 2 || out_h < 2) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  std::vector<unsigned char> src(static_cast<std::size_t>(stride) * h);
  std::vector<unsigned char> out(static_cast<std::size_t>(out_w) * out_h * 3 / 2);
  if (std::fread(src.data(), 1, src.size(), stdin) != src.size()) {
    std::fprintf(stderr, "short frame\n");
    return 1;
  }
  if (cu_initialized() != 1) return 1;
  const int result = kestrix::process_frame(scaler->id, bpp == 4, nv12 ? KESTRIX_FORMAT_NV12 : KESTRIX_FORMAT_I420,
                                            src.data(), w, h, stride, out.data(), out_w, out_h);
  cu_cleanup();
  if (result != 1) {
    std::fprintf(stderr, "process_frame returned %d\n", result);
    return 1;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
