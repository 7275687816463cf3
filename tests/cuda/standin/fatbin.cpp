/*
 * Reads the container nvcc wraps around device code and picks the PTX a given device would run.
 * read() checks the magic number, treats other input as PTX text, and otherwise walks the entries
 * behind the header, bounds-checking each before touching its payload. select_ptx() then chooses
 * among the entries that read() collected. Failures are reported through Image::error, with the
 * format left at kInvalid.
 */
#include "tests/cuda/standin/fatbin.h"

#include <cstdint>
#include <cstring>

namespace ksim::fatbin {
namespace {

constexpr std::uint32_t kMagic = 0xBA55ED50u;
constexpr std::uint16_t kPtxKind = 1;
constexpr std::uint16_t kCubinKind = 2;
// Entry flags that mean the payload is compressed (LZ4, and ZSTD since 12.8).
constexpr std::uint64_t kCompressed = 0x2000u | 0x8000u;

// The layouts as nvcc writes them, little-endian.
struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t headerSize;
  std::uint64_t entriesSize;  // bytes after the header
};

struct EntryHeader {
  std::uint16_t kind;
  std::uint16_t version;
  std::uint32_t headerSize;
  std::uint64_t payloadSize;  // padded
  std::uint32_t compressedSize;
  std::uint32_t optionsOffset;
  std::uint16_t minor;  // of the PTX ISA or ELF format
  std::uint16_t major;
  std::uint32_t arch;
  std::uint32_t nameOffset;
  std::uint32_t nameSize;
  std::uint64_t flags;
  std::uint64_t reserved;
  std::uint64_t uncompressedSize;
};
// read() copies raw bytes straight over these structs, so padding or a resized field would shift
// the values after it.
static_assert(sizeof(Header) == 16 && sizeof(EntryHeader) == 64, "fat binary layouts");

}  // namespace

Image read(const void* data) {
  Image image;
  if (data == nullptr) {
    image.error = "null image";
    return image;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  Header header;
  // Copied rather than cast, because the caller's pointer may not be aligned for these fields.
  std::memcpy(&header, bytes, sizeof header);
  if (header.magic != kMagic) {
    // Not a fat binary: PTX text, which starts with text and ends at its NUL.
    const char* text = static_cast<const char*>(data);
    const std::size_t length = std::strlen(text);
    if (length == 0) {
      image.error = "empty image";
      return image;
    }
    image.format = Format::kPtxText;
    image.ptx.assign(text, length);
    return image;
  }
  if (header.headerSize < sizeof header) {
    image.error = "fat binary header too short";
    return image;
  }
  const unsigned char* at = bytes + header.headerSize;
  const unsigned char* end = at + header.entriesSize;
  while (at < end) {
    if (static_cast<std::size_t>(end - at) < sizeof(EntryHeader)) {
      image.error = "fat binary entry header truncated";
      return image;
    }
    EntryHeader e;
    std::memcpy(&e, at, sizeof e);
    // The header size is checked first so that the subtraction cannot wrap: with 100 bytes left
    // and a 64-byte header, the payload may take at most 36.
    if (e.headerSize < sizeof e || e.headerSize > static_cast<std::size_t>(end - at) ||
        e.payloadSize > static_cast<std::size_t>(end - at) - e.headerSize) {
      image.error = "fat binary entry out of bounds";
      return image;
    }
    if ((e.flags & kCompressed) != 0 || e.compressedSize != 0) {
      image.error = "compressed fat binary entry for sm_" + std::to_string(e.arch) +
                    " (the stand-in reads uncompressed images only)";
      return image;
    }
    Entry entry{e.kind == kPtxKind     ? Kind::kPtx
                : e.kind == kCubinKind ? Kind::kCubin
                                       : Kind::kOther,
                static_cast<int>(e.arch),
                {}};
    if (entry.kind == Kind::kPtx) {
      const char* text = reinterpret_cast<const char*>(at + e.headerSize);
      // The payload size includes padding, so "ret;" padded to 8 bytes is trimmed back to 4.
      std::size_t length = static_cast<std::size_t>(e.payloadSize);
      while (length > 0 && text[length - 1] == '\0') --length;
      entry.payload.assign(text, length);
    }
    image.entries.push_back(std::move(entry));
    at += e.headerSize + e.payloadSize;
  }
  // Set last, so an error above leaves the image invalid even if it already lists entries.
  image.format = Format::kFatBinary;
  return image;
}

const Entry* select_ptx(const Image& image, int deviceArch) {
  const Entry* best = nullptr;
  // For entries 75, 86 and 120 and a device of 90 this gives 86; of equal architectures the first
  // wins.
  for (const Entry& e : image.entries)
    if (e.kind == Kind::kPtx && e.arch <= deviceArch && (best == nullptr || e.arch > best->arch)) best = &e;
  return best;
}

}  // namespace ksim::fatbin
