// The benchmark's frames and the peers that convert them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kxbench {

// Pixels of room past each source row (--room), as the command-line tool
// leaves 2; 0 packs the rows.
inline int g_room = 0;

struct Workload {
  const char* name;
  int srcW, srcH, bpp;
  int dstW, dstH;
  bool nv12;
  int overlayW, overlayH;  // 0: no overlay

  std::size_t srcStride() const { return static_cast<std::size_t>(srcW + g_room) * bpp; }
  std::size_t srcBytes() const { return srcStride() * static_cast<std::size_t>(srcH); }
  std::size_t dstBytes() const { return static_cast<std::size_t>(dstW) * dstH * 3 / 2; }
  bool shrinks() const { return dstW < srcW || dstH < srcH; }
};

// One frame conversion by a peer library, set up once per workload and
// thread count so that the timed call does only the frame's work.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void convert(const unsigned char* src, unsigned char* dst) = 0;
};

struct PeerInfo {
  std::string name;  // column in the table
  bool threaded;     // takes a thread count; otherwise 1 thread only
  std::string note;  // how it differs from kestrix's work
  std::unique_ptr<Peer> (*make)(const Workload& w, int threads);
};

// The peers this build has, in table order.
std::vector<PeerInfo> peers();

}  // namespace kxbench
