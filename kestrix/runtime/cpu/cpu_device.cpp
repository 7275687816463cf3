/*
 * Carries out the runtime's device calls on the host: device memory and arrays come from the heap,
 * and kernels run block by block on a thread pool or through a fast path. While a frame is open,
 * its upload and launches are only recorded. The copy back then offers them to one fused pass, and
 * if that declines, settle() runs them in the order they were made. launch_mutex_ serialises
 * running and held-back work, while mutex_ guards the allocation tables, the texture binding and
 * the launch set-up. Where both are needed, launch_mutex_ is taken first.
 */
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/fast/copy.h"
#include "kestrix/runtime/device_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace kestrix::runtime {
namespace {

constexpr std::size_t kAlignment = 64;
namespace lim = limits;

// mingw's C runtime has no aligned_alloc, and its aligned blocks need their own free.
void* allocate_aligned(std::size_t bytes) {
#if defined(_WIN32)
  return _aligned_malloc(bytes, kAlignment);
#else
  return std::aligned_alloc(kAlignment, bytes);
#endif
}

void free_aligned(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// Read by a kernel that fetches with no texture bound.
const unsigned char kUnboundTexel = 0;

// Borrows everything it points at, so the launch it describes must outlive the pool run.
struct LaunchJob {
  const KernelEntry* entry;
  Index3 grid;
  Index3 block;
  const kernels::TextureView* texture;
  const unsigned char* arguments;
};

// Turns a flat block number back into grid indices, x fastest, then y, then z. In a 4 x 3 x 2
// grid, block 17 is x = 17 % 4 = 1, y = (17 / 4) % 3 = 1, z = 17 / 12 = 1.
void run_blocks(void* context, std::size_t begin, std::size_t end) {
  const auto& job = *static_cast<const LaunchJob*>(context);
  const std::size_t gx = job.grid.x;
  const std::size_t gxy = gx * job.grid.y;
  for (std::size_t i = begin; i < end; ++i) {
    const Index3 b{static_cast<unsigned>(i % gx), static_cast<unsigned>((i / gx) % job.grid.y),
                   static_cast<unsigned>(i / gxy)};
    job.entry->host->runBlock(b, job.block, job.texture, job.arguments);
  }
}

}  // namespace

// A host device has no driver to refuse a launch past the limits, and runs
// its blocks from the argument block alone.
CpuDevice::CpuDevice(int workerThreads) : DeviceCore(LaunchChecks{true, false}), pool_(workerThreads) {}

// Held-back work is dropped, not run. No lock is taken, so no other call may still be inside the
// device.
CpuDevice::~CpuDevice() { release_all(); }

Status CpuDevice::getDeviceCount(int* count) {
  if (count == nullptr) return Status::kInvalidValue;
  *count = 1;
  return Status::kSuccess;
}

Status CpuDevice::getDeviceProperties(DeviceProperties* props, int device) {
  if (props == nullptr) return Status::kInvalidValue;
  if (device != 0) return Status::kInvalidDevice;
  std::memset(props, 0, sizeof(*props));
  std::snprintf(props->name, sizeof(props->name), "kestrix CPU device (%d threads)", pool_.threads());
  props->major = 2;
  props->minor = 0;
  props->multiProcessorCount = pool_.threads();
  // A nominal 4 GiB, not a measurement; the minimum keeps it representable where size_t has 32
  // bits.
  props->totalGlobalMem = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 32, SIZE_MAX));
  return Status::kSuccess;
}

Status CpuDevice::setDevice(int device) {
  if (device != 0) return Status::kInvalidDevice;
  std::lock_guard<std::mutex> lock(mutex_);
  current_device_ = device;
  return Status::kSuccess;
}

Status CpuDevice::setDeviceFlags(unsigned flags) {
  // Bits above the low five are refused and leave the stored flags unchanged.
  if (flags & ~0x1Fu) return Status::kInvalidValue;
  std::lock_guard<std::mutex> lock(mutex_);
  flags_ = flags;
  return Status::kSuccess;
}

Status CpuDevice::malloc(void** devPtr, std::size_t size) {
  if (devPtr == nullptr) return Status::kInvalidValue;
  *devPtr = nullptr;
  if (size == 0) return Status::kSuccess;
  // Keeps the rounding below from wrapping around to a tiny block.
  if (size > SIZE_MAX - kAlignment) return Status::kMemoryAllocation;
  // aligned_alloc expects a multiple of the alignment, so 100 bytes become 163 / 64 * 64 = 128.
  // The tables still record the requested 100, which is what range checks and live_bytes_ work
  // with.
  const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  auto* p = static_cast<unsigned char*>(allocate_aligned(rounded));
  if (p == nullptr) return Status::kMemoryAllocation;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!track_allocation(p, size)) {
    free_aligned(p);
    return Status::kMemoryAllocation;
  }
  live_bytes_ += size;
  *devPtr = p;
  return Status::kSuccess;
}

// Held-back launches may still use the block, so they run before it goes. Only an address that
// malloc handed out is accepted, not one inside a block; null is a successful no-op.
Status CpuDevice::free(void* devPtr) {
  if (devPtr == nullptr) return Status::kSuccess;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  settle();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = allocations_.find(static_cast<const unsigned char*>(devPtr));
  if (it == allocations_.end()) return Status::kInvalidDevicePointer;
  live_bytes_ -= it->second;
  allocations_.erase(it);
  free_aligned(devPtr);
  return Status::kSuccess;
}

Status CpuDevice::memset(void* devPtr, int value, std::size_t count) {
  if (count == 0) return Status::kSuccess;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  // Earlier launches must finish first, or they would later overwrite the fill or read it too
  // early.
  settle();
  std::lock_guard<std::mutex> lock(mutex_);
  if (devPtr == nullptr || !inside_allocation(allocations_, devPtr, count)) return Status::kInvalidValue;
  std::memset(devPtr, value, count);
  return Status::kSuccess;
}

// Checks the copy, then offers a device-to-host one to the fused pass; otherwise the held-back
// work is run and the bytes are copied. mutex_ is released in between, so kernels run under
// launch_mutex_ alone.
Status CpuDevice::memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) {
  if (count == 0) return Status::kSuccess;
  if (dst == nullptr || src == nullptr) return Status::kInvalidValue;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Status s = check_copy(allocations_, dst, src, count, kind); !ok(s)) return s;
  }
  // A refused copy above reads nothing, so what is held back may wait.
  if (kind == MemcpyKind::kDeviceToHost && fuse_copy_back(dst, src, count, nullptr)) return Status::kSuccess;
  settle();
  std::lock_guard<std::mutex> lock(mutex_);
  fast::copy_bytes(pool_, dst, src, count);
  return Status::kSuccess;
}

namespace {
// Shared by all chunks of one flipped copy; begin and end in the chunk function count rows as
// flipped_rows does.
struct FlippedCopy {
  unsigned char* dst;
  const unsigned char* src;
  std::size_t count;
  FramePlanes frame;
};
void copy_flipped_chunk(void* context, std::size_t begin, std::size_t end) {
  const auto& job = *static_cast<const FlippedCopy*>(context);
  copy_flipped_rows(job.dst, job.src, job.count, job.frame, begin, end);
}
}  // namespace

// Works like a device-to-host memcpy whose rows arrive in reverse order within each plane. The
// planes must end within count, since the flip addresses rows by the frame's shape.
Status CpuDevice::memcpyFlipped(void* dst, const void* src, std::size_t count, const FramePlanes& frame) {
  if (count == 0) return Status::kSuccess;
  if (dst == nullptr || src == nullptr || planes_end(frame) > count) return Status::kInvalidValue;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Status s = check_copy(allocations_, dst, src, count, MemcpyKind::kDeviceToHost); !ok(s)) return s;
  }
  if (fuse_copy_back(dst, src, count, &frame)) return Status::kSuccess;
  settle();
  std::lock_guard<std::mutex> lock(mutex_);
  // The reversed copy must not read what it has written.
  const auto* from = static_cast<const unsigned char*>(src);
  auto* to = static_cast<unsigned char*>(dst);
  // True when the two ranges share at least one byte. memmove copes with the overlap, and the flip
  // then works on the destination alone.
  if (from < to + count && to < from + count) {
    std::memmove(to, from, count);
    flip_in_place(to, frame);
    return Status::kSuccess;
  }
  FlippedCopy job{to, from, count, frame};
  const std::size_t rows = flipped_rows(frame);
  // Rows of about 64 KiB a chunk: a small frame stays on the calling thread.
  const std::size_t rowBytes = std::max<std::size_t>(1, count / std::max<std::size_t>(1, rows));
  // With rows of 1920 bytes a chunk takes 65536 / 1920 = 34 rows; rows beyond 64 KiB would give 0,
  // hence the minimum of one.
  const std::size_t grain = std::max<std::size_t>(1, (std::size_t{64} << 10) / rowBytes);
  pool_.run(std::max<std::size_t>(1, rows), grain, copy_flipped_chunk, &job);
  return Status::kSuccess;
}

Status CpuDevice::mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                              unsigned flags) {
  std::size_t element = 0;
  if (const Status s = check_array_request(array, desc, &element); !ok(s)) return s;
  if (flags != 0) return Status::kInvalidValue;
  // Chosen before height 0 is turned into 1, because a 1D array has its own width limit.
  const std::size_t maxWidth = height == 0 ? lim::kMaxArray1DWidth : lim::kMaxArray2DWidth;
  if (height == 0) height = 1;  // a 1D array
  if (width == 0 || width > maxWidth || height > lim::kMaxArray2DHeight) return Status::kInvalidValue;
  // Rows are packed without padding, so pitch is also the row's size in bytes, which the upload
  // checks rely on.
  const std::size_t pitch = width * element;
  // Arrays come zero-filled, so bytes past what an upload writes read as 0.
  auto* data = static_cast<unsigned char*>(std::calloc(height, pitch));
  if (data == nullptr) return Status::kMemoryAllocation;
  auto* a = new (std::nothrow) Array{*desc, element, width, height, pitch, data};
  if (a == nullptr) {
    std::free(data);
    return Status::kMemoryAllocation;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // An array that cannot be tracked could never be released, so both its parts are given back
  // here.
  if (!track_array(a)) {
    std::free(data);
    delete a;
    return Status::kMemoryAllocation;
  }
  live_bytes_ += height * pitch;
  *array = a;
  return Status::kSuccess;
}

// The held-back upload and launches may point into this array, so they run first. The handle is
// looked up before it is dereferenced, and a binding to its pixels is dropped so that no later
// launch reads freed memory.
Status CpuDevice::freeArray(Array* array) {
  if (array == nullptr) return Status::kSuccess;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  settle();
  std::lock_guard<std::mutex> lock(mutex_);
  if (arrays_.erase(array) == 0) return Status::kInvalidValue;
  if (bound_view_.data == array->data) {
    bound_texture_ = nullptr;
    bound_view_ = {};
  }
  live_bytes_ -= array->height * array->pitch;
  std::free(array->data);
  delete array;
  return Status::kSuccess;
}

// Widths and offsets are in bytes. Inside a frame the call may return having kept only the source
// pointer, so the caller's rows must stay readable and unchanged until the frame's copy back or
// endFrame.
Status CpuDevice::memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                  std::size_t spitch, std::size_t width, std::size_t height, MemcpyKind kind) {
  if (kind != MemcpyKind::kHostToDevice) return Status::kInvalidMemcpyDirection;
  std::lock_guard<std::mutex> serial(launch_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_array(dst) == nullptr) return Status::kInvalidValue;
    if (width == 0 || height == 0) return Status::kSuccess;
    if (src == nullptr || spitch < width || spitch > lim::kMaxPitch) return Status::kInvalidValue;
    // The source rows must span an addressable range (size_t is 32 bits on a 32-bit host).
    if (height - 1 > (SIZE_MAX - width) / spitch) return Status::kInvalidValue;
    // Subtracting instead of adding avoids overflow: with pitch 7680 and offset 7000, 680 bytes
    // remain, so a width of 700 is refused.
    if (wOffset > dst->pitch || width > dst->pitch - wOffset) return Status::kInvalidValue;
    if (hOffset > dst->height || height > dst->height - hOffset) return Status::kInvalidValue;
  }
  // mutex_ is released here, yet dst cannot vanish: freeArray and deviceReset also need
  // launch_mutex_.
  const auto* from = static_cast<const unsigned char*>(src);
  // The rest of every row right after the frame's upload (its row ends) waits
  // with the upload: the fused pass reads them where the scaler's taps reach.
  if (in_frame() && upload_pending_ && !ends_pending_ && queued_ == 0 && dst == upload_.array && hOffset == 0 &&
      height == dst->height && wOffset == upload_.width && wOffset + width == dst->pitch) {
    ends_ = Upload{dst, from, spitch, width, height};
    ends_pending_ = true;
    return Status::kSuccess;
  }
  // An earlier upload and the launches that read it must run before these rows replace its pixels.
  // It also leaves the single upload slot free.
  settle();
  // A frame's upload of the whole array waits for the frame's copy back,
  // which may read the rows straight from the caller's memory instead.
  if (in_frame() && fused_ && wOffset == 0 && hOffset == 0 && height == dst->height) {
    upload_ = Upload{dst, from, spitch, width, height};
    upload_pending_ = true;
    return Status::kSuccess;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  fast::copy_rows(pool_, dst->data + hOffset * dst->pitch + wOffset, dst->pitch, from, spitch, width, height);
  return Status::kSuccess;
}

// Needs no settle(), because each queued launch carries its own copy of the view that was bound
// when it was made.
Status CpuDevice::bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Status s = check_texture_binding(tex, desc, known_array(array)); !ok(s)) return s;
  bound_texture_ = tex;
  bound_view_ = kernels::TextureView{array->data, static_cast<int>(array->width), static_cast<int>(array->height),
                                     static_cast<long>(array->pitch)};
  return Status::kSuccess;
}

Status CpuDevice::unbindTexture(const TextureReference* tex) {
  if (tex == nullptr) return Status::kInvalidTexture;
  std::lock_guard<std::mutex> lock(mutex_);
  // Unbinding a reference that is not the bound one succeeds and changes nothing.
  if (bound_texture_ == tex) {
    bound_texture_ = nullptr;
    bound_view_ = {};
  }
  return Status::kSuccess;
}

// Takes a snapshot of the set-up, the arguments and the bound texture, so the caller may configure
// the next launch or rebind at once. In a frame the snapshot is only queued, and success means
// accepted, not yet run.
Status CpuDevice::launch(const KernelEntry* entry) {
  std::lock_guard<std::mutex> serial(launch_mutex_);
  QueuedLaunch l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Status s = take_launch(entry, nullptr); !ok(s)) return s;
    l.entry = entry;
    l.grid = setup_.grid;
    l.block = setup_.block;
    std::memcpy(l.arguments, setup_.arguments, sizeof(l.arguments));
    // A fetch reads through the view's pointer without a check; in this 1 x 1 view every
    // coordinate clamps to the one zero byte.
    l.texture = bound_texture_ != nullptr ? bound_view_ : kernels::TextureView{&kUnboundTexel, 1, 1, 1};
  }
  if (in_frame()) {
    // A full queue is run to make room. That also writes the pending upload, so the copy back
    // cannot fuse this frame unless another upload is held back.
    if (queued_ == kMaxQueued) settle();
    queue_[queued_++] = l;
    return Status::kSuccess;
  }
  settle();
  run_launch(l.entry, l.grid, l.block, &l.texture, l.arguments);
  return Status::kSuccess;
}

// A fast path that returns false has declined the launch, and the kernel's body then runs for
// every block.
void CpuDevice::run_launch(const KernelEntry* entry, Index3 grid, Index3 block, const kernels::TextureView* texture,
                           const unsigned char* arguments) {
#if KESTRIX_FAST_PATHS
  const HostGridFunction fast = entry->host->runGrid;
  if (fast != nullptr && !reference_kernels() && fast(grid, block, texture, arguments, pool_, plans_)) {
    return;
  }
#endif
  LaunchJob job{entry, grid, block, texture, arguments};
  const std::size_t blocks = static_cast<std::size_t>(grid.x) * grid.y * grid.z;
  // Aims at about eight chunks per thread, so that uneven blocks balance out: 120 x 68 = 8160
  // blocks on 8 threads give 8160 / 64 = 127 blocks a chunk. Small grids fall back to one.
  const std::size_t grain = std::max<std::size_t>(1, blocks / (static_cast<std::size_t>(pool_.threads()) * 8));
  pool_.run(blocks, grain, run_blocks, &job);
}

// Runs what is held back: the upload, the row ends, then the launches in queue order, since the
// kernels read the pixels the first two write. The caller must hold launch_mutex_. With nothing
// held back it does nothing.
void CpuDevice::settle() {
  if (upload_pending_) {
    upload_pending_ = false;
    const Upload& u = upload_;
    fast::copy_rows(pool_, u.array->data, u.array->pitch, u.src, u.spitch, u.width, u.height);
  }
  if (ends_pending_) {
    ends_pending_ = false;
    const Upload& e = ends_;
    // The row ends fill the last bytes of each array row: with pitch 7680 and width 1920 they
    // start at byte 5760.
    fast::copy_rows(pool_, e.array->data + (e.array->pitch - e.width), e.array->pitch, e.src, e.spitch, e.width,
                    e.height);
  }
  for (int i = 0; i < queued_; ++i) {
    const QueuedLaunch& l = queue_[i];
    run_launch(l.entry, l.grid, l.block, &l.texture, l.arguments);
  }
  queued_ = 0;
}

// Tries to produce the copy back's bytes in one pass over the held-back upload and launches. False
// leaves all of them held back, so the caller must settle() and copy as usual. The caller holds
// launch_mutex_.
bool CpuDevice::fuse_copy_back(void* dst, const void* src, std::size_t count, const FramePlanes* flip) {
#if KESTRIX_FAST_PATHS
  if (!in_frame() || !fused_ || !upload_pending_ || queued_ < 2 || reference_kernels()) return false;
  const Array& a = *upload_.array;
  fast::QueuedKernel kernels[kMaxQueued];
  for (int i = 0; i < queued_; ++i) {
    kernels[i] =
        fast::QueuedKernel{queue_[i].entry, queue_[i].grid, queue_[i].block, queue_[i].texture, queue_[i].arguments};
  }
  // Hands over the caller's own source rows, as the array has not received them yet. A null
  // row-end source means that none are held back.
  const fast::FrameWork work{
      upload_.src,
      upload_.spitch,
      upload_.width,
      upload_.height,
      kernels::TextureView{a.data, static_cast<int>(a.width), static_cast<int>(a.height), static_cast<long>(a.pitch)},
      ends_pending_ ? ends_.src : nullptr,
      ends_.spitch,
      kernels,
      queued_,
      static_cast<unsigned char*>(dst),
      static_cast<const unsigned char*>(src),
      count,
      flip};
  if (!plans_.frame.run(work, pool_, plans_)) return false;
  // The array's pixels and row ends and the working image stay as they were:
  // the next frame's upload, row ends and scale write all of them before
  // anything reads them.
  upload_pending_ = false;
  ends_pending_ = false;
  queued_ = 0;
  ++fused_frames_;
  return true;
#else
  (void)dst;
  (void)src;
  (void)count;
  (void)flip;
  return false;
#endif
}

// Frames nest by count, and the first thread to open one owns it until the count is back at 0.
// Calls from other threads meanwhile change nothing, in endFrame too.
void CpuDevice::beginFrame() {
  std::lock_guard<std::mutex> serial(launch_mutex_);
  if (frames_ == 0) frame_owner_ = std::this_thread::get_id();
  if (frame_owner_ == std::this_thread::get_id()) ++frames_;
}

void CpuDevice::endFrame() {
  std::lock_guard<std::mutex> serial(launch_mutex_);
  if (frames_ == 0 || frame_owner_ != std::this_thread::get_id()) return;
  if (--frames_ == 0) {
    // Last chance to run work that no copy back consumed, while the caller's source rows are still
    // required to be valid.
    settle();
    frame_owner_ = std::thread::id{};
  }
}

void CpuDevice::setFusedFrames(bool on) {
  std::lock_guard<std::mutex> serial(launch_mutex_);
  // Work recorded under the old setting is finished before the switch.
  settle();
  fused_ = on;
}

// There is nothing to wait for: outside a frame each call does its own work, and a frame's
// held-back work stays held back.
Status CpuDevice::threadSynchronize() { return Status::kSuccess; }

// Expects both locks held, or the destructor's sole access. Clearing the tables along with the
// memory makes a second call harmless.
void CpuDevice::release_all() {
  for (auto& [p, size] : allocations_) free_aligned(const_cast<unsigned char*>(p));
  allocations_.clear();
  for (const Array* a : arrays_) {
    std::free(a->data);
    delete a;
  }
  arrays_.clear();
  live_bytes_ = 0;
  bound_texture_ = nullptr;
  bound_view_ = {};
  setup_.configured = false;
}

// Drops held-back work before freeing the arrays it points to. An open frame stays open and the
// fused setting is kept.
Status CpuDevice::deviceReset() {
  std::lock_guard<std::mutex> serial(launch_mutex_);
  // What was held back goes with the memory it would have written.
  upload_pending_ = false;
  ends_pending_ = false;
  queued_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  release_all();
  // The fast paths' tables and the frame pass's band rows go too, so a host
  // that unloads the library after cu_cleanup gets its memory back.
#if KESTRIX_FAST_PATHS
  plans_ = fast::Plans{};
#endif
  flags_ = 0;
  return Status::kSuccess;
}

const TextureReference* CpuDevice::boundTexture() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_texture_;
}

long CpuDevice::fusedFrames() const {
  // The counter changes under launch_mutex_, not mutex_, so this waits for a running launch or
  // copy.
  std::lock_guard<std::mutex> serial(launch_mutex_);
  return fused_frames_;
}

std::size_t CpuDevice::liveAllocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_.size() + arrays_.size();
}

// Counts requested bytes for plain allocations and height * pitch for arrays, without alignment
// padding.
std::size_t CpuDevice::liveBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_bytes_;
}

}  // namespace kestrix::runtime
