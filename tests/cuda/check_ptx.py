#!/usr/bin/env python3
"""Static check of the kernels' PTX, one file per architecture nvcc built.

The kernel bodies fix every rounding: each float add, subtract, multiply,
fused multiply-add and division rounds to nearest on its own (.rn), nothing is
flushed to zero (.ftz), no division or reciprocal is approximate, conversions
to int truncate (.rzi), and nvcc fuses exactly the multiply-adds the bodies
write as ffma (it is run with -fmad=false, so there are no others).
"""
import re
import sys

# fma.rn.f32 per kernel as nvcc lays the body out. Bodies without loops have
# one count everywhere; the area and B-spline bodies loop over source pixels,
# and from sm_100 on nvcc keeps those loops rolled, so the count there is that
# of one trip.
FMAS = {
    "cuda_img_to_yuv": {0},
    "cuda_img_to_nv12": {0},
    "cuda_img_alpha": {0},
    "cuda_img_scale_bilinear_texture": {9},  # three a channel
    # A channel: three for each of the four rows, three for the column.
    "cuda_img_scale_bicubic": {45},
    "cuda_img_scale_bicubic_rgb24": {45},
    "kestrix_scale_true_cubic": {45},
    "cuda_img_scale_cubic": {73, 35},  # unrolled (sm_75 to sm_90), rolled (sm_100 on)
    "cuda_img_scale_area": {33, 17},
    # A 2x2 block of any of its scalers' pixels: four pixels of each cubic
    # (2 x 180) plus four area pixels' sums, 124 unrolled (sm_75 to sm_90) or
    # 60 rolled (sm_100 on). Blend and convert fuse nothing.
    "kestrix_fused_frame": {484, 420},
}
ROLLED_FROM = 100

FORBIDDEN = [
    (re.compile(r"\.ftz\b"), "flushes denormals to zero"),
    (re.compile(r"\.approx\b"), "approximates"),
    (re.compile(r"\.full\b"), "divides approximately"),
    (re.compile(r"^\s*(@!?%p\d+\s+)?(rcp|rsqrt|sqrt|ex2|lg2|sin|cos|tanh)\."), "approximates a function"),
    (re.compile(r"^\s*(@!?%p\d+\s+)?mad(\.rn)?\.f(32|64)\b"), "contracts a multiply and an add"),
]
FLOAT_ARITH = re.compile(r"(add|sub|mul|fma|div)(\.[a-z0-9]+)*\.f(32|64)")
TO_INT = re.compile(r"cvt(\.[a-z0-9]+)*\.[su](8|16|32|64)\.f(16|32|64)")


def check(path):
    errors = []
    arch = int(re.search(r"compute_(\d+)", path).group(1)) if re.search(r"compute_(\d+)", path) else 0
    fmas = {}
    kernel = None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            code = line.split("//", 1)[0]
            entry = re.match(r"\s*\.visible \.entry (\w+)\(", code)
            if entry:
                kernel = entry.group(1)
                fmas[kernel] = 0
                continue
            if not code.strip():
                continue
            where = f"{path}:{number}: {code.strip()}"
            for pattern, why in FORBIDDEN:
                if pattern.search(code):
                    errors.append(f"{where}: {why}")
            words = code.split()
            op = words[1] if words[0].startswith("@") and len(words) > 1 else words[0]
            if FLOAT_ARITH.fullmatch(op) and ".rn." not in op:
                errors.append(f"{where}: float arithmetic that does not round to nearest on its own")
            if TO_INT.fullmatch(op) and ".rzi." not in op:
                errors.append(f"{where}: conversion to int that does not truncate")
            if kernel and re.search(r"\bfma\.rn\.f32\b", code):
                fmas[kernel] += 1
    for name, allowed in FMAS.items():
        if name not in fmas:
            errors.append(f"{path}: no kernel {name}")
            continue
        expected = sorted(allowed)
        if len(expected) == 2:
            expected = [max(allowed)] if arch < ROLLED_FROM else [min(allowed)]
        if fmas[name] not in expected:
            errors.append(f"{path}: {name} has {fmas[name]} fused multiply-adds, its body asks for {expected[0]}")
    for name in fmas:
        if name not in FMAS:
            errors.append(f"{path}: kernel {name} is not known to this check")
    return errors


def main(paths):
    if not paths:
        print("usage: check_ptx.py FILE.ptx...", file=sys.stderr)
        return 2
    errors = []
    for path in paths:
        errors += check(path)
    for e in errors:
        print(e)
    if errors:
        print(f"PTX check: {len(errors)} problems in {len(paths)} files")
        return 1
    print(f"PTX check: {len(paths)} architectures, {len(FMAS)} kernels each: every float operation .rn, no .ftz, "
          "no approximate division, truncating conversions to int, fused multiply-adds as the bodies ask")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
