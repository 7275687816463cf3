// Arithmetic used by every kernel body.
//
// Kernel bodies are compiled twice: by the host compiler for the CPU device and
// by nvcc as device code. Their results must agree bit for bit, so every
// float operation goes through one of these helpers, each rounding exactly
// once (round to nearest, ties to even). A multiply-add is fused only through
// ffma(); the host build is compiled with -ffp-contract=off and nvcc with
// -fmad=false so neither compiler fuses or reorders on its own.
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstring>

#if defined(__CUDACC__)
#define KX_HD __host__ __device__
#define KX_FORCEINLINE __forceinline__
#else
#define KX_HD
#define KX_FORCEINLINE inline __attribute__((always_inline))
#endif

#if defined(__FAST_MATH__)
#error "kestrix kernels must be compiled without fast-math"
#endif

namespace kestrix::kernels {

KX_HD KX_FORCEINLINE float fadd(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}

KX_HD KX_FORCEINLINE float fsub(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fsub_rn(a, b);
#else
  return a - b;
#endif
}

KX_HD KX_FORCEINLINE float fmul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// IEEE division, correctly rounded.
KX_HD KX_FORCEINLINE float fdiv(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

#if !defined(__CUDA_ARCH__)
// a * b + c with a single rounding, from double arithmetic alone: the product
// of two floats is exact in double, a TwoSum gives the sum's rounding error,
// and rounding the sum to odd before the final rounding to float keeps the two
// roundings from acting as two. Used where the C library's fmaf rounds twice:
// mingw-w64's sums in x87 extended precision and gets ties wrong
// (1.5f * (1 + 2^-23) - 2^-100 gives 0x3fc00002, not 0x3fc00001).
inline float fma_via_double(float a, float b, float c) {
  const double product = static_cast<double>(a) * static_cast<double>(b);
  const double addend = c;
  double sum = product + addend;
  const double addendPart = sum - product;
  const double productPart = sum - addendPart;
  const double error = (product - productPart) + (addend - addendPart);
  if (error != 0.0 && std::isfinite(sum)) {
    uint64_t bits;
    std::memcpy(&bits, &sum, sizeof(bits));
    if ((bits & 1) == 0) {
      // The exact value lies beyond sum on the error's side; take the odd
      // neighbour there.
      bits = (error > 0.0) == (sum > 0.0) ? bits + 1 : bits - 1;
      std::memcpy(&sum, &bits, sizeof(bits));
    }
  }
  return static_cast<float>(sum);
}
#endif

// a * b + c with a single rounding.
KX_HD KX_FORCEINLINE float ffma(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return __fmaf_rn(a, b, c);
#elif defined(__MINGW32__)
  return fma_via_double(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

KX_HD KX_FORCEINLINE double dadd(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dadd_rn(a, b);
#else
  return a + b;
#endif
}

KX_HD KX_FORCEINLINE double dsub(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dsub_rn(a, b);
#else
  return a - b;
#endif
}

KX_HD KX_FORCEINLINE double dmul(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dmul_rn(a, b);
#else
  return a * b;
#endif
}

// double to float, round to nearest.
KX_HD KX_FORCEINLINE float d2f(double a) {
#if defined(__CUDA_ARCH__)
  return __double2float_rn(a);
#else
  float f = static_cast<float>(a);
#if defined(__GNUC__) && !defined(__clang__)
  // GCC 12's SLP vectorizer may widen the unrounded double instead of this
  // float when the result is converted back to double; an opaque copy keeps
  // the rounding.
#if defined(__x86_64__) || defined(__i386__)
  __asm__("" : "+x"(f));
#else
  __asm__("" : "+m"(f));
#endif
#endif
  return f;
#endif
}

// int to float, round to nearest (exact for |i| < 2^24).
KX_HD KX_FORCEINLINE float i2f(int i) {
#if defined(__CUDA_ARCH__)
  return __int2float_rn(i);
#else
  return static_cast<float>(i);
#endif
}

// float to int, truncating toward zero. Like the device instruction, a NaN
// gives 0 and values beyond the int range saturate, so no input is undefined.
KX_HD KX_FORCEINLINE int f2i_rz(float a) {
#if defined(__CUDA_ARCH__)
  return __float2int_rz(a);
#else
  if (!(a == a)) return 0;
  if (a >= 2147483648.0f) return 2147483647;
  if (a < -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(a);
#endif
}

// double to int, truncating toward zero, with the same saturation.
KX_HD KX_FORCEINLINE int d2i_rz(double a) {
#if defined(__CUDA_ARCH__)
  return __double2int_rz(a);
#else
  if (!(a == a)) return 0;
  if (a >= 2147483648.0) return 2147483647;
  if (a <= -2147483649.0) return -2147483647 - 1;
  return static_cast<int>(a);
#endif
}

KX_HD KX_FORCEINLINE float ffloor(float a) {
#if defined(__CUDA_ARCH__)
  return floorf(a);
#else
  return std::floor(a);
#endif
}

KX_HD KX_FORCEINLINE float fminimum(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fminf(a, b);
#else
  return std::fmin(a, b);
#endif
}

KX_HD KX_FORCEINLINE float fmaximum(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return std::fmax(a, b);
#endif
}

// Aligned little-endian 32-bit pixel access for the working image.
KX_HD KX_FORCEINLINE uint32_t load_u32(const unsigned char* p) {
#if defined(__CUDA_ARCH__)
  return *reinterpret_cast<const uint32_t*>(p);
#else
  uint32_t v;
  std::memcpy(&v, p, 4);  // host bytes may belong to any object type
  return v;
#endif
}

KX_HD KX_FORCEINLINE void store_u32(unsigned char* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  *reinterpret_cast<uint32_t*>(p) = v;
#else
  std::memcpy(p, &v, 4);
#endif
}

// Four bytes at any alignment, assembled little-endian.
KX_HD KX_FORCEINLINE uint32_t load_u32_unaligned(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace kestrix::kernels
