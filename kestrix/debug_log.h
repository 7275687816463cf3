// Messages to the debugger, the library's only text output.
#pragma once

namespace kestrix {

// Formats printf-style into a 4096-byte buffer (at most 4095 characters) and
// hands the text to the sink.
void debug_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Where messages go: OutputDebugStringA on Windows; elsewhere standard error
// when KESTRIX_DEBUG is set to a value other than 0, else nowhere. Tests and
// the tool install their own sink; null restores the default.
using DebugSink = void (*)(const char* text);
void set_debug_sink(DebugSink sink);

}  // namespace kestrix
