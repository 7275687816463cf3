#!/usr/bin/env python3
"""Writes the seed corpus of the tool fuzz target (see tool_fuzz.cpp for the
input layout): PNG pictures of every colour type, bit depth and interlacing,
with and without colour chunks, overlays, and raw streams with their options.
The fuzzer mutates from there."""
import os
import struct
import sys
import zlib

RAW, OVERLAY, BOTTOM_UP, SIZE, FORMAT, FRAMES, FILTER, FPS = (1 << i for i in range(8))
Y4M, YUV, NV12, I420 = range(4)
FILTERS = ["auto", "bicubic", "area", "bilinear", "bicubic24", "bspline"]
RATES = ["30", "1", "30000/1001", "29.97"]


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def png(w, h, colour, depth, pixel, interlace=False, extra=b"", palette=None, trns=None):
    """pixel(x, y) gives the samples of one pixel; rows use every filter type."""
    top = (1 << depth) - 1

    def scanlines(xs, ys):
        data = b""
        for y in ys:
            row = pack_row([min(s, top) for x in xs for s in pixel(x, y)], depth)
            data += b"\x00" + row  # filter type 0; the fuzzer finds the others
        return data

    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            xs, ys = list(range(x0, w, dx)), list(range(y0, h, dy))
            if xs and ys:
                raw += scanlines(xs, ys)
    else:
        raw = scanlines(list(range(w)), list(range(h)))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, int(interlace)))
    out += extra
    if palette:
        out += chunk(b"PLTE", bytes(c for rgb in palette for c in rgb))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def wave(x, y, k):
    return (x * 37 + y * 71 + k * 101) % 256


def seed(flags=0, kind=Y4M, in_size=(8, 4), fmt=1, stride=0, size=(16, 8), filt=0, frames=1, fps=0, data=b"",
         overlay=b""):
    side = lambda v: v - 1
    header = bytes([flags, kind, side(in_size[0]), side(in_size[1]), fmt, stride, side(size[0]), side(size[1]),
                    filt, frames, fps])
    return header + struct.pack("<H", len(data)) + data + overlay


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "tool_corpus")
    os.makedirs(out_dir, exist_ok=True)
    gamma = chunk(b"gAMA", struct.pack(">I", 45455))
    srgb = chunk(b"sRGB", b"\x00")
    chrm = chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))
    linear = chunk(b"gAMA", struct.pack(">I", 100000))
    rgba8 = png(16, 8, 6, 8, lambda x, y: [wave(x, y, k) for k in range(4)])
    logo = png(6, 4, 6, 8, lambda x, y: [200, 40 * x, 60 * y, (x * 50) % 256])
    seeds = {
        "png_rgba8": seed(data=rgba8),
        "png_rgb8_gamma": seed(data=png(8, 6, 2, 8, lambda x, y: [wave(x, y, k) for k in range(3)], extra=gamma)),
        "png_grey8": seed(data=png(8, 8, 0, 8, lambda x, y: [wave(x, y, 0)])),
        "png_grey1": seed(data=png(10, 4, 0, 1, lambda x, y: [(x + y) & 1])),
        "png_grey4_srgb": seed(data=png(6, 6, 0, 4, lambda x, y: [x + y], extra=srgb)),
        "png_grey16": seed(data=png(4, 4, 0, 16, lambda x, y: [x * 16000 + y * 100])),
        "png_grey_alpha8": seed(data=png(8, 2, 4, 8, lambda x, y: [wave(x, y, 0), x * 30])),
        "png_palette2_trns": seed(data=png(8, 4, 3, 2, lambda x, y: [(x + y) % 4],
                                           palette=[(255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 9, 9)],
                                           trns=b"\xff\x80")),
        "png_rgb16_plain": seed(data=png(4, 2, 2, 16, lambda x, y: [x * 20000, y * 30000, 40000])),
        "png_rgb16_srgb": seed(data=png(4, 2, 2, 16, lambda x, y: [x * 20000, y * 30000, 40000], extra=srgb)),
        "png_rgb16_linear": seed(data=png(4, 2, 2, 16, lambda x, y: [x * 20000, y * 30000, 40000], extra=linear)),
        "png_rgba16_interlaced": seed(data=png(10, 6, 6, 16, lambda x, y: [x * 6000, y * 9000, 123, 65535 - x],
                                               interlace=True)),
        "png_rgb8_interlaced_chrm": seed(data=png(9, 9, 2, 8, lambda x, y: [wave(x, y, k) for k in range(3)],
                                                  interlace=True, extra=gamma + chrm), flags=SIZE, size=(18, 18)),
        "png_overlay_bottom_up_nv12": seed(flags=OVERLAY | BOTTOM_UP | SIZE | FORMAT, kind=NV12 | 128, size=(32, 16),
                                           data=rgba8, overlay=logo),
        "png_overlay_too_large": seed(flags=OVERLAY, data=png(4, 4, 2, 8, lambda x, y: [1, 2, 3]), overlay=rgba8),
        "png_filter_fps": seed(flags=FILTER | FPS, filt=5, fps=2, data=rgba8),
        "png_shrink_area": seed(flags=SIZE | FILTER, kind=I420, size=(8, 4), filt=2, data=rgba8),
        "raw_bgra_two_frames": seed(flags=RAW | SIZE, in_size=(8, 4), fmt=1, size=(16, 8),
                                    data=bytes(wave(i, 3, 1) for i in range(8 * 4 * 4 * 2))),
        "raw_bgr24_stride_bottom_up": seed(flags=RAW | BOTTOM_UP | SIZE | FRAMES | FILTER, kind=YUV, in_size=(7, 3),
                                           fmt=0, stride=4 + 8 * 3, size=(14, 6), frames=1, filt=3,
                                           data=bytes(wave(i, 1, 2) for i in range(24 * 3))),
        "raw_partial_frame": seed(flags=RAW, in_size=(4, 2), fmt=1, size=(4, 2), data=bytes(range(40))),
        "raw_empty": seed(flags=RAW, in_size=(4, 2), fmt=0, data=b""),
        "raw_overlay_bicubic24": seed(flags=RAW | OVERLAY | SIZE | FILTER, in_size=(6, 4), fmt=1, size=(12, 8),
                                      filt=4, data=bytes(wave(i, 5, 0) for i in range(6 * 4 * 4)), overlay=logo),
        "raw_short_stride": seed(flags=RAW, in_size=(6, 2), fmt=1, stride=3, data=bytes(48)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out_dir}")


if __name__ == "__main__":
    main()
