/* The typical use of kestrix: a 32-bit frame as a Windows capture hands it
 * over (BGRX, bottom row first), a logo in the corner, out as NV12 for the
 * encoder, here written to a file.
 *
 *   nv12_logo [OUTPUT]      (default frame.nv12: 1280x720 NV12, 1382400 bytes)
 *
 * Windows, from the kit's root (its README.txt):
 *   cl /nologo sample\nv12_logo.c /I include x64\kestrix.lib
 *   x86_64-w64-mingw32-gcc sample/nv12_logo.c -I include x64/kestrix.lib -o nv12_logo.exe
 * and kestrix.dll next to the program. Linux:  cc nv12_logo.c -lkestrix
 */
#include <stdio.h>
#include <stdlib.h>

#include "kestrix/kestrix.h"

enum { kSrcW = 640, kSrcH = 360, kDstW = 1280, kDstH = 720, kLogoW = 96, kLogoH = 48 };

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "frame.nv12";
  const size_t nv12Bytes = (size_t)kDstW * kDstH * 3 / 2;
  unsigned char* frame = malloc((size_t)kSrcW * 4 * kSrcH);
  unsigned char* logo = malloc((size_t)kLogoW * 4 * kLogoH);
  unsigned char* nv12 = malloc(nv12Bytes);
  FILE* out;
  int x, y;
  if (frame == NULL || logo == NULL || nv12 == NULL) return 1;

  /* The picture: a colour ramp. Row y of the picture is row kSrcH - 1 - y in
   * memory, as in a bottom-up DIB. */
  for (y = 0; y < kSrcH; ++y) {
    unsigned char* row = frame + (size_t)(kSrcH - 1 - y) * kSrcW * 4;
    for (x = 0; x < kSrcW; ++x) {
      row[4 * x + 0] = (unsigned char)(255 * x / (kSrcW - 1));                 /* B */
      row[4 * x + 1] = (unsigned char)(255 * y / (kSrcH - 1));                 /* G */
      row[4 * x + 2] = (unsigned char)(255 - 255 * (x + y) / (kSrcW + kSrcH)); /* R */
      row[4 * x + 3] = 0;                                                      /* X, unused */
    }
  }
  /* The logo: premultiplied BGRA, top row first; white, fading in from the
   * left, with a transparent frame. */
  for (y = 0; y < kLogoH; ++y) {
    for (x = 0; x < kLogoW; ++x) {
      unsigned char* p = logo + ((size_t)y * kLogoW + x) * 4;
      const int inside = x >= 4 && x < kLogoW - 4 && y >= 4 && y < kLogoH - 4;
      const unsigned char alpha = (unsigned char)(inside ? 64 + 191 * x / (kLogoW - 1) : 0);
      p[0] = p[1] = p[2] = alpha; /* white times alpha */
      p[3] = alpha;
    }
  }

  if (cu_initialized() != 1) {
    fprintf(stderr, "nv12_logo: no usable device\n");
    return 1;
  }
  /* The logo's rows are top row first, and the frame's rows run bottom-up in
   * memory: a positive height takes the logo's rows in the frame's reverse
   * order, so the logo reads upright in the output (a top-down frame would
   * want -kLogoH). */
  if (cu_set_alpha(logo, kLogoW, kLogoH, kLogoW * 4) != 1) {
    fprintf(stderr, "nv12_logo: the logo was refused\n");
    return 1;
  }
  cu_set_alpha_flag(1);
  /* Negative height: the frame's rows are bottom row first; the NV12 comes
   * out upright. In a capture loop, this call runs once per frame. */
  if (cu_processing(1, KESTRIX_FORMAT_NV12, frame, kSrcW, -kSrcH, kSrcW * 4, nv12, kDstW, kDstH, 0) != 1) {
    fprintf(stderr, "nv12_logo: the frame was refused\n");
    return 1;
  }
  cu_cleanup();

  out = fopen(path, "wb");
  if (out == NULL || fwrite(nv12, 1, nv12Bytes, out) != nv12Bytes || fclose(out) != 0) {
    fprintf(stderr, "nv12_logo: cannot write %s\n", path);
    return 1;
  }
  printf("nv12_logo: %dx%d NV12 with a %dx%d logo in %s\n", kDstW, kDstH, kLogoW, kLogoH, path);
  free(frame);
  free(logo);
  free(nv12);
  return 0;
}
