#include "bench/floors.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"

namespace kxbench {
namespace {

namespace k = kestrix::kernels;

// Operations per channel, from the kernels' bodies: the cubic through four
// samples is 3 differences and 12 further roundings (15); the horizontal form
// 3 fused multiply-adds, the vertical one 3 more multiplies (6); a byte
// leaves through one truncation.
constexpr double kCoefficientSet = 15, kHorizontal = 3, kVertical = 6, kToByte = 1;
// The converter per pixel, in 32-bit lanes with 16-bit multiply-add pairs: Y
// two pair products, an add and a shift (4); U and V the same (8); the 2 x 2
// block's sums and its rounding, a quarter per pixel (10 / 4).
constexpr double kConvertPerPixel = 4 + 8 + 10.0 / 4;

struct Axis {
  int distinct = 0;    // source positions that some output with a fraction uses
  int fractional = 0;  // outputs with a fraction other than 0
};

Axis cubic_axis(int src, int dst) {
  const float ratio = k::fdiv(k::i2f(src), k::i2f(dst));
  std::set<int> wholes;
  Axis a;
  for (int i = 0; i < dst; ++i) {
    const k::CubicPosition p = k::cubic_position(ratio, i);
    if (p.fraction != 0.0f) {
      ++a.fractional;
      wholes.insert(p.whole);
    }
  }
  a.distinct = static_cast<int>(wholes.size());
  return a;
}

OperationCount bicubic(const Workload& w) {
  const Axis x = cubic_axis(w.srcW, w.dstW), y = cubic_axis(w.srcH, w.dstH);
  OperationCount c;
  // Samples turn into floats once each.
  const double samples = 3.0 * w.srcW * w.srcH;
  // Horizontal: every source row a vertical tap or a copied row reads (all of
  // them, for an enlargement), a set per source column a fractional output
  // column uses, the evaluation per such column; columns without a fraction
  // are their samples.
  const double rows = w.srcH;
  const double horizontal = rows * 3 * (x.distinct * kCoefficientSet + x.fractional * kHorizontal);
  // Vertical: a set per output column and source row that a fractional
  // output row uses, the evaluation per fractional output pixel; every pixel
  // leaves as a byte.
  const double vertical = 3.0 * w.dstW * (y.distinct * kCoefficientSet + y.fractional * kVertical);
  c.scale = samples + horizontal + vertical + 3.0 * w.dstW * w.dstH * kToByte;
  return c;
}

// The area sum is one chain per output pixel and channel in a fixed order, so
// nothing in it is shared: per box of nx x ny samples, the corners cost two
// roundings each, the edge samples one, the inner ones one add, then the
// truncation, conversion, division and truncation of the byte.
OperationCount area(const Workload& w) {
  const float fx = k::fdiv(k::i2f(w.srcW), k::i2f(w.dstW));
  const float fy = k::fdiv(k::i2f(w.srcH), k::i2f(w.dstH));
  std::vector<int> nx(static_cast<std::size_t>(w.dstW)), ny(static_cast<std::size_t>(w.dstH));
  for (int i = 0; i < w.dstW; ++i) {
    const k::AreaSpan s = k::area_span(fx, i);
    nx[static_cast<std::size_t>(i)] = s.last - s.first + 1;
  }
  for (int j = 0; j < w.dstH; ++j) {
    const k::AreaSpan s = k::area_span(fy, j);
    ny[static_cast<std::size_t>(j)] = s.last - s.first + 1;
  }
  double perChannel = 0;
  for (int a : nx) {
    for (int b : ny) {
      const double corners = (a > 1 ? 2 : 1) * (b > 1 ? 2 : 1);
      const double edges = (a > 1 ? 2 : 1) * (b - 2 > 0 ? b - 2 : 0) + (b > 1 ? 2 : 1) * (a - 2 > 0 ? a - 2 : 0);
      const double inner = (a - 2 > 0 ? a - 2 : 0) * static_cast<double>(b - 2 > 0 ? b - 2 : 0);
      perChannel += 2 * corners + edges + inner + 3;  // + truncation, conversion, truncation
    }
  }
  OperationCount c;
  c.scale = 3.0 * w.srcW * w.srcH + 3 * perChannel;  // samples converted once each
  c.divide = 3.0 * w.dstW * w.dstH;
  return c;
}

using Clock = std::chrono::steady_clock;

// Independent chains of an add and a multiply (two operations a step), and
// of a division, on vectors of `Bytes` bytes.
typedef float Vector4 __attribute__((vector_size(16)));
typedef float Vector8 __attribute__((vector_size(32)));
typedef float Vector16 __attribute__((vector_size(64)));

template <class Vector, int Bytes>
struct Loops {
  static constexpr int kChains = 12;
  // Every chain's result is used, so none is left out.
  __attribute__((always_inline)) static void keep(const Vector (&acc)[kChains]) {
    float sum = 0;
    for (int i = 0; i < kChains; ++i) {
      for (int l = 0; l < Bytes / 4; ++l) sum += acc[i][l];
    }
    volatile float sink = sum;
    (void)sink;
  }
  __attribute__((always_inline)) static double operations(long steps) {
    Vector acc[kChains], m, a;
    for (int l = 0; l < Bytes / 4; ++l) {
      m[l] = 0.9999f;
      a[l] = 1e-4f;
    }
    for (int i = 0; i < kChains; ++i) acc[i] = m * static_cast<float>(i + 1);
    const auto t0 = Clock::now();
    for (long s = 0; s < steps; ++s) {
      for (int i = 0; i < kChains; ++i) acc[i] = (acc[i] + a) * m;  // no multiply-add to contract
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    keep(acc);
    return 2.0 * kChains * static_cast<double>(steps) / seconds;
  }
  __attribute__((always_inline)) static double divisions(long steps) {
    Vector acc[kChains], c;
    for (int l = 0; l < Bytes / 4; ++l) c[l] = 2.0f;
    for (int i = 0; i < kChains; ++i) acc[i] = c * static_cast<float>(i + 1);
    const auto t0 = Clock::now();
    for (long s = 0; s < steps; ++s) {
      for (int i = 0; i < kChains; ++i) acc[i] = c / acc[i];
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    keep(acc);
    return static_cast<double>(kChains) * static_cast<double>(steps) / seconds;
  }
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) double peak512(bool divide, long steps) {
  return divide ? Loops<Vector16, 64>::divisions(steps) : Loops<Vector16, 64>::operations(steps);
}
__attribute__((target("avx2"))) double peak256(bool divide, long steps) {
  return divide ? Loops<Vector8, 32>::divisions(steps) : Loops<Vector8, 32>::operations(steps);
}
#endif
double peak128(bool divide, long steps) {
  return divide ? Loops<Vector4, 16>::divisions(steps) : Loops<Vector4, 16>::operations(steps);
}

// The best of a few runs: other work on the machine only ever slows a run.
template <class Run>
double best_of(Run run) {
  double best = 0;
  for (int i = 0; i < 7; ++i) {
    const double r = run();
    if (r > best) best = r;
  }
  return best;
}

}  // namespace

OperationCount count_operations(const Workload& w) {
  OperationCount c = w.shrinks() ? area(w) : bicubic(w);
  c.convert = kConvertPerPixel * w.dstW * w.dstH;
  return c;
}

const VectorPeak& vector_peak() {
  static const VectorPeak peak = [] {
    VectorPeak p;
    double (*run)(bool, long) = peak128;
    p.lanes = 4;
    p.width = "SSE";
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      run = peak512;
      p.lanes = 16;
      p.width = "AVX-512";
    } else if (__builtin_cpu_supports("avx2")) {
      run = peak256;
      p.lanes = 8;
      p.width = "AVX2";
    }
#endif
    p.operations = best_of([&] { return run(false, 2000000); });
    p.divisions = best_of([&] { return run(true, 200000); });
    return p;
  }();
  return peak;
}

ArithmeticTime arithmetic_time(const OperationCount& c) {
  const VectorPeak& p = vector_peak();
  return ArithmeticTime{c.scale / (p.lanes * p.operations) + c.divide / (p.lanes * p.divisions),
                        c.convert / (p.lanes * p.operations)};
}

}  // namespace kxbench
