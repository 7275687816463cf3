#!/usr/bin/env python3
"""Writes the seed corpus of the exports fuzz target (see exports_fuzz.cpp for
the input layout). Each seed is a short, meaningful call sequence; the fuzzer
mutates from there."""
import os
import random
import struct
import sys

INT_MAX, INT_MIN = 2**31 - 1, -2**31
SMALL = [-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65]
LARGE = [46341, 65535, 65536, 1 << 20, 1 << 29, 0x2AAAAAAB, INT_MAX, INT_MIN]
HAS_ALPHA = [0, 1, -1, 2, 255, INT_MIN]
FORMATS = [0, 11, -1, 10, 12, INT_MAX, INT_MIN]
FLAGS = [0, 1, -1, 5, INT_MIN, 2]
STRIDES = ["row", "row-1", "row+1", "row+u8", "0", "-row", "3/4", "4/3", "2^20", "INT_MAX", "i32", "row+16*u8"]


def size(v):
    if v in SMALL:
        return bytes([SMALL.index(v)])
    if 0 <= v <= 95:
        return bytes([128 + v])
    if -2 <= v <= 4096:
        return bytes([224]) + struct.pack("<H", v + 2)
    return bytes([248 + LARGE.index(v)])


def stride(kind, extra=0):
    out = bytes([STRIDES.index(kind)])
    if kind in ("row+u8", "row+16*u8"):
        out += bytes([extra])
    if kind == "i32":
        out += struct.pack("<i", extra)
    return out


def frame(srcW, srcH, dstW, dstH, alpha=1, fmt=0, stride_kind="row", extra=0, pointers=0, reserved=0):
    flip = 1 if srcH < 0 else 0
    return (bytes([0, pointers, HAS_ALPHA.index(alpha), FORMATS.index(fmt)]) + size(srcW) + size(abs(srcH)) +
            bytes([flip]) + stride(stride_kind, extra) + size(dstW) + size(dstH) + bytes([reserved]))


def same(alpha=1, fmt=0, flip=0, stride_kind="row", extra=0, pointers=0):
    return bytes([9, pointers, HAS_ALPHA.index(alpha), FORMATS.index(fmt), flip]) + stride(stride_kind, extra)


def overlay(aW, aH, stride_kind="row", extra=0, pointers=0):
    return bytes([5, pointers]) + size(aW) + size(abs(aH)) + bytes([1 if aH < 0 else 0]) + stride(stride_kind, extra)


def flag(v):
    return bytes([7, FLAGS.index(v)])


CLEANUP = bytes([8])
END = bytes([0xFF])


def normal(*calls):
    return bytes([0]) + b"".join(calls)


def faulty(nth, *calls):
    return bytes([3]) + struct.pack("<H", nth - 1) + b"".join(calls)


def pixels(seed, n=192):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


SEEDS = {
    "shrink_i420": normal(frame(64, 48, 32, 24), END, pixels(1)),
    "enlarge_nv12_24bit": normal(frame(17, 15, 33, 31, alpha=0, fmt=11), END, pixels(2)),
    "bottom_up_both_formats": normal(frame(32, -24, 16, 12), same(fmt=11, flip=1), END, pixels(3)),
    "block_edges": normal(frame(15, 16, 17, 16), frame(16, 17, 15, 17, alpha=0), frame(33, 31, 32, 33), END, pixels(4)),
    "overlay_blended": normal(overlay(8, 6), flag(1), frame(48, 32, 24, 16), overlay(5, -7, "row+1"),
                              frame(48, 32, 24, 16), END, pixels(5)),
    "overlay_larger_than_frame": normal(overlay(40, 30, "row+u8", 3), flag(5), frame(16, 12, 16, 12), END, pixels(6)),
    "overlay_bad_shapes": normal(overlay(8, 6, "row-1"), overlay(0, 6), overlay(8, 0), overlay(1 << 29, 1, "INT_MAX"),
                                 overlay(16, 65536, "row+16*u8", 255), overlay(8, 6, pointers=1), END),
    "stride_reuse_24_to_32bit": normal(frame(32, 24, 16, 12, alpha=0), same(alpha=1), same(alpha=1, stride_kind="row+1"),
                                       CLEANUP, same(alpha=1), END, pixels(8)),
    "strides_below_and_odd": normal(frame(20, 10, 10, 10, stride_kind="row-1"), frame(20, 10, 10, 10, stride_kind="0"),
                                    frame(20, 10, 10, 10, stride_kind="-row"), frame(21, 11, 9, 7, stride_kind="row+u8", extra=5),
                                    END),
    "overflowing_sizes": normal(frame(16, 16, 65536, 65536), frame(16, 16, 46341, 46341), frame(1 << 29, 4, 8, 8),
                                frame(16, 65536, 8, 8, stride_kind="row+16*u8", extra=255), END),
    "zero_and_negative": normal(frame(0, 8, 8, 8), frame(8, 0, 8, 8), frame(8, 8, -1, 8), frame(8, 8, 8, -2),
                                frame(-2, 8, 8, 8), frame(8, 8, 8, 8, pointers=1), frame(8, 8, 8, 8, pointers=2), END),
    "formats_and_flags": normal(frame(8, 8, 8, 8, fmt=-1), same(fmt=10), same(fmt=12), same(fmt=INT_MAX), same(fmt=INT_MIN),
                                flag(-1), flag(INT_MIN), flag(0), same(alpha=255), same(alpha=INT_MIN), END),
    "tiny_frames": normal(frame(1, 1, 1, 1), frame(1, 1, 2, 1), frame(2, 1, 1, 2), frame(3, 3, 1, 1, fmt=11), END),
    "wide_row": normal(frame(4096, 2, 4096, 1, alpha=0), frame(2, 2, 4096, 2, fmt=11), END, pixels(9)),
    "cleanup_in_between": normal(overlay(4, 4), flag(1), frame(16, 16, 8, 8), CLEANUP, frame(16, 16, 8, 8), CLEANUP,
                                 CLEANUP, END, pixels(10)),
}
# A failure at several points of a frame with an overlay: allocations, the
# upload, the launches and the copy back.
for nth in (1, 2, 4, 7, 10, 12, 20, 30, 36, 40):
    SEEDS["fault_%02d" % nth] = faulty(nth, overlay(6, 4), flag(1), frame(24, 18, 40, 30), frame(32, -24, 16, 12, fmt=11),
                                       END, pixels(nth, 64))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(SEEDS), out))


if __name__ == "__main__":
    main()
