// Host side of the library: device set-up and release, the frame pipeline and
// the overlay store. Every method runs with `lock` held by its caller, except
// the device set-up, which touches no field.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "kestrix/debug_log.h"
#include "kestrix/module/device_module.h"
#include "kestrix/output_frame.h"
#include "kestrix/runtime/runtime.h"
#include "kestrix/videoScale.h"

using kestrix::module::Kernel;
using kestrix::runtime::Index3;
using kestrix::runtime::MemcpyKind;
using kestrix::runtime::ok;
using kestrix::runtime::Runtime;
using kestrix::runtime::Status;

namespace {

std::atomic<unsigned long> resets{0};

// Magnitude of a height; INT_MIN has none in int and is refused by callers.
int magnitude(int v) { return v < 0 ? -v : v; }

// p * q as a byte count, or -1 when it leaves the 32-bit signed range the
// device interface counts in.
int64_t checked_bytes(int64_t p, int64_t q) {
  if (p > INT_MAX || q > INT_MAX) return -1;  // a pixel count alone may reach 2^62
  const int64_t product = p * q;
  return product > INT_MAX ? -1 : product;
}

// The exact quotient a / b rounded to float; an infinite ratio for b = 0 and
// NaN for 0 / 0.
float size_ratio(int a, int b) {
  if (a < (1 << 24) && b < (1 << 24)) return static_cast<float>(a) / static_cast<float>(b);
  return static_cast<float>(static_cast<double>(a) / static_cast<double>(b));
}

// What a scaler's launch may take from the frame.
struct ScaleFrame {
  int srcW, srcH, srcStride;
  unsigned char* out;
  int dstW, dstH, dstStride;
  float fx, fy;
  int bpp;
};

template <Kernel K>
using ScaleArguments = typename kestrix::module::Arguments<K>::Tuple;

// Each scaler's arguments, in its body's order.
ScaleArguments<Kernel::kScaleBicubic> pixel_arguments(const ScaleFrame& f) {
  return {f.srcW, f.srcH, f.out, f.dstW, f.dstH, f.dstStride, f.bpp};
}
ScaleArguments<Kernel::kScaleArea> box_arguments(const ScaleFrame& f) {
  return {f.srcW, f.srcH, f.out, f.dstW, f.dstH, f.dstStride, f.fx, f.fy, f.bpp};
}
ScaleArguments<Kernel::kScaleBilinearTexture> row_arguments(const ScaleFrame& f) {
  return {f.srcW, f.srcH, f.srcStride, f.out, f.dstW, f.dstH, f.dstStride};
}
ScaleArguments<Kernel::kScaleCubic> spline_arguments(const ScaleFrame& f) {
  return {f.srcW, f.srcH, f.srcStride, f.out, f.dstW, f.dstH, f.dstStride, f.fx, f.fy};
}

template <Kernel K, ScaleArguments<K> (*Build)(const ScaleFrame&)>
bool launch_scaler(Runtime& rt, Index3 grid, Index3 block, const ScaleFrame& f) {
  return std::apply([&](auto... args) { return kestrix::module::launch<K>(rt, grid, block, args...); }, Build(f));
}

// One row per scaler: its kernel and the arguments it is launched with.
struct ScalerRow {
  kestrix::Scaler scaler;
  bool (*launch)(Runtime& rt, Index3 grid, Index3 block, const ScaleFrame& f);
};

constexpr ScalerRow kScalers[] = {
    {kestrix::Scaler::kBicubic, &launch_scaler<Kernel::kScaleBicubic, &pixel_arguments>},
    {kestrix::Scaler::kArea, &launch_scaler<Kernel::kScaleArea, &box_arguments>},
    {kestrix::Scaler::kBilinear, &launch_scaler<Kernel::kScaleBilinearTexture, &row_arguments>},
    {kestrix::Scaler::kBicubic24, &launch_scaler<Kernel::kScaleBicubicRgb24, &row_arguments>},
    {kestrix::Scaler::kBSpline, &launch_scaler<Kernel::kScaleCubic, &spline_arguments>},
    {kestrix::Scaler::kTrueCubic, &launch_scaler<Kernel::kScaleTrueCubic, &pixel_arguments>},
};

const ScalerRow* find_scaler(kestrix::Scaler scaler) {
  for (const ScalerRow& row : kScalers) {
    if (row.scaler == scaler) return &row;
  }
  return nullptr;
}

// Every kernel of the catalogue has its row here; the two choices resolve to one.
constexpr bool every_kernel_has_a_row() {
  for (const kestrix::ScalerInfo& info : kestrix::kScalerCatalogue) {
    if (info.id == kestrix::Scaler::kSpecified || info.id == kestrix::Scaler::kAreaOrCubic) continue;
    bool found = false;
    for (const ScalerRow& row : kScalers) found = found || row.scaler == info.id;
    if (!found) return false;
  }
  return true;
}
static_assert(every_kernel_has_a_row(), "a scaler of the catalogue has no launch row");

// The named scaler; kSpecified, or any value that names none, chooses by the
// ratios as cu_processing does.
const ScalerRow& scaler_row(kestrix::Scaler scaler, float fx, float fy) {
  if (const ScalerRow* row = find_scaler(scaler)) return *row;
  // A ratio that is not a number compares false and so takes the area scaler.
  return *find_scaler(fx <= 1.0f && fy <= 1.0f ? kestrix::Scaler::kBicubic : kestrix::Scaler::kArea);
}

}  // namespace

videoScale::videoScale(Runtime* runtime) noexcept
    : imgDstRGB(nullptr),
      imgDstYuv(nullptr),
      srcW(0),
      srcH(0),
      dstW(0),
      dstH(0),
      srcArray(nullptr),
      imgAlpha(nullptr),
      aW(0),
      aH(0),
      aStride(0),
      alphaFlag(0),
      runtime_(runtime),
      arrayWidth(0) {}

Runtime& videoScale::device() { return runtime_ != nullptr ? *runtime_ : kestrix::runtime::current(); }

// Device memory is released only by release(); the host calls cu_cleanup.
videoScale::~videoScale() = default;

int videoScale::cuda_check_device() {
  Runtime& rt = kestrix::runtime::current();
  int count = 0;
  if (!ok(rt.getDeviceCount(&count)) || count < 1) return -1;
  for (int i = 0; i < count; ++i) {
    kestrix::runtime::DeviceProperties props;
    std::memset(&props, 0, sizeof(props));
    if (ok(rt.getDeviceProperties(&props, i)) && props.major >= 1 && props.major < 153) return i;
  }
  return -1;
}

bool videoScale::setUpDevice() {
  Runtime& rt = kestrix::runtime::current();
  const int device = cuda_check_device();
  if (device == -1) {
    kestrix::debug_message("cuda_check_device() error!");
    return false;
  }
  if (!ok(rt.setDevice(device))) {
    kestrix::debug_message("cudaSetDevice() error!");
    return false;
  }
  if (!ok(rt.setDeviceFlags(kestrix::runtime::kDeviceScheduleBlockingSync))) {
    kestrix::debug_message("cudaSetDeviceFlags() error!");
    return false;
  }
  kestrix::debug_message("gpu initialized() ok!");
  return true;
}

// Each field is cleared before its buffer goes back, so that nothing can be
// left pointing at freed memory, whatever the runtime does.
void videoScale::releaseFrameBuffers() {
  Runtime& rt = device();
  srcW = srcH = dstW = dstH = 0;
  arrayWidth = 0;
  // The array first: freeing it runs any copy of the row ends still held back.
  if (srcArray != nullptr) rt.freeArray(std::exchange(srcArray, nullptr));
  rowEnds.reset();
  if (imgDstRGB != nullptr) rt.free(std::exchange(imgDstRGB, nullptr));
  if (imgDstYuv != nullptr) rt.free(std::exchange(imgDstYuv, nullptr));
}

void videoScale::release() {
  releaseBuffers();
  device().deviceReset();
  resets.fetch_add(1, std::memory_order_acq_rel);
}

void videoScale::releaseBuffers() {
  releaseFrameBuffers();
  if (imgAlpha != nullptr) device().free(std::exchange(imgAlpha, nullptr));
}

void videoScale::forgetBuffers() {
  srcW = srcH = dstW = dstH = 0;
  arrayWidth = 0;
  srcArray = nullptr;
  imgDstRGB = imgDstYuv = imgAlpha = nullptr;
  rowEnds.reset();
}

bool videoScale::processFrame(int srcHasAlpha, int outFormat, const unsigned char* src, int frameSrcW, int frameSrcH,
                              int srcStride, unsigned char* dst, int frameDstW, int frameDstH, kestrix::Scaler scaler) {
  Runtime& rt = device();
  // The device may hold the frame's work back until its copy back, and runs
  // whatever is left when this scope ends, before the caller's frame is gone.
  const kestrix::runtime::FrameScope frame(rt);

  // Refused before any device work: missing buffers, empty or negative sizes,
  // and byte counts that do not fit the device interface's 32-bit counts.
  if (src == nullptr || dst == nullptr) return false;
  if (frameSrcW <= 0 || frameDstW <= 0 || frameDstH <= 0 || frameSrcH == 0 || frameSrcH == INT_MIN) return false;
  const int bpp = srcHasAlpha != 0 ? 4 : 3;
  const int rows = magnitude(frameSrcH);
  const int64_t rowBytes = checked_bytes(bpp, frameSrcW);
  const int64_t workingBytes = checked_bytes(static_cast<int64_t>(frameDstW) * frameDstH, 4);
  const int64_t outputTriple = checked_bytes(static_cast<int64_t>(frameDstW) * frameDstH, 3);
  if (rowBytes < 0 || workingBytes < 0 || outputTriple < 0) return false;
  const int64_t outputBytes = outputTriple / 2;
  // Rows closer together than a row's pixels cannot be uploaded; refusing them
  // here keeps a bad call from replacing the cached buffers of good ones.
  if (srcStride < rowBytes || checked_bytes(srcStride, rows) < 0) return false;

  const kestrix::runtime::ChannelDesc channel =
      rt.createChannelDesc(8, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned);
  const float fx = size_ratio(frameSrcW, frameDstW);
  const float fy = size_ratio(rows, frameDstH);

  const bool cached =
      srcArray != nullptr && srcW == frameSrcW && srcH == rows && dstW == frameDstW && dstH == frameDstH;
  if (!cached) {
    releaseFrameBuffers();
    void* working = nullptr;
    if (!ok(rt.malloc(&working, static_cast<std::size_t>(workingBytes)))) return false;
    imgDstRGB = static_cast<unsigned char*>(working);
    if (!ok(rt.memset(imgDstRGB, 0, static_cast<std::size_t>(workingBytes)))) return false;
    void* output = nullptr;
    if (!ok(rt.malloc(&output, static_cast<std::size_t>(outputBytes)))) return false;
    imgDstYuv = static_cast<unsigned char*>(output);
    if (!ok(rt.memset(imgDstYuv, 0, static_cast<std::size_t>(outputBytes)))) return false;
    if (!ok(rt.mallocArray(&srcArray, &channel, static_cast<std::size_t>(srcStride), static_cast<std::size_t>(rows),
                           0))) {
      srcArray = nullptr;
      return false;
    }
    // Room for the row ends of the narrowest rows (3-byte pixels) the array
    // takes; asked for once the device has taken the array, so that a pitch
    // past its limits costs no host memory of the frame's size.
    const std::size_t spare =
        static_cast<std::size_t>(srcStride - std::min<int64_t>(srcStride, 3 * int64_t{frameSrcW}));
    if (spare > 0) {
      rowEnds.reset(new (std::nothrow) unsigned char[spare * static_cast<std::size_t>(rows)]);
      if (rowEnds == nullptr) return false;
    }
    arrayWidth = srcStride;
    ++builds;
    srcW = frameSrcW;
    srcH = rows;
    dstW = frameDstW;
    dstH = frameDstH;
  }

  // The array may be narrower than this frame's rows, which the device refuses.
  if (!ok(rt.memcpy2DToArray(srcArray, 0, 0, src, static_cast<std::size_t>(srcStride),
                             static_cast<std::size_t>(rowBytes), static_cast<std::size_t>(rows),
                             MemcpyKind::kHostToDevice))) {
    return false;
  }
  if (!fillRowEnds(src, srcStride, static_cast<int>(rowBytes), bpp)) return false;
  if (!ok(rt.bindTextureToArray(&kestrix::module::textSrc, srcArray, &channel))) return false;

  const Index3 grid{static_cast<unsigned>(kestrix::kernels::blocks_for(frameDstW)),
                    static_cast<unsigned>(kestrix::kernels::blocks_for(frameDstH)), 1};
  const Index3 block = kestrix::kernels::kPixelBlock;
  const int stride = frameDstW * 4;

  // A launch the runtime refuses is skipped and a kernel fault shows at the
  // stage's wait; either fails the frame, but every later step still runs, so
  // the texture is unbound and the device left idle as on success.
  bool stagesRan = true;
  const auto stage = [&](bool launched) {
    const bool waited = ok(rt.threadSynchronize());
    stagesRan = stagesRan && launched && waited;
  };
  using kestrix::module::launch;
  const ScaleFrame scaleFrame{frameSrcW, rows, srcStride, imgDstRGB, frameDstW, frameDstH, stride, fx, fy, bpp};
  const kestrix::Scaler chosen = kestrix::resolve_scaler(scaler, frameSrcW, rows, frameDstW, frameDstH);
  stage(scaler_row(chosen, fx, fy).launch(rt, grid, block, scaleFrame));

  if (alphaFlag == 1 && imgAlpha != nullptr && aW > 0 && aH != 0) {
    stage(launch<Kernel::kAlpha>(rt, Index3{static_cast<unsigned>(aW), static_cast<unsigned>(magnitude(aH)), 1},
                                 Index3{1, 1, 1}, imgDstRGB, frameDstW, frameDstH, stride, imgAlpha, aW, aH, aStride));
  }

  const kestrix::FrameLayout layout = kestrix::layout_for(outFormat);
  if (layout == kestrix::FrameLayout::kNv12) {
    stage(launch<Kernel::kToNv12>(rt, grid, block, imgDstRGB, frameDstW, frameDstH, stride, imgDstYuv));
  } else {
    stage(launch<Kernel::kToYuv>(rt, grid, block, imgDstRGB, frameDstW, frameDstH, stride, imgDstYuv));
  }

  rt.unbindTexture(&kestrix::module::textSrc);

  // A bottom-up frame's copy back reverses each plane's rows, which a device
  // does as it writes them where it can, instead of a second pass over the
  // frame here. The bytes no plane covers are the same set in either order,
  // so filling them after the flip gives what filling them before does.
  const std::size_t bytes = static_cast<std::size_t>(outputBytes);
  const Status copied =
      frameSrcH < 0
          ? rt.memcpyFlipped(dst, imgDstYuv, bytes,
                             kestrix::runtime::FramePlanes{frameDstW, frameDstH, layout == kestrix::FrameLayout::kNv12})
          : rt.memcpy(dst, imgDstYuv, bytes, MemcpyKind::kDeviceToHost);
  if (!ok(copied)) return false;
  kestrix::fill_uncovered_bytes(frameDstW, dst, frameDstH, layout);
  return stagesRan;
}

bool videoScale::fillRowEnds(const unsigned char* src, int srcStride, int rowBytes, int bpp) {
  // The scalers' right-edge taps land past the row; repeating the last pixel
  // there gives every channel its own value, and every byte is written afresh
  // so no earlier frame shows through.
  if (arrayWidth <= rowBytes) return true;
  const std::size_t spare = static_cast<std::size_t>(arrayWidth - rowBytes);
  const std::size_t rows = static_cast<std::size_t>(srcH);
  const std::size_t pixel = static_cast<std::size_t>(bpp);
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* last = src + r * static_cast<std::size_t>(srcStride) + (rowBytes - bpp);
    unsigned char* out = rowEnds.get() + r * spare;
    std::memcpy(out, last, std::min(pixel, spare));
    for (std::size_t done = pixel; done < spare; done *= 2) std::memcpy(out + done, out, std::min(done, spare - done));
  }
  return ok(device().memcpy2DToArray(srcArray, static_cast<std::size_t>(rowBytes), 0, rowEnds.get(), spare, spare, rows,
                                     MemcpyKind::kHostToDevice));
}

bool videoScale::setAlpha(const unsigned char* picture, int width, int height, int stride) {
  if (picture == nullptr) return false;
  if (width <= 0) return false;
  if (height == 0 || height == INT_MIN) return false;
  // The products are formed in 64 bits: a wrapped one would pass the stride
  // test or size a buffer far smaller than the blend reads.
  const int64_t rowBytes = checked_bytes(width, 4);
  if (rowBytes < 0 || stride < rowBytes) return false;
  const int64_t bytes = checked_bytes(magnitude(height), stride);
  if (bytes < 0) return false;

  Runtime& rt = device();
  if (imgAlpha != nullptr) rt.free(std::exchange(imgAlpha, nullptr));
  void* copy = nullptr;
  if (!ok(rt.malloc(&copy, static_cast<std::size_t>(bytes)))) return false;
  // A buffer that fails its fill or copy is dropped, so that the recorded
  // sizes never describe a buffer they do not match.
  if (!ok(rt.memset(copy, 0, static_cast<std::size_t>(bytes))) ||
      !ok(rt.memcpy(copy, picture, static_cast<std::size_t>(bytes), MemcpyKind::kHostToDevice))) {
    rt.free(copy);
    return false;
  }
  imgAlpha = static_cast<unsigned char*>(copy);
  aW = width;
  aH = height;
  aStride = stride;
  return true;
}

void videoScale::setAlphaFlag(int flag) { alphaFlag = flag != 0 ? 1 : 0; }

unsigned long kestrix::device_resets() { return resets.load(std::memory_order_acquire); }
