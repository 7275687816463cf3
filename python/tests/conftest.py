"""References for the package's bytes: the C library itself (libkestrix.so
through ctypes, and process_frame for the named filters in a small program)
and the command-line tool, all from the repository's build.

KESTRIX_LIB, KESTRIX_FRAME_CALL and KESTRIX_TOOL name them; by default they
are looked up in the repository's build/ folder.
"""

import ctypes
import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]


def _built(env, default):
    path = Path(os.environ.get(env, REPO / "build" / default))
    if not path.exists():
        pytest.fail(f"{path} is missing: build the repository first (cmake -S . -B build && cmake --build build)"
                    f" or set {env}")
    return path


def frame(w, h, bpp, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (h, w, bpp), dtype=np.uint8)


class CLibrary:
    """cu_processing of libkestrix.so, each call made as if alone."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.cu_processing.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        assert self.lib.cu_initialized() == 1

    def convert(self, buffer, w, h, bpp, stride, size, fmt, bottom_up=False):
        """buffer: the bytes of |h| rows, stride apart, first row first in memory."""
        buffer = np.ascontiguousarray(buffer)
        # As a fresh process would: the library's buffer cache otherwise keeps
        # the previous call's row pitch.
        self.lib.cu_cleanup()
        out = np.zeros(size[0] * size[1] * 3 // 2, dtype=np.uint8)
        result = self.lib.cu_processing(int(bpp == 4), 11 if fmt == "nv12" else 0, buffer.ctypes.data, w,
                                        -h if bottom_up else h, stride, out.ctypes.data, size[0], size[1], 0)
        assert result == 1
        return out


class FrameCall:
    """process_frame with a named filter, one frame in a fresh process."""

    def __init__(self, path):
        self.path = path

    def convert(self, buffer, w, h, bpp, stride, size, fmt, filter):
        """buffer: the bytes of h rows, stride apart."""
        done = subprocess.run([str(self.path), filter, str(bpp), str(w), str(h), str(stride), str(size[0]),
                               str(size[1]), fmt], input=np.ascontiguousarray(buffer).tobytes(), capture_output=True,
                              check=False)
        assert done.returncode == 0, done.stderr.decode()
        return np.frombuffer(done.stdout, dtype=np.uint8)


class Tool:
    """kestrix convert on a raw stream of one frame."""

    def __init__(self, path):
        self.path = path

    def convert(self, buffer, w, h, bpp, size, fmt, filter="auto", stride=None, bottom_up=False, overlay_png=None):
        args = [str(self.path), "convert", "--quiet", "--input-size", f"{w}x{h}", "--input-format",
                "bgra" if bpp == 4 else "bgr24", "--size", f"{size[0]}x{size[1]}", "--format", fmt,
                "--filter", filter]
        if stride is not None:
            args += ["--input-stride", str(stride)]
        if bottom_up:
            args.append("--bottom-up")
        if overlay_png is not None:
            args += ["--overlay", str(overlay_png)]
        done = subprocess.run(args + ["-", "-"], input=np.ascontiguousarray(buffer).tobytes(), capture_output=True,
                              check=False)
        assert done.returncode == 0, done.stderr.decode()
        out = np.frombuffer(done.stdout, dtype=np.uint8)
        assert out.size == size[0] * size[1] * 3 // 2
        return out


def write_png(path, bgra):
    """An 8-bit RGBA PNG of a (h, w, 4) B, G, R, A array, straight alpha."""
    h, w, _ = bgra.shape
    rgba = bgra[:, :, [2, 1, 0, 3]]
    raw = b"".join(b"\0" + rgba[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return path


@pytest.fixture(scope="session")
def clib():
    return CLibrary(_built("KESTRIX_LIB", "libkestrix.so"))


@pytest.fixture(scope="session")
def frame_call():
    return FrameCall(_built("KESTRIX_FRAME_CALL", "tests/kestrix_frame_call"))


@pytest.fixture(scope="session")
def tool():
    return Tool(_built("KESTRIX_TOOL", "tools/kestrix"))
