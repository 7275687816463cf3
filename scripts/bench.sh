#!/usr/bin/env bash
# Builds and runs the benchmark, then prints medians (ms per frame) with the
# kestrix/peer ratios. Arguments go to kestrix_bench, e.g. --threads=1,2,all,
# --warm or --benchmark_filter=W1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIX_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrix_bench >/dev/null
json="$build/bench.json"
[ -n "${KESTRIX_BENCH_REPRINT:-}" ] || "$build/bench/kestrix_bench" --benchmark_repetitions="${KESTRIX_BENCH_REPS:-7}" --benchmark_min_time="${KESTRIX_BENCH_MIN_TIME:-0.2}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null 2>&1
echo "machine: $(nproc) threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
python3 - "$json" <<'PY'
import json, sys, collections
data = json.load(open(sys.argv[1]))
med = collections.OrderedDict()
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    wl, impl, t = b["run_name"].split("/")[:3]
    unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
    med.setdefault(wl, {})[(impl, int(t))] = b["real_time"] * unit
threads = sorted({t for v in med.values() for (_, t) in v})
peers = []
for v in med.values():
    for (impl, t) in v:
        if impl not in ("kestrix", "floor") and impl not in peers:
            peers.append(impl)
cols = [("floor", t) for t in threads] + [("kestrix", t) for t in threads]
cols += [(p, t) for p in peers for t in threads if any((p, t) in v for v in med.values())]
print("| workload | " + " | ".join(f"{i} {t}t" for i, t in cols) + " |")
print("|---|" + "---:|" * len(cols))
for wl, v in med.items():
    print(f"| {wl} | " + " | ".join(f"{v[c]:.2f}" if c in v else "-" for c in cols) + " |")
print()
print("ratios kestrix/peer at the same thread count (below 1: kestrix faster); 'best' is the fastest peer")
hdr = [f"{p} {t}t" for p in peers + ["best"] for t in threads]
print("| workload | " + " | ".join(hdr) + " | kestrix all/floor all |")
print("|---|" + "---:|" * (len(hdr) + 1))
for wl, v in med.items():
    row = []
    for p in peers + ["best"]:
        for t in threads:
            k = v.get(("kestrix", t))
            if p == "best":
                cands = [v[(q, t)] for q in peers if (q, t) in v]
                ref = min(cands) if cands else None
            else:
                ref = v.get((p, t))
            row.append(f"{k / ref:.2f}" if k and ref else "-")
    top = max(threads)
    fl = v.get(("floor", top)); k = v.get(("kestrix", top))
    row.append(f"{k / fl:.2f}" if k and fl else "-")
    print(f"| {wl} | " + " | ".join(row) + " |")
PY
