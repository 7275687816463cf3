#!/usr/bin/env bash
# Builds and runs the benchmark with the peers found, then prints the medians
# (ms per frame) and the ratio table of kestrix against swscale, libyuv, the
# fastest peer, the exact floor and the read+write floor, the bottom-up and
# wake-up tables, and plots the ratios (PNG). KESTRIX_JOBS (6) sets the build's jobs.
# Arguments go to kestrix_bench, e.g. --threads=1,2,all, --warm or
# --benchmark_filter=W1. KESTRIX_BENCH_REPS (21) and KESTRIX_BENCH_MIN_TIME
# (0.2 s) set the repetitions; KESTRIX_BENCH_PLOT the PNG's path.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIX_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${KESTRIX_JOBS:-6}" --target kestrix_bench >/dev/null
json="$build/bench.json"
plot=${KESTRIX_BENCH_PLOT:-$build/bench.png}
[ -n "${KESTRIX_BENCH_REPRINT:-}" ] || "$build/bench/kestrix_bench" --benchmark_repetitions="${KESTRIX_BENCH_REPS:-21}" \
  --benchmark_min_time="${KESTRIX_BENCH_MIN_TIME:-0.2}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null 2>&1
machine="$(nproc) threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "machine: $machine"
# Debian's matplotlib belongs to the system Python, which a PATH python3 may not be.
py=python3
if ! python3 -c 'import matplotlib' 2>/dev/null && [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  py=/usr/bin/python3
fi
"$py" bench/report.py "$json" --plot "$plot" --machine "$machine"
