"""kestrix: resize BGR/BGRA NumPy frames, blend a logo and convert them to
YUV 4:2:0 (I420 or NV12, BT.709 limited range) for an encoder.

    out = kestrix.convert(frame, size=(1280, 720), format="nv12")
    y, uv = kestrix.planes(out, 1280, 720, "nv12")

For a stream, make one Converter and call its convert() per frame: it keeps
the overlay and the output buffer, so the loop allocates nothing. Frames held
in kestrix.empty_frame() rows get the command-line tool's right-most columns.
"""

import numpy as _np

from ._kestrix import FILTERS, Converter, frame_size

__all__ = ["FILTERS", "Converter", "convert", "empty_frame", "planes"]


def convert(frame, size=None, format="i420", bottom_up=False, filter="auto", overlay=None,
            premultiplied=False, out=None):
    """Converts one frame and returns a new uint8 array of w*h*3/2 bytes.

    frame: (h, w, 3) BGR or (h, w, 4) BGRA uint8. Any row stride is passed to
        the library as the source stride (a view such as big[:, :w] is not
        copied); a negative one (frame[::-1]) is read as bottom-up rows. The
        bytes are those of the C library called with that stride: rows with
        room for two more pixels (see empty_frame) give the command-line
        tool's right-most columns, packed rows can differ there.
    size: (width, height) of the output, both even; default the frame's size.
    format: "i420" or "nv12".
    bottom_up: the rows are stored bottom-up, as in a Windows DIB; the output
        comes out upright.
    filter: "auto" (bicubic when the frame grows or keeps its size, area when
        it shrinks) or one kernel: "bicubic", "area", "bilinear", "bicubic24",
        "bspline".
    overlay: (h, w, 4) B, G, R, A logo blended into the lower right corner,
        straight alpha (premultiplied here, as the command-line tool does), or
        already premultiplied with premultiplied=True.
    out: optional C-contiguous uint8 array of w*h*3/2 bytes to write into.

    Raises ValueError for a bad shape, dtype, size or name and RuntimeError
    when the library refuses the frame.
    """
    if size is None:
        size = frame_size(frame)
    converter = Converter(size, format=format, filter=filter, bottom_up=bottom_up, overlay=overlay,
                          premultiplied=premultiplied)
    if out is None:
        out = _np.empty(size[0] * size[1] * 3 // 2, dtype=_np.uint8)
    return converter.convert(frame, out=out)


def empty_frame(size, channels=4):
    """A zeroed (h, w, channels) uint8 frame whose rows have room for two more
    pixels, as the command-line tool hands its frames to the library.

    The resizing kernels' taps past a row's last pixel read that pixel again
    only when the row stride leaves room for them; with packed rows they read
    another channel, so the right-most output columns can differ. Fill the
    frame in place (frame[:] = pixels, or capture into it) and pass it to
    convert(); the library gets its row stride, nothing is copied.
    """
    width, height = size
    if channels not in (3, 4):
        raise ValueError(f"channels must be 3 (BGR) or 4 (BGRA), got {channels!r}")
    if not (1 <= width <= 16384 and 1 <= height <= 16384):
        raise ValueError(f"frame size {width}x{height} is not allowed: width and height must be 1 to 16384")
    return _np.zeros((height, width + 2, channels), dtype=_np.uint8)[:, :width]


def planes(out, width, height, format="i420"):
    """Views of the planes in a converted frame, no copy.

    I420: (y, u, v) with shapes (h, w), (h/2, w/2), (h/2, w/2).
    NV12: (y, uv) with shapes (h, w), (h/2, w/2, 2); uv[..., 0] is U.
    """
    out = _np.asarray(out)
    if out.dtype != _np.uint8:
        raise ValueError(f"out must have dtype uint8, got {out.dtype}")
    if width < 2 or height < 2 or width % 2 or height % 2:
        raise ValueError(f"size ({width}, {height}) is not allowed: width and height must be even and at least 2")
    if out.size != width * height * 3 // 2:
        raise ValueError(f"out holds {out.size} bytes, a {width}x{height} frame has {width * height * 3 // 2}")
    flat = out.reshape(-1)
    y_bytes = width * height
    y = flat[:y_bytes].reshape(height, width)
    if format == "nv12":
        return y, flat[y_bytes:].reshape(height // 2, width // 2, 2)
    if format == "i420":
        c = y_bytes // 4
        return (y, flat[y_bytes:y_bytes + c].reshape(height // 2, width // 2),
                flat[y_bytes + c:].reshape(height // 2, width // 2))
    raise ValueError(f"unknown format {format!r}: use 'i420' or 'nv12'")
