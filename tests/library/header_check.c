/* The installed header on its own, in strict C89 and later (and, through
 * header_check.cpp, in C++98 and later): it declares the five functions with
 * the documented types, its version macros agree, and a pure red frame
 * halved to 8 x 8 gives the BT.709 limited-range red of Y 62, U 102, V 239. */
#include <stdio.h>
#include <string.h>

#include "kestrix/kestrix.h"

typedef int(KESTRIX_CALL* InitializedFn)(void);
typedef int(KESTRIX_CALL* ProcessingFn)(int, int, const unsigned char*, int, int, int, unsigned char*, int, int, int);
typedef int(KESTRIX_CALL* SetAlphaFn)(const unsigned char*, int, int, int);
typedef void(KESTRIX_CALL* SetAlphaFlagFn)(int);
typedef void(KESTRIX_CALL* CleanupFn)(void);

enum { kW = 8, kH = 8 };

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "header_check: %s\n", what);
    ++failures;
  }
}

int main(void) {
  InitializedFn initialized = cu_initialized;
  ProcessingFn processing = cu_processing;
  SetAlphaFn set_alpha = cu_set_alpha;
  SetAlphaFlagFn set_alpha_flag = cu_set_alpha_flag;
  CleanupFn cleanup = cu_cleanup;
  unsigned char src[4 * kW * kH * 3];
  unsigned char dst[kW * kH * 3 / 2];
  char version[32];
  int i;

  sprintf(version, "%d.%d.%d", KESTRIX_VERSION_MAJOR, KESTRIX_VERSION_MINOR, KESTRIX_VERSION_PATCH);
  expect(strcmp(version, KESTRIX_VERSION_STRING) == 0, "KESTRIX_VERSION_STRING disagrees with the numbers");
  expect(KESTRIX_VERSION_NUMBER == KESTRIX_VERSION_MAJOR * 10000 + KESTRIX_VERSION_MINOR * 100 + KESTRIX_VERSION_PATCH,
         "KESTRIX_VERSION_NUMBER disagrees with the numbers");

  for (i = 0; i < 4 * kW * kH; ++i) {
    src[3 * i + 0] = 0;   /* blue */
    src[3 * i + 1] = 0;   /* green */
    src[3 * i + 2] = 255; /* red */
  }
  expect(initialized() == 1, "cu_initialized failed");
  expect(processing(0, KESTRIX_FORMAT_I420, src, 2 * kW, 2 * kH, 2 * kW * 3, dst, kW, kH, 0) == 1,
         "cu_processing failed");
  for (i = 0; i < kW * kH; ++i) expect(dst[i] == 62, "Y of red is not 62");
  for (i = 0; i < kW * kH / 4; ++i) {
    expect(dst[kW * kH + i] == 102, "U of red is not 102");
    expect(dst[kW * kH * 5 / 4 + i] == 239, "V of red is not 239");
  }
  expect(processing(0, KESTRIX_FORMAT_I420, NULL, kW, kH, kW * 3, dst, kW, kH, 0) == -1, "a null src was taken");
  expect(set_alpha(NULL, 1, 1, 4) == 0, "a null overlay was taken");
  set_alpha_flag(0);
  cleanup();

  if (failures == 0) printf("header_check: kestrix %s\n", KESTRIX_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}
