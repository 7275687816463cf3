// Progress on standard error while frames stream, and the closing summary.
#pragma once

#include <chrono>
#include <string>

namespace kestrix_cli {

class Progress {
 public:
  // Shows a live line only when standard error is a terminal and not quiet.
  explicit Progress(bool quiet);

  // Call after each frame; redraws at most a few times a second.
  void frame_done(long long frames);
  // Clears the live line.
  void finish();

  double elapsed_seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  bool live_ = false;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

// "10 frames, 640x360 i420, 2.31 ms per frame (conversion), 0.05 s in all"
std::string summary_line(long long frames, int width, int height, const char* format, double convert_seconds,
                         double elapsed_seconds);

}  // namespace kestrix_cli
