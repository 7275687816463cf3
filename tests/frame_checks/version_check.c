/* Prints the version resource of a DLL as Windows reads it: the fixed file
 * version and the FileVersion and ProductVersion strings.
 *
 *   kestrix_version_check kestrix.dll
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* The result points into info, so it is valid only until that block is freed. Only the 040904b0
   string table is searched: a name absent there, or a value of zero length, gives "(none)". */
static const char* string_value(void* info, const char* name) {
  char path[64];
  char* value = NULL;
  UINT length = 0;
  snprintf(path, sizeof(path), "\\StringFileInfo\\040904b0\\%s", name);
  return VerQueryValueA(info, path, (void**)&value, &length) && length > 0 ? value : "(none)";
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "kestrix.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &handle);
  void* info;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (size == 0) {
    fprintf(stderr, "%s has no version resource (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }
  info = malloc(size);
  /* The tests run in order, since each needs the one before: memory, then the loaded resource,
     then its root block, whose length must cover the structure read below. */
  if (info == NULL || !GetFileVersionInfoA(path, 0, size, info) ||
      !VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof(*fixed)) {
    fprintf(stderr, "cannot read the version resource of %s\n", path);
    return 1;
  }
  /* Each 32-bit half packs two 16-bit numbers, high word first: 0x00010002 in dwFileVersionMS
     prints as 1.2. */
  printf("fixed %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
         (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
         (unsigned long)LOWORD(fixed->dwFileVersionLS));
  printf("FileVersion %s\n", string_value(info, "FileVersion"));
  printf("ProductVersion %s\n", string_value(info, "ProductVersion"));
  free(info);
  return 0;
}
