// Raw frame input and YUV output, one whole frame per call.
#pragma once

#include <cstddef>
#include <string>

#include "tools/kestrix/args.h"

namespace kestrix_cli {

// Reads fixed-size frames from a file or standard input ("-").
class RawReader {
 public:
  RawReader() = default;
  ~RawReader();
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  bool open(const std::string& path, std::string& error);

  enum class Result { kFrame, kEnd, kError };
  // Fills frame_bytes bytes. A stream that ends inside a frame is an error
  // naming the frame (1-based) and how much of it arrived.
  Result read_frame(unsigned char* frame, std::size_t frame_bytes, long long frame_number, std::string& error);

 private:
  std::string path_;
  int fd_ = -1;
  bool owns_fd_ = false;
};

// Writes converted frames: a Y4M stream or bare planes. Each frame goes out in
// one piece; if a write fails, a regular file is cut back to its last whole
// frame so that what stays on disk is still a valid stream.
class FrameWriter {
 public:
  FrameWriter() = default;
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Bytes a frame buffer needs in front of the planes for the frame marker.
  static constexpr std::size_t kFramePrefix = 6;  // "FRAME\n"

  bool open(const OutputTarget& target, int width, int height, std::string& error);

  // `buffer` holds kFramePrefix free bytes followed by frame_bytes of planes.
  bool write_frame(unsigned char* buffer, std::size_t frame_bytes, long long frame_number, std::string& error);

  bool close(std::string& error);

  const std::string& display_name() const { return name_; }

 private:
  bool write_all(const unsigned char* data, std::size_t size, std::string& error_text);

  OutputTarget target_;
  std::string name_;
  int fd_ = -1;
  bool owns_fd_ = false;
  bool regular_file_ = false;
  long long committed_ = 0;  // bytes of header and whole frames written
};

// "YUV4MPEG2 W640 H360 F30:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n"
std::string y4m_header(int width, int height, int fps);

}  // namespace kestrix_cli
