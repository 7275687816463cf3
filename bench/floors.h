// The floors a workload's time is read against.
//
// The read+write floor streams the source once and writes the output once, in
// one parallel region over several frames, so that its threads are already
// running: waking a pool is kestrix's cost, not the floor's.
//
// The exact-arithmetic floor counts the vector operations that the kernels'
// roundings leave no way around, after every sharing that keeps the bytes
// (a cubic's coefficient set once per source column and row, a source row's
// horizontal values once for all output rows that use it, nothing at all
// where a fraction is 0), and turns them into time at this machine's
// measured peak for its widest vectors.
#pragma once

#include "bench/workloads.h"

namespace kxbench {

// Lane operations of one frame, by what they run on.
struct OperationCount {
  double scale = 0;    // the scaler's adds, multiplies, fused multiply-adds and conversions
  double divide = 0;   // the area scaler's divisions (their own, slower, peak)
  double convert = 0;  // the colour converter's 32-bit integer operations
};
OperationCount count_operations(const Workload& w);

// One core's peak, measured once with a small loop of independent vector
// operations on the widest vectors this CPU has.
struct VectorPeak {
  int lanes = 0;           // 32-bit lanes per vector
  const char* width = "";  // e.g. "AVX-512"
  double operations = 0;   // vector adds and multiplies per second
  double divisions = 0;    // vector float divisions per second
};
const VectorPeak& vector_peak();

// Seconds for `count` on one core at that peak.
struct ArithmeticTime {
  double scale, convert;
  double total() const { return scale + convert; }
};
ArithmeticTime arithmetic_time(const OperationCount& count);

}  // namespace kxbench
