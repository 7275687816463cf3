// libFuzzer target over the kestrix tool's inputs: a PNG picture or a raw
// frame stream with its options, and a PNG overlay. Each input becomes files
// in a scratch directory and one command line, run through the tool's own
// main (tool_main.cpp) in this process. The target aborts, so that libFuzzer
// reports the input, when
//   - the tool exits with a status other than 0, 1 or 2,
//   - a successful run leaves no frame, or an output that is not whole frames
//     (a Y4M file: its header, then "FRAME\n" and the planes of the header's
//     size, again and again; a raw file given --size: a whole number of them),
//   - a sanitizer reports.
//
// Layout; a read past the end gives 0:
//   u8 flags    bit 0 raw input (else PNG), 1 --overlay, 2 --bottom-up,
//               3 --size, 4 --format (nv12 or i420 by bit 7 of `kind`),
//               5 --frames, 6 --filter, 7 --fps
//   u8 kind     bits 0-1 output: .y4m, .yuv, .nv12, .i420; bit 2 keep the
//               PNGs' chunk CRCs as they are (else they are made right, so
//               that mutations reach the decoder)
//   u8 w, u8 h  --input-size (raw input)       sides: see side_text()
//   u8 format   --input-format: bgr24, bgra, or a bad name
//   u8 stride   --input-stride: see stride_text()
//   u8 w, u8 h  --size
//   u8 filter   --filter name
//   u8 frames   --frames
//   u8 fps      --fps
//   u16 n       the next n bytes are the input file (PNG or raw frames); the
//               rest is the overlay file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/scalers.h"

int kestrix_tool_main(int argc, char** argv);

namespace {

// Pictures larger than this are skipped: the tool accepts 16384 x 16384, and a
// few hundred bytes of PNG can ask for that, but one such run takes seconds.
constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 18;

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string rest() { return bytes(size_ - pos_); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Mostly small sides, and now and then text the tool must refuse.
std::string side_text(uint8_t v) {
  static const char* const kBad[] = {"0", "-2", "16385", "99999999999999999999", "", "1.5", "+4", " 8"};
  if (v < 240) return std::to_string(v % 64 + 1);
  return kBad[v % 8];
}

std::string size_text(uint8_t w, uint8_t h) {
  if (w == 255) return h % 2 ? "64" : "64x";  // malformed: no second side
  if (w == 254) return "8X8";
  return side_text(w) + "x" + side_text(h);
}

std::string stride_text(uint8_t v, int64_t row) {
  switch (v % 8) {
    case 0: return "0";
    case 1: return "-1";
    case 2: return "99999999999";
    case 3: return std::to_string(row - 1);
    default: return std::to_string(row + v / 8);
  }
}

uint32_t crc32(const unsigned char* p, std::size_t n) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                               static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

const char kSignature[] = "\x89PNG\r\n\x1a\n";

// Rewrites every whole chunk's CRC.
void fix_crcs(std::string& png) {
  if (png.compare(0, 8, kSignature, 8) != 0) return;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint64_t length = be32(png, at);
    if (length > png.size() - at - 12) break;
    const uint32_t crc = crc32(reinterpret_cast<const unsigned char*>(png.data()) + at + 4, length + 4);
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

// True for a PNG whose header asks for more pixels than a run may take and
// still few enough sides for the tool to decode it.
bool too_large(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0) return false;
  const uint64_t w = be32(png, 16), h = be32(png, 20);
  return w <= 16384 && h <= 16384 && w * h > kMaxPicturePixels;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[65536];
  std::size_t got;
  out.clear();
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, got);
  std::fclose(f);
  return true;
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& args) {
  std::fprintf(stderr, "tool fuzz: %s\n  command:", what);
  for (const std::string& a : args) std::fprintf(stderr, " '%s'", a.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

// A Y4M stream of whole frames: "YUV4MPEG2 ... W<w> H<h> ...\n", then frames.
bool whole_y4m(const std::string& out) {
  const std::size_t end = out.find('\n');
  if (out.compare(0, 10, "YUV4MPEG2 ") != 0 || end == std::string::npos) return false;
  long long w = 0, h = 0;
  std::size_t at = 9;
  while (at < end) {
    const std::size_t next = std::min(out.find(' ', at + 1), end);
    const std::string field = out.substr(at + 1, next - at - 1);
    if (!field.empty() && field[0] == 'W') w = std::atoll(field.c_str() + 1);
    if (!field.empty() && field[0] == 'H') h = std::atoll(field.c_str() + 1);
    at = next;
  }
  if (w <= 0 || h <= 0) return false;
  const std::size_t frame = 6 + static_cast<std::size_t>(w * h * 3 / 2);
  if ((out.size() - end - 1) % frame != 0) return false;
  for (std::size_t f = end + 1; f < out.size(); f += frame)
    if (out.compare(f, 6, "FRAME\n") != 0) return false;
  return true;
}

const char* const kScratchFiles[] = {"in.raw", "in.png", "logo.png", "out.y4m", "out.yuv", "out.nv12", "out.i420"};

std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

void remove_scratch() {
  for (const char* name : kScratchFiles) unlink((scratch_dir() + "/" + name).c_str());
  rmdir(scratch_dir().c_str());
}

// One directory per process, removed at exit.
const std::string& scratch() {
  if (scratch_dir().empty()) {
    char name[] = "/tmp/kestrix-tool-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    scratch_dir() = name;
    std::atexit(remove_scratch);
  }
  return scratch_dir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader r(data, size);
  const uint8_t flags = r.u8(), kind = r.u8();
  const uint8_t inW = r.u8(), inH = r.u8(), format = r.u8(), stride = r.u8();
  const uint8_t outW = r.u8(), outH = r.u8(), filter = r.u8(), frames = r.u8(), fps = r.u8();
  std::string input = r.bytes(r.u16());
  std::string overlay = r.rest();
  const bool raw = flags & 1;
  if (!(kind & 4)) {
    if (!raw) fix_crcs(input);
    fix_crcs(overlay);
  }
  if ((!raw && too_large(input)) || too_large(overlay)) return -1;  // not kept in the corpus

  const std::string dir = scratch();
  static const char* const kExtensions[] = {".y4m", ".yuv", ".nv12", ".i420"};
  const std::string in = dir + (raw ? "/in.raw" : "/in.png");
  const std::string logo = dir + "/logo.png";
  const std::string out = dir + "/out" + kExtensions[kind & 3];
  write_file(in, input);
  write_file(logo, overlay);
  unlink(out.c_str());

  std::vector<std::string> args = {"kestrix", "convert", "--quiet"};
  if (raw) {
    args.push_back("--input-size=" + size_text(inW, inH));
    static const char* const kFormats[] = {"bgr24", "bgra", "bgra", "bgr24", "rgb24", "BGRA", "", "bgrx"};
    const char* name = kFormats[format % 8];
    args.push_back("--input-format");
    args.push_back(name);
    if (stride != 0) {
      const int bpp = std::strcmp(name, "bgr24") == 0 ? 3 : 4;
      args.push_back("--input-stride=" + stride_text(stride, int64_t{bpp} * (inW < 240 ? inW % 64 + 1 : 1)));
    }
  }
  if (flags & 2) {
    args.push_back("--overlay");
    args.push_back(overlay.empty() && (kind & 8) ? "" : logo);
  }
  if (flags & 4) args.push_back("--bottom-up");
  if (flags & 8) args.push_back("--size=" + size_text(outW, outH));
  if (flags & 16) args.push_back(kind & 128 ? "--format=nv12" : "--format=i420");
  if (flags & 32) {
    args.push_back("--frames");
    args.push_back(frames < 250 ? std::to_string(frames % 5) : "x");
  }
  if (flags & 64) {
    // The catalogue's names, then two it does not hold.
    static const char* const kUnknown[] = {"lanczos", ""};
    const std::size_t pick = filter % (kestrix::kScalerCount + 2);
    args.push_back(std::string("--filter=") + (pick < kestrix::kScalerCount ? kestrix::kScalerCatalogue[pick].name
                                                                            : kUnknown[pick - kestrix::kScalerCount]));
  }
  if (flags & 128) {
    static const char* const kRates[] = {"30", "1", "30000/1001", "29.97", "0", "1/0", "60/", "24.000"};
    args.push_back(std::string("--fps=") + kRates[fps % 8]);
  }
  args.push_back(in);
  args.push_back(out);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = kestrix_tool_main(static_cast<int>(args.size()), argv.data());
  if (status < 0 || status > 2) fail("exit status outside 0, 1 and 2", args);

  std::string written;
  if (status == 0 && read_file(out, written)) {
    if ((kind & 3) == 0 && !whole_y4m(written)) fail("a successful run left a Y4M stream of broken frames", args);
    const bool frame = (kind & 3) == 0 ? written.find("\nFRAME\n") != std::string::npos : !written.empty();
    if (!frame) fail("a successful run converted no frame", args);
    if ((kind & 3) != 0 && (flags & 8) && outW < 240 && outH < 240) {
      const std::size_t frame = static_cast<std::size_t>(outW % 64 + 1) * (outH % 64 + 1) * 3 / 2;
      if (written.size() % frame != 0) fail("a successful run left a raw stream of broken frames", args);
    }
  }
  return 0;
}
