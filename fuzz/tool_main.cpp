// The tool's own main, renamed, so that the tool fuzz target runs whole
// command lines in its process. The headers main.cpp uses come first, so that
// the new name touches main.cpp alone.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "tools/kestrix/args.h"
#include "tools/kestrix/build_info.h"
#include "tools/kestrix/demo_pattern.h"
#include "tools/kestrix/frame_io.h"
#include "tools/kestrix/interrupt.h"
#include "tools/kestrix/overlay.h"
#include "tools/kestrix/png_io.h"
#include "tools/kestrix/progress.h"
#include "tools/kestrix/stream.h"

#define main kestrix_tool_main
#include "tools/kestrix/main.cpp"
