#include "tools/kestrix/frame_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrix_cli {

RawReader::~RawReader() {
  if (owns_fd_) ::close(fd_);
}

bool RawReader::open(const std::string& path, std::string& error) {
  path_ = path == "-" ? "standard input" : path;
  if (path == "-") {
    fd_ = STDIN_FILENO;
    return true;
  }
  fd_ = ::open(path.c_str(), O_RDONLY);
  if (fd_ < 0) {
    error = "can't open " + path + ": " + std::strerror(errno);
    return false;
  }
  owns_fd_ = true;
  struct stat info;
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    error = "can't read " + path + ": it is a directory";
    return false;
  }
  return true;
}

RawReader::Result RawReader::read_frame(unsigned char* frame, std::size_t frame_bytes, long long frame_number,
                                        std::string& error) {
  std::size_t got = 0;
  while (got < frame_bytes) {
    const ssize_t n = ::read(fd_, frame + got, frame_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "can't read frame " + std::to_string(frame_number) + " from " + path_ + ": " + std::strerror(errno);
      return Result::kError;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return Result::kEnd;
  if (got < frame_bytes) {
    error = "frame " + std::to_string(frame_number) + " is truncated (got " + std::to_string(got) + " of " +
            std::to_string(frame_bytes) + " bytes)";
    return Result::kError;
  }
  return Result::kFrame;
}

std::string y4m_header(int width, int height, int fps) {
  return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + std::to_string(fps) +
         ":1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n";
}

FrameWriter::~FrameWriter() {
  if (owns_fd_) ::close(fd_);
}

bool FrameWriter::open(const OutputTarget& target, int width, int height, std::string& error) {
  target_ = target;
  if (target.path == "-") {
    name_ = "standard output";
    fd_ = STDOUT_FILENO;
    if (::isatty(fd_) == 1) {
      error = "standard output is a terminal: pipe it into a program, redirect it to a file, or name an OUTPUT file";
      return false;
    }
  } else {
    name_ = target.path;
    fd_ = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) {
      error = "can't create " + target.path + ": " + std::strerror(errno);
      return false;
    }
    owns_fd_ = true;
  }
  struct stat info;
  regular_file_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  if (target.kind == OutputKind::kY4m) {
    const std::string header = y4m_header(width, height, target.fps);
    std::string why;
    if (!write_all(reinterpret_cast<const unsigned char*>(header.data()), header.size(), why)) {
      error = "can't write to " + name_ + ": " + why;
      return false;
    }
    committed_ = static_cast<long long>(header.size());
  }
  return true;
}

bool FrameWriter::write_all(const unsigned char* data, std::size_t size, std::string& error_text) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_text = errno == EPIPE ? "the reader closed the pipe" : std::strerror(errno);
      if (regular_file_ && ::ftruncate(fd_, committed_) == 0) ::lseek(fd_, committed_, SEEK_SET);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FrameWriter::write_frame(unsigned char* buffer, std::size_t frame_bytes, long long frame_number,
                              std::string& error) {
  const unsigned char* start = buffer + kFramePrefix;
  std::size_t size = frame_bytes;
  if (target_.kind == OutputKind::kY4m) {
    std::memcpy(buffer, "FRAME\n", kFramePrefix);
    start = buffer;
    size += kFramePrefix;
  }
  std::string why;
  if (!write_all(start, size, why)) {
    error = "can't write frame " + std::to_string(frame_number) + " to " + name_ + ": " + why;
    return false;
  }
  committed_ += static_cast<long long>(size);
  return true;
}

bool FrameWriter::close(std::string& error) {
  if (!owns_fd_) return true;
  owns_fd_ = false;
  if (::close(fd_) != 0) {
    error = "can't finish writing " + name_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kestrix_cli
