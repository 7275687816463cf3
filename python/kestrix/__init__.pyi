from typing import Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
FILTERS: Tuple[str, ...]
FILTER_DESCRIPTIONS: dict[str, str]

# An (h, w, 3) BGR or (h, w, 4) BGRA uint8 array, or any buffer of packed
# rows (bytes, bytearray, memoryview) with input_size=(w, h).
Frame = Union[npt.NDArray[np.uint8], bytes, bytearray, memoryview]
Size = Tuple[int, int]
Format = str  # "i420" (also "yuv420p") or "nv12", any case
Filter = str  # one of FILTERS, any case

class Converter:
    def __init__(
        self,
        size: Size,
        format: Format = "i420",
        filter: Filter = "auto",
        bottom_up: bool = False,
        overlay: Optional[npt.NDArray[np.uint8]] = None,
        premultiplied: bool = False,
        threads: int = 0,
    ) -> None: ...
    def convert(
        self,
        frame: Frame,
        out: Optional[npt.NDArray[np.uint8]] = None,
        input_size: Optional[Size] = None,
    ) -> npt.NDArray[np.uint8]: ...
    def planes(self, out: npt.NDArray[np.uint8]) -> Tuple[npt.NDArray[np.uint8], ...]: ...
    def set_overlay(self, overlay: Optional[npt.NDArray[np.uint8]], premultiplied: bool = False) -> None: ...
    @property
    def size(self) -> Size: ...
    @property
    def format(self) -> Literal["i420", "nv12"]: ...
    @property
    def filter(self) -> str: ...
    @property
    def bottom_up(self) -> bool: ...
    @property
    def has_overlay(self) -> bool: ...
    @property
    def threads(self) -> int: ...

def convert(
    frame: Frame,
    size: Optional[Size] = None,
    format: Format = "i420",
    bottom_up: bool = False,
    filter: Filter = "auto",
    overlay: Optional[npt.NDArray[np.uint8]] = None,
    premultiplied: bool = False,
    out: Optional[npt.NDArray[np.uint8]] = None,
    input_size: Optional[Size] = None,
) -> npt.NDArray[np.uint8]: ...
def planes(
    out: npt.NDArray[np.uint8],
    width: Optional[int] = None,
    height: Optional[int] = None,
    format: Format = "i420",
) -> Tuple[npt.NDArray[np.uint8], ...]: ...
def frame_size(frame: Frame, input_size: Optional[Size] = None) -> Size: ...
def empty_frame(size: Size, channels: int = 4) -> npt.NDArray[np.uint8]: ...
