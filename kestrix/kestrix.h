/* kestrix: per-frame resize, logo overlay and BGR(A) to YUV 4:2:0 conversion.
 *
 * The library's whole interface: five C functions, usable from C89 and later
 * and from C++98 and later. Link with pkg-config (`pkg-config --cflags --libs
 * kestrix`) or CMake (`find_package(kestrix)`, target `kestrix::kestrix`).
 *
 *   cu_initialized()     once, before the first frame: picks and sets up the device
 *   cu_set_alpha()       stores a copy of a 32-bit premultiplied overlay (logo)
 *   cu_set_alpha_flag()  switches blending of the overlay on (nonzero) or off
 *   cu_processing()      converts one frame
 *   cu_cleanup()         releases every device resource
 *
 * State and threads. The library keeps one state for the whole process: the
 * cached frame buffers, the overlay and the blending switch, shared by every
 * caller. One lock serialises cu_processing, cu_set_alpha, cu_set_alpha_flag
 * and cu_cleanup: they may be called from any thread, a call waits while
 * another is running, and the lock is never held once a call has returned.
 * Each call returns with all of its work done. cu_initialized takes no lock:
 * call it before the others, not while another thread is inside the library.
 *
 * Failures are reported only by the results below: nothing is thrown, no
 * error code is kept for later, nothing is retried. Bad argument values
 * (null pointers, zero or negative sizes, strides too short for a row, byte
 * counts beyond 2^31 - 1) are refused before any memory is touched.
 * Pointers that are not null must point at the bytes described below.
 *
 * Messages: device set-up writes one line to the debugger (Windows) or, when
 * the environment variable KESTRIX_DEBUG is set to a value other than 0, to
 * standard error; otherwise nothing. No other function writes any text.
 */
#ifndef KESTRIX_KESTRIX_H_
#define KESTRIX_KESTRIX_H_

/* The library's version. The shared library's ABI major version (its SONAME,
 * libkestrix.so.1) follows KESTRIX_VERSION_MAJOR. */
#define KESTRIX_VERSION_MAJOR 1
#define KESTRIX_VERSION_MINOR 0
#define KESTRIX_VERSION_PATCH 0
#define KESTRIX_VERSION_STRING "1.0.0"
/* One comparable number: 10000 * major + 100 * minor + patch. */
#define KESTRIX_VERSION_NUMBER (KESTRIX_VERSION_MAJOR * 10000 + KESTRIX_VERSION_MINOR * 100 + KESTRIX_VERSION_PATCH)

/* Windows: define KESTRIX_STATIC before including this header when linking
 * the static library; without it the functions are imported from the DLL. */
#if defined(_WIN32)
#if defined(KESTRIX_BUILDING_LIBRARY)
#define KESTRIX_API __declspec(dllexport)
#elif defined(KESTRIX_STATIC)
#define KESTRIX_API
#else
#define KESTRIX_API __declspec(dllimport)
#endif
#define KESTRIX_CALL __cdecl
#elif defined(__GNUC__) && __GNUC__ >= 4
#define KESTRIX_API __attribute__((visibility("default")))
#define KESTRIX_CALL
#else
#define KESTRIX_API
#define KESTRIX_CALL
#endif

/* Output format codes for cu_processing; any code other than NV12 gives I420. */
#define KESTRIX_FORMAT_I420 0
#define KESTRIX_FORMAT_NV12 11

#ifdef __cplusplus
extern "C" {
#endif

/* Selects the first usable device and sets it up. Returns 1 on success, -1
 * when there is no usable device or it cannot be set up; a failed call
 * changes nothing and may be repeated. It does not touch the frame buffers or
 * the overlay. */
KESTRIX_API int KESTRIX_CALL cu_initialized(void);

/* Converts one frame.
 *   srcHasAlpha  nonzero: 4 bytes per source pixel (B, G, R, X); zero: 3 (B, G, R)
 *   outFormat    KESTRIX_FORMAT_NV12 (11), or anything else for I420
 *   src          first source row in memory
 *   srcW         source width in pixels, > 0
 *   srcH         source row count, nonzero; negative when the rows are stored
 *                bottom-up: the output then comes back with its rows reversed
 *                (upright)
 *   srcStride    bytes from one source row to the next, >= bpp * srcW where
 *                bpp is 4 or 3 as srcHasAlpha says
 *   dst          receives the output frame
 *   dstW, dstH   output size in pixels, both > 0
 *   reserved     ignored
 *
 * Reads |srcH| rows at src, src + srcStride, ..., each row's first bpp * srcW
 * bytes and nothing else (the bytes between a row's end and the next row are
 * never read). The rows are taken in memory order: the row at src is the top
 * row for a positive srcH and the bottom row for a negative one.
 *
 * Writes exactly (dstW * dstH * 3) / 2 bytes to dst, BT.709 limited range:
 * the Y plane (dstH rows of dstW bytes), then for I420 the U and then the V
 * plane, each dstH / 2 rows of dstW / 2 bytes, and for NV12 one plane of
 * dstH / 2 rows of dstW bytes, U and V interleaved (halves truncated; with an
 * odd size the few bytes that no plane covers are set to 128).
 *
 * The output is resized bicubically when it is at least as large as the
 * source in both directions, and by area averaging when it is smaller in
 * either; the overlay, when one is stored and blending is on, is blended
 * in before the conversion.
 *
 * Returns 1 when dst holds the frame. Returns -1 on bad arguments, before
 * src is read or dst written, and when the device refuses a buffer, the
 * upload, a kernel launch (more than 65535 rows of 16-row blocks, an overlay
 * taller than 65535 rows) or the copy back, or a kernel faults; dst may then
 * have been partly written. On a GPU a kernel fault is sticky: every later
 * frame fails as well, until cu_cleanup resets the device.
 * Buffers are kept between calls while srcW, |srcH|, dstW and dstH stay the
 * same, so a steady stream allocates nothing. Because they are kept, a source
 * whose rows (bpp * srcW bytes) are wider than the srcStride of the call that
 * made the buffers is refused (-1) until the sizes change or cu_cleanup runs:
 * a 24-bit stream packed 3 * srcW apart cannot turn into a 32-bit one of the
 * same sizes without a cu_cleanup in between. */
KESTRIX_API int KESTRIX_CALL cu_processing(int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                                           int srcStride, unsigned char* dst, int dstW, int dstH, int reserved);

/* Stores a copy of a 32-bit overlay: aW pixels of 4 bytes per row, bytes B, G,
 * R premultiplied by byte 3 (alpha, 0 transparent to 255 opaque); |aH| rows,
 * aStride bytes apart. A positive aH means the rows are stored bottom-up, a
 * negative one top-down.
 *
 * Reads exactly |aH| * aStride bytes from imgAlpha (the whole last row
 * included, up to its stride), and keeps its own copy: the caller may reuse
 * its buffer at once. Needs aW > 0, aH != 0 and aStride >= 4 * aW.
 *
 * The overlay is blended into the lower right corner of every later frame
 * while blending is on (cu_set_alpha_flag), ending at the right edge and one
 * row above the last row; a part that does not fit the frame is cut off at
 * its left and top edges.
 *
 * Returns 1 on success. Returns 0 (not -1) on failure: on bad arguments the
 * previous overlay is kept; when the device refuses the copy, no overlay is
 * stored until the next successful call. */
KESTRIX_API int KESTRIX_CALL cu_set_alpha(const unsigned char* imgAlpha, int aW, int aH, int aStride);

/* Switches overlay blending on (nonzero) or off (0), from the next frame on.
 * The stored overlay is kept either way. */
KESTRIX_API void KESTRIX_CALL cu_set_alpha_flag(int alphaFlag);

/* Releases every device resource the library holds: the cached frame buffers
 * and the stored overlay, and resets the device. The blending switch keeps
 * its value, but no overlay is blended until cu_set_alpha stores a new one.
 * Safe to call at any time and more than once; the next cu_processing sets
 * up its buffers afresh. Call it before unloading the library: memory it
 * still holds is otherwise not given back. On a GPU the reset destroys the
 * device's primary context for the whole process: a host that uses CUDA
 * itself on the same device (an encoder, say) loses its memory, streams and
 * modules there too, so call it only when that work is done. */
KESTRIX_API void KESTRIX_CALL cu_cleanup(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_KESTRIX_H_ */
