"""kestrix: resize BGR/BGRA NumPy frames, blend a logo and convert them to
YUV 4:2:0 (I420 or NV12, BT.709 limited range) for an encoder.

    out = kestrix.convert(frame, size=(1280, 720), format="nv12")   # shape (1080, 1280)
    y, uv = kestrix.planes(out, format="nv12")

For a stream, make one Converter and call its convert() per frame, with out=
to reuse one output array: it keeps the overlay, its buffers and its own
worker threads, so converters in several threads run side by side.

The default filter, "auto", is the area average when the frame shrinks or
keeps its size and a cubic with true levels and edges when it grows;
"specified" gives exactly the C library's bytes (cu_processing's choice).
"""

import numpy as _np

from ._kestrix import FILTER_DESCRIPTIONS, FILTERS, Converter, __version__, convert, frame_size, planes

__all__ = ["FILTERS", "FILTER_DESCRIPTIONS", "Converter", "__version__", "convert", "empty_frame", "frame_size",
           "planes"]


def empty_frame(size, channels=4):
    """A zeroed (h, w, channels) uint8 frame whose rows have room for two more
    pixels, as the command-line tool hands its frames to the library.

    Only the C library's own bicubic ("bicubic", and "specified" when the
    frame grows or keeps its size) reads past a row's last pixel: it reads
    that pixel again when the row stride leaves room for it, another channel
    with packed rows. Fill the frame in place (frame[:] = pixels, or capture
    into it) and pass it to convert(); the library gets its row stride,
    nothing is copied.
    """
    width, height = size
    if channels not in (3, 4):
        raise ValueError(f"channels must be 3 (BGR) or 4 (BGRA), got {channels!r}")
    if not (1 <= width <= 16384 and 1 <= height <= 16384):
        raise ValueError(f"frame size {width}x{height} is not allowed: width and height must be 1 to 16384")
    return _np.zeros((height, width + 2, channels), dtype=_np.uint8)[:, :width]
