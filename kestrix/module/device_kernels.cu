// The module's kernels as CUDA __global__ entries, compiled by nvcc into the
// device image the library carries (device code only: the host reaches the
// entries through the driver, by name). Each entry builds the thread context
// from the hardware indices and runs the same body that the CPU device runs,
// so there is one text of every kernel.
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/fused_frame.h"
#include "kestrix/module/kernel_list.h"

// The source texture: one unsigned byte per element, unnormalised
// coordinates, point sampling, clamped on both axes. The host writes the
// object here when it makes the source buffer, not per frame; the name is
// unmangled so that the host finds it in the module by name.
extern "C" {
__constant__ cudaTextureObject_t textSrcObject;
}

namespace kestrix::kernels {

struct DeviceThread {
  Index3 blockIdx;
  Index3 threadIdx;

  __device__ static DeviceThread here() {
    return DeviceThread{{::blockIdx.x, ::blockIdx.y, ::blockIdx.z}, {::threadIdx.x, ::threadIdx.y, ::threadIdx.z}};
  }
  __device__ int fetch(float u, float v) const { return tex2D<unsigned char>(::textSrcObject, u, v); }
};

}  // namespace kestrix::kernels

using kestrix::kernels::DeviceThread;

extern "C" {

__global__ void cuda_img_to_yuv(unsigned char* imgDstRGB, int w, int h, int stride, unsigned char* imgDstYuv) {
  kestrix::kernels::cuda_img_to_yuv(DeviceThread::here(), imgDstRGB, w, h, stride, imgDstYuv);
}

__global__ void cuda_img_to_nv12(unsigned char* imgDstRGB, int w, int h, int stride, unsigned char* imgDstYuv) {
  kestrix::kernels::cuda_img_to_nv12(DeviceThread::here(), imgDstRGB, w, h, stride, imgDstYuv);
}

__global__ void cuda_img_scale_bilinear_texture(int srcW, int srcH, int srcStride, unsigned char* imgDstRGB, int dstW,
                                                int dstH, int dstStride) {
  kestrix::kernels::cuda_img_scale_bilinear_texture(DeviceThread::here(), srcW, srcH, srcStride, imgDstRGB, dstW, dstH,
                                                    dstStride);
}

__global__ void cuda_img_scale_bicubic_rgb24(int srcW, int srcH, int srcStride, unsigned char* imgDstRGB, int dstW,
                                             int dstH, int dstStride) {
  kestrix::kernels::cuda_img_scale_bicubic_rgb24(DeviceThread::here(), srcW, srcH, srcStride, imgDstRGB, dstW, dstH,
                                                 dstStride);
}

__global__ void cuda_img_scale_bicubic(int srcW, int srcH, unsigned char* imgDstRGB, int dstW, int dstH, int dstStride,
                                       int bpp) {
  kestrix::kernels::cuda_img_scale_bicubic(DeviceThread::here(), srcW, srcH, imgDstRGB, dstW, dstH, dstStride, bpp);
}

__global__ void cuda_img_scale_cubic(int srcW, int srcH, int srcStride, unsigned char* imgDstRGB, int dstW, int dstH,
                                     int dstStride, float fx, float fy) {
  kestrix::kernels::cuda_img_scale_cubic(DeviceThread::here(), srcW, srcH, srcStride, imgDstRGB, dstW, dstH, dstStride,
                                         fx, fy);
}

__global__ void cuda_img_scale_area(int srcW, int srcH, unsigned char* imgDstRGB, int dstW, int dstH, int dstStride,
                                    float fx, float fy, int bpp) {
  kestrix::kernels::cuda_img_scale_area(DeviceThread::here(), srcW, srcH, imgDstRGB, dstW, dstH, dstStride, fx, fy,
                                        bpp);
}

__global__ void cuda_img_alpha(unsigned char* imgDstRGB, int srcW, int srcH, int stride, unsigned char* imgAlpha,
                               int aW, int aH, int aStride) {
  kestrix::kernels::cuda_img_alpha(DeviceThread::here(), imgDstRGB, srcW, srcH, stride, imgAlpha, aW, aH, aStride);
}

__global__ void kestrix_scale_true_cubic(int srcW, int srcH, unsigned char* imgDstRGB, int dstW, int dstH,
                                         int dstStride, int bpp) {
  kestrix::kernels::kestrix_scale_true_cubic(DeviceThread::here(), srcW, srcH, imgDstRGB, dstW, dstH, dstStride, bpp);
}

// A frame's scale, blend and convert in one pass over a band of block rows.
// Not one of the listed kernels: the CUDA device finds it by name. The
// parameters stay in device memory beside the tables built with them.
__global__ void kestrix_fused_frame(const kestrix::kernels::FusedFrameParams* p, int blockRowBegin, int blockRowEnd) {
  kestrix::kernels::kestrix_fused_frame(DeviceThread::here(), p, blockRowBegin, blockRowEnd);
}

}  // extern "C"
