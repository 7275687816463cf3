/* Built for the Microsoft ABI (clang --target=*-windows-msvc) and linked by
 * lld-link, which takes Microsoft's linker's command line and library format,
 * against the kit's kestrix.lib alone: no C runtime, so nothing but the kit is
 * involved. Exits with 0 when the DLL it loads through the import library
 * answers, 3 otherwise.
 *
 *   lld-link /entry:probe /subsystem:console /nodefaultlib probe.obj kestrix.lib
 */
#include "kestrix/kestrix.h"

int __stdcall probe(void) {
  const int result = cu_initialized();
  cu_cleanup();
  return result == 1 ? 0 : 3;
}
