// The conversion loop shared by `convert` and `demo`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/kestrix/args.h"
#include "tools/kestrix/frame_io.h"

namespace kestrix_cli {

// Where source frames come from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  enum class Result { kFrame, kEnd, kError };
  // Fills `frame` (rows `stride` bytes apart) with frame number `number`
  // (1-based). kEnd also when a stop signal ends the stream.
  virtual Result next(unsigned char* frame, std::size_t stride, long long number, std::string& error) = 0;
};

struct StreamJob {
  int src_width = 0;
  int src_height = 0;  // rows, positive
  int src_stride = 0;  // as the source lays its rows out
  bool src_has_alpha = true;
  bool bottom_up = false;
  Size out_size;
  kestrix::Scaler scaler = kestrix::Scaler::kAreaOrCubic;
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
  int stopped_by = 0;  // the signal that ended the run, or 0
  double convert_seconds = 0;
  double elapsed_seconds = 0;
};

// Bytes of one source frame as the source lays it out.
long long source_frame_bytes(const StreamJob& job);

// The stride the library is handed: the source's, or wider so that every row
// has room for two more pixels, which the bicubic taps at the right edge read.
int library_stride(const StreamJob& job);

// Runs the whole job: device set-up, overlay, every frame, output. Returns
// false with a message on the first failure; frames written before it stay.
// A stop signal ends the run after the frame in progress. The output must not
// be one of `inputs`.
bool run_stream(const StreamJob& job, FrameSource& source, const std::vector<FileIdentity>& inputs, StreamStats& stats,
                std::string& error);

}  // namespace kestrix_cli
