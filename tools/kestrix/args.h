// Command-line parsing for the kestrix tool: what each subcommand was asked to
// do, checked as far as the arguments alone allow.
#pragma once

#include <string>
#include <vector>

#include "kestrix/videoScale.h"

namespace kestrix_cli {

// Largest side accepted for input and output frames.
constexpr int kMaxSide = 16384;

struct Size {
  int width = 0;
  int height = 0;
};

// kBgrx: 4-byte pixels whose fourth byte means nothing (ffmpeg's bgr0).
enum class PixelFormat { kBgr24, kBgra, kBgrx };
enum class OutputFormat { kI420, kNv12 };
enum class OutputKind { kY4m, kRaw };

// Frames per second as the exact fraction num / den, in lowest terms.
struct FrameRate {
  int num = 30;
  int den = 1;
};

struct OutputTarget {
  std::string path;  // "-" for standard output
  OutputKind kind = OutputKind::kRaw;
  OutputFormat format = OutputFormat::kI420;
  FrameRate rate;
};

struct ConvertOptions {
  std::string input;  // "-" for standard input
  bool raw_input = false;
  Size input_size;
  PixelFormat input_format = PixelFormat::kBgra;
  int input_stride = 0;  // 0: rows packed
  bool bottom_up = false;

  bool has_output_size = false;
  Size output_size;
  std::string overlay;
  kestrix::Scaler scaler = kestrix::Scaler::kAreaOrCubic;
  long long max_frames = 0;  // 0: no limit
  bool quiet = false;
  OutputTarget output;
};

struct DemoOptions {
  long long frames = 120;
  bool quiet = false;
  OutputTarget output;
};

enum class Command { kHelp, kVersion, kInfo, kConvert, kDemo };

struct Invocation {
  Command command = Command::kHelp;
  Command help_for = Command::kHelp;  // with kHelp: whose help to print
  ConvertOptions convert;
  DemoOptions demo;
};

// Fills `out` from argv, or returns false with a message for the user.
bool parse_command_line(const std::vector<std::string>& args, Invocation& out, std::string& error);

// "30", "30000/1001", "12.5" (25/2); a decimal that rounds 1000/1001 of a
// whole rate, as 29.97 and 23.976 do, means that rate exactly.
bool parse_frame_rate(const std::string& text, FrameRate& out);

// "1280x720" -> {1280, 720}; rejects signs, spaces, zero and oversized sides.
bool parse_size(const std::string& text, const char* what, Size& out, std::string& error);

// Checks a size that the converted frames will have: even sides, so that every
// 2x2 chroma block is whole and Y4M readers agree with the library's planes.
bool check_output_size(const Size& size, std::string& error);

// The even size at or below `size` (at least 2x2), as GStreamer's 4:2:0
// converters round an odd one.
Size even_size_below(const Size& size);
const char* format_name(OutputFormat format);

// The help texts: the whole tool, or one command.
const char* usage();
const char* convert_usage();
const char* demo_usage();

}  // namespace kestrix_cli
