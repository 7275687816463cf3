// Raw frame input and YUV output, one whole frame per call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tools/kestrix/args.h"

namespace kestrix_cli {

// Which file a name (or "-" for standard input) refers to, so that an output
// that is one of the inputs can be refused before it is opened for writing.
struct FileIdentity {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

// False when the file does not exist or can't be examined.
bool identify_file(const std::string& path, FileIdentity& out);

// Reads fixed-size frames from a file or standard input ("-").
class RawReader {
 public:
  RawReader() = default;
  ~RawReader();
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  bool open(const std::string& path, std::string& error);

  enum class Result { kFrame, kEnd, kError };
  // Reads `rows` rows of `in_stride` bytes into `frame`, rows `out_stride`
  // (>= in_stride) bytes apart. A stream that ends inside a frame is an error
  // naming the frame (1-based) and how much of it arrived. A stop signal
  // ends the stream: a frame read only in part is dropped.
  Result read_frame(unsigned char* frame, int rows, std::size_t in_stride, std::size_t out_stride,
                    long long frame_number, std::string& error);

 private:
  std::string path_;
  int fd_ = -1;
  bool owns_fd_ = false;
};

// Writes converted frames: a Y4M stream or bare planes. Each frame goes out in
// one piece; if a write fails, a file the run may cut is cut back to its last
// whole frame, so that what stays on disk is still a valid stream.
class FrameWriter {
 public:
  FrameWriter() = default;
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Bytes a frame buffer needs in front of the planes for the frame marker.
  static constexpr std::size_t kFramePrefix = 6;  // "FRAME\n"

  // Refuses an output that is one of `inputs`, before anything is truncated.
  bool open(const OutputTarget& target, int width, int height, const std::vector<FileIdentity>& inputs,
            std::string& error);

  // `buffer` holds kFramePrefix free bytes followed by frame_bytes of planes.
  // A stop signal during the write lets the frame finish; a second one gives
  // the frame up.
  bool write_frame(unsigned char* buffer, std::size_t frame_bytes, long long frame_number, std::string& error);

  bool close(std::string& error);

  const std::string& display_name() const { return name_; }

 private:
  bool write_all(const unsigned char* data, std::size_t size, std::string& error_text);

  OutputTarget target_;
  std::string name_;
  int fd_ = -1;
  bool owns_fd_ = false;
  // A failed write may cut the file back only where everything after the
  // cut is this run's: a file it truncated itself, or one it appends to.
  bool may_cut_ = false;
  long long start_ = 0;      // where this run's bytes begin
  long long committed_ = 0;  // bytes of header and whole frames written
};

// "YUV4MPEG2 W640 H360 F30:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n"
std::string y4m_header(int width, int height, const FrameRate& rate);

}  // namespace kestrix_cli
