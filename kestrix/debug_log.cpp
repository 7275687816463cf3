#include "kestrix/debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrix {
namespace {

// Windows shows the text only to an attached debugger. Elsewhere a library
// must not write into its host's standard error unasked: the text goes there
// only when KESTRIX_DEBUG is set to something other than 0.
void default_sink(const char* text) {
#if defined(_WIN32)
  OutputDebugStringA(text);
#else
  const char* wanted = std::getenv("KESTRIX_DEBUG");
  if (wanted == nullptr || wanted[0] == '\0' || std::strcmp(wanted, "0") == 0) return;
  std::fprintf(stderr, "kestrix: %s\n", text);
#endif
}

std::atomic<DebugSink> sink{nullptr};

}  // namespace

void set_debug_sink(DebugSink s) { sink.store(s); }

void debug_message(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  const DebugSink s = sink.load();
  (s != nullptr ? s : default_sink)(buffer);
}

}  // namespace kestrix
