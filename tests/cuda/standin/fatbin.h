// Reading the device image a program hands to cuModuleLoadDataEx: an nvcc
// fat binary (what `nvcc --fatbin` writes) or plain NUL-terminated PTX text.
// The stand-in runs PTX only, so of a fat binary it needs the PTX entries and
// their architectures; machine code (cubin) entries are listed but never run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ksim::fatbin {

enum class Kind { kPtx, kCubin, kOther };

struct Entry {
  Kind kind;
  int arch;             // sm_XY as XY (75, 86, 120)
  std::string payload;  // PTX text, NULs trimmed; empty for other kinds
};

enum class Format { kFatBinary, kPtxText, kInvalid };

struct Image {
  Format format = Format::kInvalid;
  std::vector<Entry> entries;  // a fat binary's entries in file order
  std::string ptx;             // the text of a PTX image
  std::string error;           // why an image is invalid
};

// Reads the image at `data`. A fat binary's header tells its size; anything
// else must be PTX text. A compressed entry makes the image invalid: the
// library builds uncompressed and the stand-in has no decompressor.
Image read(const void* data);

// The PTX entry the driver's JIT would take for a device of `deviceArch`:
// the highest architecture not above the device's, or null.
const Entry* select_ptx(const Image& image, int deviceArch);

}  // namespace ksim::fatbin
