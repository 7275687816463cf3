// The conversion loop shared by `convert` and `demo`.
#pragma once

#include <string>
#include <vector>

#include "tools/kestrix/args.h"

namespace kestrix_cli {

// Where source frames come from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  enum class Result { kFrame, kEnd, kError };
  // Fills `frame` with frame number `number` (1-based).
  virtual Result next(unsigned char* frame, long long number, std::string& error) = 0;
};

struct StreamJob {
  int src_width = 0;
  int src_height = 0;  // rows, positive
  int src_stride = 0;
  bool src_has_alpha = true;
  bool bottom_up = false;
  Size out_size;
  kestrix::Scaler scaler = kestrix::Scaler::kAuto;
  long long max_frames = 0;  // 0: until the source ends
  bool quiet = false;
  OutputTarget output;
  // Premultiplied overlay in library row order, or empty.
  std::vector<unsigned char> overlay;
  int overlay_width = 0;
  int overlay_height = 0;
};

struct StreamStats {
  long long frames = 0;
  double convert_seconds = 0;
  double elapsed_seconds = 0;
};

// Bytes of one source frame.
long long source_frame_bytes(const StreamJob& job);

// Runs the whole job: device set-up, overlay, every frame, output. Returns
// false with a message on the first failure; frames written before it stay.
bool run_stream(const StreamJob& job, FrameSource& source, StreamStats& stats, std::string& error);

}  // namespace kestrix_cli
