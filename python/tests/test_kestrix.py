import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import kestrix
from conftest import REPO, frame, write_png

FORMATS = ["i420", "nv12"]
# (source size, output size): growing, the same size, shrinking, shrinking in one direction only.
SIZES = [((64, 48), (96, 72)), ((64, 48), (64, 48)), ((64, 48), (40, 30)), ((50, 40), (100, 20))]


def test_the_package_is_the_installed_build():
    assert "site-packages" in kestrix.__file__, kestrix.__file__
    assert kestrix.FILTERS[0] == "auto"
    assert set(kestrix.FILTERS) == {"auto", "specified", "cubic", "bicubic", "area", "bilinear", "bicubic24", "bspline"}
    assert set(kestrix.FILTER_DESCRIPTIONS) == set(kestrix.FILTERS)
    # The library's version, as its public header gives it.
    header = (REPO / "kestrix" / "kestrix.h").read_text()
    assert kestrix.__version__ == re.search(r'#define KESTRIX_VERSION_STRING "([^"]+)"', header).group(1)
    # ... and the version pip records for the distribution.
    assert importlib.metadata.version("kestrix") == kestrix.__version__
    package = os.path.dirname(kestrix.__file__)
    assert os.path.exists(os.path.join(package, "py.typed")) and os.path.exists(os.path.join(package, "__init__.pyi"))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("bpp", [3, 4])
@pytest.mark.parametrize("sizes", SIZES, ids=lambda s: f"{s[0][0]}x{s[0][1]}-{s[1][0]}x{s[1][1]}")
@pytest.mark.parametrize("bottom_up", [False, True], ids=["top-down", "bottom-up"])
def test_specified_gives_cu_processings_bytes(clib, fmt, bpp, sizes, bottom_up):
    (w, h), size = sizes
    src = frame(w, h, bpp)
    expected = clib.convert(src, w, h, bpp, w * bpp, size, fmt, bottom_up=bottom_up)
    got = kestrix.convert(src, size=size, format=fmt, bottom_up=bottom_up, filter="specified")
    assert got.dtype == np.uint8 and got.shape == (size[1] * 3 // 2, size[0])
    np.testing.assert_array_equal(got.ravel(), expected)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("bpp", [3, 4])
@pytest.mark.parametrize("filter", kestrix.FILTERS)
@pytest.mark.parametrize("size", [(88, 66), (36, 28)], ids=["grow", "shrink"])
def test_every_filter_gives_the_tools_bytes(tool, fmt, bpp, filter, size):
    """The tool hands the library rows with room for two more pixels; a frame
    in empty_frame() rows has that room, so even the right-most columns agree."""
    pixels = frame(60, 44, bpp, seed=7)
    src = kestrix.empty_frame((60, 44), bpp)
    src[:] = pixels
    expected = tool.convert(pixels, 60, 44, bpp, size, fmt, filter=filter)
    np.testing.assert_array_equal(kestrix.convert(src, size=size, format=fmt, filter=filter).ravel(), expected)


@pytest.mark.parametrize("bpp", [3, 4])
@pytest.mark.parametrize("size", [(88, 66), (36, 28)], ids=["grow", "shrink"])
@pytest.mark.parametrize("pad", [0, 1, 2, 9], ids=lambda p: f"pad{p}")
@pytest.mark.parametrize("filter", kestrix.FILTERS)
def test_same_bytes_as_the_library_at_every_stride(clib, frame_call, bpp, size, pad, filter):
    """Packed rows, room for one pixel (too little for the taps), the tool's
    room and wider rows: each is the library's own result for that stride,
    cu_processing for "specified" and process_frame for the others."""
    w, h = 60, 44
    big = frame(w + pad, h, bpp, seed=15)
    stride = (w + pad) * bpp
    expected = (clib.convert(big, w, h, bpp, stride, size, "i420") if filter == "specified" else
                frame_call.convert(big, w, h, bpp, stride, size, "i420", filter))
    np.testing.assert_array_equal(kestrix.convert(big[:, :w], size=size, filter=filter).ravel(), expected)


@pytest.mark.parametrize("bpp", [3, 4])
@pytest.mark.parametrize("filter", kestrix.FILTERS)
def test_row_stride_goes_to_the_library_uncopied(clib, tool, bpp, filter):
    w, h, pad = 40, 30, 9
    big = frame(w + pad, h, bpp, seed=3)
    view = big[:, :w]
    stride = (w + pad) * bpp
    assert view.strides[0] == stride and not view.flags.c_contiguous
    got = kestrix.convert(view, size=(80, 60), format="nv12", filter=filter).ravel()
    if filter == "specified":
        np.testing.assert_array_equal(got, clib.convert(big, w, h, bpp, stride, (80, 60), "nv12"))
    np.testing.assert_array_equal(got, tool.convert(big, w, h, bpp, (80, 60), "nv12", filter=filter, stride=stride))
    if filter == "specified":
        # With room past each row the bicubic taps at the right edge read the
        # last pixel again, with packed rows another channel: a packed copy of
        # the same pixels gives other bytes, so the stride was used.
        packed = kestrix.convert(np.ascontiguousarray(view), size=(80, 60), format="nv12", filter=filter)
        assert not np.array_equal(got, packed.ravel())
    if filter in ("auto", "cubic"):
        # The cubic clamps on pixels: any stride gives the same bytes.
        packed = kestrix.convert(np.ascontiguousarray(view), size=(80, 60), format="nv12", filter=filter)
        np.testing.assert_array_equal(got, packed.ravel())


def test_each_frame_is_as_if_converted_alone(clib):
    """The library keeps its source array at the first frame's row pitch; the
    package starts afresh when the pitch or pixel size changes, so a frame's
    bytes never depend on the frames before it."""
    w, h, size = 40, 30, (80, 60)
    bgr = frame(w, h, 3, seed=4)
    bgra = frame(w, h, 4, seed=5)
    wide = frame(w + 5, h, 4, seed=6)
    cases = [(bgr, bgr, w * 3), (bgra, bgra, w * 4), (wide[:, :w], wide, (w + 5) * 4), (bgra, bgra, w * 4),
             (bgr, bgr, w * 3)]
    converter = kestrix.Converter(size, filter="specified")
    for view, buffer, stride in cases:
        expected = clib.convert(buffer, w, h, view.shape[2], stride, size, "i420")
        np.testing.assert_array_equal(converter.convert(view).ravel(), expected)
    # A 32-bit frame through a 24-bit kernel and then through the area kernel.
    for filter in ["bicubic24", "area", "bspline", "auto", "specified"]:
        expected = kestrix.Converter(size, filter=filter).convert(bgra)
        np.testing.assert_array_equal(kestrix.Converter(size, filter=filter).convert(bgra), expected)


@pytest.mark.parametrize("fmt", FORMATS)
def test_bottom_up_and_reversed_views(clib, fmt):
    src = frame(48, 36, 4, seed=8)
    flipped = kestrix.convert(src, size=(96, 72), format=fmt, bottom_up=True)
    np.testing.assert_array_equal(kestrix.convert(src, size=(96, 72), format=fmt, bottom_up=True, filter="specified"),
                                  clib.convert(src, 48, 36, 4, 48 * 4, (96, 72), fmt, bottom_up=True).reshape(-1, 96))
    # A view with a negative row stride is bottom-up rows of the same memory.
    np.testing.assert_array_equal(kestrix.convert(src[::-1], size=(96, 72), format=fmt), flipped)
    np.testing.assert_array_equal(kestrix.convert(src[::-1], size=(96, 72), format=fmt, bottom_up=True),
                                  kestrix.convert(src, size=(96, 72), format=fmt))
    # Bottom-up output is the top-down output turned over, plane by plane.
    upright = kestrix.planes(kestrix.convert(src, size=(96, 72), format=fmt), 96, 72, fmt)
    for plane, turned in zip(upright, kestrix.planes(flipped, 96, 72, fmt)):
        np.testing.assert_array_equal(turned, plane[::-1])


def logo(w, h, seed=9):
    pixels = frame(w, h, 4, seed=seed)
    pixels[: h // 3, :, 3] = 255  # opaque, clear and soft parts
    pixels[h // 3: 2 * h // 3, :, 3] = 0
    return pixels


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("bottom_up", [False, True], ids=["top-down", "bottom-up"])
@pytest.mark.parametrize("filter", ["auto", "bilinear"])
def test_overlay_gives_the_tools_bytes(tool, tmp_path, fmt, bottom_up, filter):
    src = frame(64, 48, 4, seed=10)
    mark = logo(20, 12)
    png = write_png(tmp_path / "logo.png", mark)
    expected = tool.convert(src, 64, 48, 4, (64, 48), fmt, filter=filter, bottom_up=bottom_up, overlay_png=png)
    got = kestrix.convert(src, format=fmt, filter=filter, bottom_up=bottom_up, overlay=mark).ravel()
    np.testing.assert_array_equal(got, expected)
    assert not np.array_equal(got, kestrix.convert(src, format=fmt, filter=filter, bottom_up=bottom_up).ravel())
    # Premultiplied by the caller, with the tool's rounding.
    alpha = mark[:, :, 3:].astype(np.uint32)
    pre = mark.copy()
    pre[:, :, :3] = (mark[:, :, :3] * alpha + 127) // 255
    np.testing.assert_array_equal(
        kestrix.convert(src, format=fmt, filter=filter, bottom_up=bottom_up, overlay=pre, premultiplied=True).ravel(),
        expected)


def test_overlay_larger_than_the_frame_and_any_strides(tool, tmp_path):
    src = frame(24, 16, 3, seed=11)
    mark = logo(40, 30)
    expected = tool.convert(src, 24, 16, 3, (24, 16), "i420", overlay_png=write_png(tmp_path / "big.png", mark))
    np.testing.assert_array_equal(kestrix.convert(src, overlay=mark).ravel(), expected)
    # The overlay is copied, so any layout of it will do.
    fortran = np.asfortranarray(mark)
    np.testing.assert_array_equal(kestrix.convert(src, overlay=fortran).ravel(), expected)


def test_converters_keep_their_own_overlays():
    """Each converter blends its own overlay, also when they take turns, run
    in threads and share the one-shot convert() with others."""
    src = frame(64, 48, 4, seed=12)
    marks = [logo(16, 10, seed=s) for s in (1, 2)] + [None]
    alone = [kestrix.convert(src, overlay=m) for m in marks]
    assert not np.array_equal(alone[0], alone[1]) and not np.array_equal(alone[0], alone[2])
    converters = [kestrix.Converter((64, 48), overlay=m) for m in marks]
    for _ in range(3):
        for converter, expected in zip(converters, alone):
            np.testing.assert_array_equal(converter.convert(src), expected)

    failures = []

    def run(index):
        converter = kestrix.Converter((64, 48), overlay=marks[index])
        for _ in range(50):
            if not np.array_equal(converter.convert(src), alone[index]):
                failures.append(index)

    threads = [threading.Thread(target=run, args=(i % 3,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    converter = converters[0]
    converter.set_overlay(None)
    np.testing.assert_array_equal(converter.convert(src), alone[2])
    converter.set_overlay(marks[1])
    np.testing.assert_array_equal(converter.convert(src), alone[1])


def test_a_fresh_array_per_call_unless_out_is_given():
    converter = kestrix.Converter((32, 24), format="nv12")
    assert (converter.size, converter.format, converter.filter, converter.bottom_up) == ((32, 24), "nv12", "auto",
                                                                                         False)
    kept = [converter.convert(frame(16, 12, 3, seed=s)) for s in (1, 2, 3)]
    assert all(k.shape == (36, 32) and k.dtype == np.uint8 and k.flags.c_contiguous for k in kept)
    assert not np.shares_memory(kept[0], kept[1]) and not np.array_equal(kept[0], kept[1])
    np.testing.assert_array_equal(kept[0], converter.convert(frame(16, 12, 3, seed=1)))
    # out= of either shape is written and returned.
    for out in (np.zeros(32 * 24 * 3 // 2, dtype=np.uint8), np.zeros((36, 32), dtype=np.uint8), bytearray(1152)):
        result = converter.convert(frame(16, 12, 3, seed=1), out=out)
        assert result is out if isinstance(out, np.ndarray) else np.shares_memory(result, out)
        np.testing.assert_array_equal(np.asarray(out).ravel(), kept[0].ravel())


@pytest.mark.parametrize("fmt", FORMATS)
def test_plane_views(fmt):
    converter = kestrix.Converter((32, 24), format=fmt)
    out = converter.convert(frame(16, 12, 4, seed=4))
    views = [kestrix.planes(out, format=fmt), kestrix.planes(out, 32, 24, fmt), kestrix.planes(out.ravel(), 32, 24, fmt),
             converter.planes(out)]
    for planes in views:
        assert all(np.shares_memory(p, out) for p in planes)
        assert planes[0].shape == (24, 32)
        np.testing.assert_array_equal(np.concatenate([p.ravel() for p in planes]), out.ravel())
        assert [p.shape for p in planes[1:]] == ([(12, 16, 2)] if fmt == "nv12" else [(12, 16), (12, 16)])


def test_the_buffer_protocol_for_input():
    """bytes, bytearray and memoryview frames give the ndarray's bytes: shaped
    ones as they are, flat ones with input_size."""
    src = frame(20, 14, 4, seed=21)
    want = kestrix.convert(src, size=(40, 28))
    np.testing.assert_array_equal(kestrix.convert(memoryview(src), size=(40, 28)), want)
    for flat in (src.tobytes(), bytearray(src.tobytes()), memoryview(src.tobytes())):
        np.testing.assert_array_equal(kestrix.convert(flat, size=(40, 28), input_size=(20, 14)), want)
        np.testing.assert_array_equal(kestrix.Converter((40, 28)).convert(flat, input_size=(20, 14)), want)
    bgr = frame(20, 14, 3, seed=22)
    np.testing.assert_array_equal(kestrix.convert(bgr.tobytes(), size=(40, 28), input_size=(20, 14)),
                                  kestrix.convert(bgr, size=(40, 28)))
    assert kestrix.frame_size(bgr.tobytes(), input_size=(20, 14)) == (20, 14)


def test_names_in_any_case():
    src = frame(20, 14, 4, seed=23)
    for fmt, same in (("I420", "i420"), ("yuv420p", "i420"), ("YUV420P", "i420"), ("Nv12", "nv12")):
        np.testing.assert_array_equal(kestrix.convert(src, format=fmt), kestrix.convert(src, format=same))
    assert kestrix.Converter((20, 14), format="YUV420P", filter="Cubic").filter == "cubic"
    assert kestrix.Converter((20, 14), format="YUV420P").format == "i420"


def test_levels_and_edges_keep_by_default():
    """A flat frame keeps its level at 1:1 and enlarged, to the last column of
    packed rows: Y is the converter's Y of the pixel itself (black: 16), as
    the area's 1:1 copy gives it. "specified" keeps the C library's bicubic,
    six levels up on every channel."""
    for value in (0, 200):
        src = np.full((48, 64, 4), value, np.uint8)
        level = kestrix.planes(kestrix.convert(src, filter="area"))[0]
        assert level.min() == level.max() and (value != 0 or level.max() == 16)
        for size in ((64, 48), (96, 72)):
            y = kestrix.planes(kestrix.convert(src, size=size))[0]
            assert y.min() == y.max() == level.max(), (value, size, y.min(), y.max())
            y = kestrix.planes(kestrix.convert(src, size=size, filter="specified"))[0]
            assert y.min() == y.max() > level.max() + 3, (value, size, y.min(), y.max())
    # The right edge of packed 24-bit rows: the cubic repeats the last pixel.
    src = np.zeros((48, 64, 3), np.uint8)
    src[:, :, 2] = 255
    y = kestrix.planes(kestrix.convert(src, size=(96, 72)))[0]
    assert y.min() == y.max(), (y[0, -4:], y[0, :4])


good = frame(16, 12, 4)
ERRORS = [
    # (call, exception, message pattern)
    (lambda: kestrix.convert(good.astype(np.float32)), ValueError, "frame must have dtype uint8, got float32"),
    (lambda: kestrix.convert(good[:, :, :2]), ValueError, r"shape \(h, w, 3\) .* got \(12, 16, 2\)"),
    (lambda: kestrix.convert(good[0]), ValueError, r"got \(16, 4\)"),
    (lambda: kestrix.convert(good.tolist()), TypeError,
     r"frame must be a numpy.ndarray or support the buffer protocol \(bytes, bytearray, memoryview\), not list"),
    (lambda: kestrix.convert(bytes(100)), ValueError, r"a flat frame of 100 bytes needs input_size=\(width, height\)"),
    (lambda: kestrix.convert(bytes(99), input_size=(5, 5)), ValueError, r"a 5x5 frame has 75 bytes \(BGR\) or 100"),
    (lambda: kestrix.convert(good, input_size=(8, 8)), ValueError, r"input_size \(8, 8\) does not match the 16x12"),
    (lambda: kestrix.convert(memoryview(good.astype(np.float32))), ValueError, "frame must have dtype uint8"),
    (lambda: kestrix.convert(good, size=(16.0, 12)), TypeError, r"size must be \(width, height\) as two ints, got "
     r"\(16.0, 12\)"),
    (lambda: kestrix.convert(good, size=16), TypeError, r"size must be \(width, height\) as two ints, got 16"),
    (lambda: kestrix.convert(good, size=(16, 12, 1)), TypeError, "size must be"),
    (lambda: kestrix.Converter("1280x720"), TypeError, "size must be"),
    (lambda: kestrix.convert(good, format=420), TypeError, "format must be a str, not int"),
    (lambda: kestrix.convert(good, filter=None), TypeError, "filter must be a str, not NoneType"),
    (lambda: kestrix.Converter((16, 12), threads=-1), ValueError, "threads must be 0"),
    (lambda: kestrix.Converter((16, 12), threads=1.5), TypeError, "threads must be an int"),
    (lambda: kestrix.convert(np.zeros((0, 16, 4), np.uint8), size=(16, 12)), ValueError, "frame size 16x0"),
    (lambda: kestrix.convert(np.zeros((2, 16385, 3), np.uint8), size=(16, 12)), ValueError, "1 to 16384"),
    (lambda: kestrix.convert(good[:, ::2]), ValueError, r"pixels must be packed .*ascontiguousarray"),
    (lambda: kestrix.convert(np.asfortranarray(good)), ValueError, "pixels must be packed"),
    (lambda: kestrix.convert(np.lib.stride_tricks.as_strided(good, strides=(8, 4, 1))), ValueError,
     "rows overlap: row stride 8 is shorter than a row of 64 bytes"),
    (lambda: kestrix.convert(good, size=(15, 12)), ValueError, r"size \(15, 12\) is not allowed: .* even"),
    (lambda: kestrix.convert(good, size=(0, 12)), ValueError, "size"),
    (lambda: kestrix.convert(good, size=(16390, 12)), ValueError, "2 to 16384"),
    (lambda: kestrix.convert(good, format="yuy2"), ValueError,
     r"unknown format 'yuy2': use 'i420' \(also 'yuv420p'\) or 'nv12'"),
    (lambda: kestrix.convert(good, filter="lanczos"), ValueError, "unknown filter 'lanczos': use one of 'auto'"),
    (lambda: kestrix.convert(good, overlay=good[:, :, :3]), ValueError, r"overlay must have shape \(h, w, 4\)"),
    (lambda: kestrix.convert(good, overlay=good.astype(np.int16)), ValueError, "overlay must have dtype uint8"),
    (lambda: kestrix.convert(good, overlay=np.zeros((0, 4, 4), np.uint8)), ValueError, "overlay size 4x0"),
    (lambda: kestrix.convert(good, out=np.zeros(10, np.uint8)), ValueError, "out must be a C-contiguous uint8 "
     r"array of 288 bytes \(16x12x3/2\), got shape \(10,\)"),
    (lambda: kestrix.convert(good, out=np.zeros(288, np.int8)), ValueError, "out must have dtype uint8"),
    (lambda: kestrix.convert(good, out=np.zeros(576, np.uint8)[::2]), ValueError, "C-contiguous"),
    (lambda: kestrix.convert(good, out=np.frombuffer(bytes(288), np.uint8)), ValueError, "out must be writable"),
    (lambda: kestrix.Converter((16, 12)).convert(good, out=[0] * 288), TypeError, "out must be a numpy.ndarray"),
    (lambda: kestrix.Converter((16, 12)).convert(good, out=bytes(288)), ValueError, "out must be writable"),
    (lambda: kestrix.planes(np.zeros((9, 5), np.uint8)), ValueError, r"size \(5, 6\) is not allowed"),
    (lambda: kestrix.planes(np.zeros((10, 4), np.uint8)), ValueError, r"out must have shape \(h\*3//2, w\), got \(10, 4\)"),
    (lambda: kestrix.planes(np.zeros(24, np.uint8)), ValueError, r"without width and height, out must have shape"),
    (lambda: kestrix.planes(np.zeros(24, np.uint8), 4), TypeError, "give both width and height"),
    (lambda: kestrix.planes(np.zeros(10, np.uint8), 4, 4), ValueError, "out holds 10 bytes, a 4x4 frame has 24"),
    (lambda: kestrix.planes(np.zeros(24, np.uint8), 4, 4, "rgb"), ValueError, "unknown format 'rgb'"),
    (lambda: kestrix.planes(np.zeros(24, np.uint8), 3, 4), ValueError, "even"),
    (lambda: kestrix.empty_frame((16, 12), 2), ValueError, "channels must be 3 .BGR. or 4 .BGRA., got 2"),
    (lambda: kestrix.empty_frame((0, 12)), ValueError, "frame size 0x12 is not allowed"),
]


@pytest.mark.parametrize("call,error,pattern", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_errors_name_the_problem(call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def test_read_only_frames_are_accepted():
    src = frame(16, 12, 3)
    src.flags.writeable = False
    assert kestrix.convert(src).size == 288


def test_library_failure_raises_runtime_error():
    """A frame the library refuses (here: its working image cannot be
    allocated under a memory limit) is a RuntimeError naming the call."""
    script = """
import resource, numpy as np, kestrix
kestrix.convert(np.zeros((16, 16, 4), np.uint8))  # worker threads and buffers exist now
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
limit = vm + (160 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
out = np.empty(8192 * 8192 * 3 // 2, np.uint8)  # fits; the 256 MiB working image does not
try:
    kestrix.convert(np.zeros((16, 16, 4), np.uint8), size=(8192, 8192), out=out)
except RuntimeError as e:
    print(e)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("the library could not convert the 16x16 BGRA frame (row stride 64) to 8192x8192 "
                                   "I420 with filter 'auto'")


def test_no_memory_growth_over_1000_frames():
    overlay = logo(16, 8)
    src = frame(160, 90, 4, seed=13)
    converter = kestrix.Converter((96, 54), format="nv12", overlay=overlay)
    other = kestrix.Converter((96, 54), format="nv12")
    out = np.empty((81, 96), np.uint8)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for _ in range(50):
        converter.convert(src, out=out)
        other.convert(src[::-1], out=out)
    tracemalloc.start()
    before_py = tracemalloc.take_snapshot()
    before_rss = rss()
    start, _ = tracemalloc.get_traced_memory()
    tracemalloc.reset_peak()
    for i in range(1000):
        converter.convert(src, out=out)
        if i % 10 == 0:
            other.convert(src[::-1], out=out)
    _, peak = tracemalloc.get_traced_memory()
    grown_rss = rss() - before_rss
    after_py = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown_py = sum(s.size_diff for s in after_py.compare_to(before_py, "filename"))
    assert grown_py < 4096, f"Python heap grew by {grown_py} bytes"
    # An output array made per frame (7776 bytes) with out= given would show in the peak.
    assert peak - start < 4096, f"a frame allocated {peak - start} bytes"
    assert grown_rss < 256 * 1024, f"resident memory grew by {grown_rss} bytes"


def test_the_gil_is_released_while_converting():
    """With a long switch interval the other thread runs only when this one
    lets go of the GIL; it does so inside convert()."""
    src = frame(960, 540, 4, seed=14)
    converter = kestrix.Converter((1920, 1080), filter="bicubic")
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)  # lets go of the GIL each turn

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        counter = threading.Thread(target=count)
        counter.start()
        converter.convert(src)
        before = ticks[0]
        for _ in range(3):
            converter.convert(src)
        during = ticks[0] - before
        stop.set()
        counter.join()
    finally:
        sys.setswitchinterval(interval)
    assert during > 0


def test_the_readme_example_runs_as_written(tmp_path):
    section = (REPO / "README.md").read_text().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    done = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    frames = np.fromfile(tmp_path / "out.nv12", np.uint8).reshape(60, -1)
    assert frames.shape[1] == 1280 * 720 * 3 // 2
    assert not np.array_equal(frames[0], frames[59])
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg not found: the encoding step was not run")
    # Continued lines joined, as a shell reads them.
    command = next(line for line in re.sub(r"\\\n\s*", " ", section).splitlines() if line.startswith("ffmpeg "))
    done = subprocess.run(command.replace("ffmpeg ", "ffmpeg -loglevel error -y ", 1), shell=True, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.mp4").stat().st_size > 1000


# A daemon thread still converting when the interpreter exits is stopped when
# it next asks for the GIL; that must end the thread, not the process.
EXIT_WHILE_CONVERTING = """
import threading, numpy as np, kestrix
src = np.full((1080, 1920, 4), 90, np.uint8)
converter = kestrix.Converter((1280, 720), format="{fmt}")
started = threading.Event()

def loop():
    while True:
        converter.convert(src)
        started.set()

threading.Thread(target=loop, daemon=True).start()
started.wait()
"""

# After fork the child has only the forking thread: what the library and this
# module left behind (locks, worker threads) must not hold it up.
FORK_CHILD_CONVERTS = """
import os, sys, threading, numpy as np, kestrix
src = np.random.default_rng(3).integers(0, 256, (480, 640, 4), dtype=np.uint8)
converter = kestrix.Converter((320, 240))
want = converter.convert(src).copy()
busy = {busy}
if busy:
    threading.Thread(target=lambda: [converter.convert(src) for _ in iter(int, 1)], daemon=True).start()
pid = os.fork()
if pid == 0:
    same = np.array_equal(kestrix.Converter((320, 240)).convert(src), want)
    sys.exit(0 if same else 3)  # an ordinary exit, finalisation included
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_script(script, runs):
    """Exit codes of `runs` interpreters running script side by side (negative: the signal)."""
    # Each in its own session, so that a hung child of a fork goes with it.
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True) for _ in range(runs)]
    results = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            _, err = p.communicate()
            err = "hung for 60 s; " + err
        results.append((p.returncode, err.strip()[-300:]))
    return results


@pytest.mark.parametrize("fmt", FORMATS)
def test_exit_while_a_daemon_thread_converts(fmt):
    bad = [r for r in run_script(EXIT_WHILE_CONVERTING.format(fmt=fmt), 20) if r[0] != 0]
    assert not bad, f"{len(bad)} of 20 runs failed, e.g. {bad[0]}"


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "another-thread-converting"])
def test_a_forked_child_converts(busy):
    bad = [r for r in run_script(FORK_CHILD_CONVERTS.format(busy=busy), 5) if r[0] != 0]
    assert not bad, f"{len(bad)} of 5 runs failed, e.g. {bad[0]}"
