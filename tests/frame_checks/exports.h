/* The five exports as a host reaches them: cross-built for Windows, from
 * kestrix.dll (or the DLL named) through LoadLibrary and GetProcAddress; built
 * natively, linked from libkestrix.so; with KESTRIX_CHECK_STATIC, linked from
 * the static library. Included by one source file each. */
#ifndef KESTRIX_TESTS_WIN32_EXPORTS_H_
#define KESTRIX_TESTS_WIN32_EXPORTS_H_

#include <stdio.h>

#include "kestrix/kestrix.h"

#if defined(_WIN32) && !defined(KESTRIX_CHECK_STATIC)
#define KESTRIX_CHECK_LOADS_DLL 1
#endif

#if defined(_WIN32)
#include <windows.h>
#endif

typedef int(KESTRIX_CALL* InitializedFn)(void);
typedef int(KESTRIX_CALL* ProcessingFn)(int, int, const unsigned char*, int, int, int, unsigned char*, int, int, int);
typedef int(KESTRIX_CALL* SetAlphaFn)(const unsigned char*, int, int, int);
typedef void(KESTRIX_CALL* SetAlphaFlagFn)(int);
typedef void(KESTRIX_CALL* CleanupFn)(void);

static InitializedFn initialized;
static ProcessingFn processing;
static SetAlphaFn set_alpha;
static SetAlphaFlagFn set_alpha_flag;
static CleanupFn cleanup;

#if KESTRIX_CHECK_LOADS_DLL
static HMODULE library;

static int load(const char* path) {
  library = LoadLibraryA(path);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
    return 0;
  }
  /* The undecorated names a cdecl export carries. */
  initialized = (InitializedFn)(void (*)(void))GetProcAddress(library, "cu_initialized");
  processing = (ProcessingFn)(void (*)(void))GetProcAddress(library, "cu_processing");
  set_alpha = (SetAlphaFn)(void (*)(void))GetProcAddress(library, "cu_set_alpha");
  set_alpha_flag = (SetAlphaFlagFn)(void (*)(void))GetProcAddress(library, "cu_set_alpha_flag");
  cleanup = (CleanupFn)(void (*)(void))GetProcAddress(library, "cu_cleanup");
  if (!initialized || !processing || !set_alpha || !set_alpha_flag || !cleanup) {
    fprintf(stderr, "%s lacks one of the five exports\n", path);
    return 0;
  }
  return 1;
}

/* Once the CPU device has started its worker threads, they hold the DLL, so
 * FreeLibrary leaves it mapped under the threads still parked in it. */
static int unload(void) {
  if (!FreeLibrary(library)) return 0;
  printf("after FreeLibrary kestrix.dll is %s\n",
         GetModuleHandleA("kestrix.dll") != NULL ? "still mapped" : "unloaded");
  /* Time for a worker that woke late for the last run to go back to sleep. */
  Sleep(200);
  return 1;
}
#else
static int load(const char* path) {
  (void)path;
  initialized = cu_initialized;
  processing = cu_processing;
  set_alpha = cu_set_alpha;
  set_alpha_flag = cu_set_alpha_flag;
  cleanup = cu_cleanup;
  return 1;
}

static int unload(void) { return 1; }
#endif

#endif /* KESTRIX_TESTS_WIN32_EXPORTS_H_ */
