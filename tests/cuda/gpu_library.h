// What the GPU tests reach kestrix and the stand-in driver through: a fresh
// copy of a kestrix library behind its five exports, the stand-in's control
// panel and the few driver entry points a host application would call itself,
// and the library's debugger messages.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrix/runtime/cuda/driver_api.h"
#include "tests/cuda/standin/control.h"

namespace ksim::testing {

namespace cu = kestrix::cuda;

// The stand-in, opened by its path before any kestrix library asks for
// "libcuda.so.1": the loader then hands the library this same object, matched
// by its SONAME. Opened once and never closed.
struct StandIn {
  void (*reset)(const ksim_device*, int);
  void (*set_init_error)(int);
  void (*fail_call)(const char*, int, int);
  void (*fault_kernel)(const char*, int);
  int (*calls_text)(char*, int);
  void (*clear_calls)();
  unsigned long long (*live_objects)();
  unsigned long long (*host_waits)();
  unsigned long long (*bytes_copied)(int);
  unsigned long long (*threads_run)();
  int (*last_refusal_text)(char*, int);
  int (*context_depth)();
  unsigned long long (*pending_operations)();
  void (*set_kernels_run)(int);

  // A host application's own driver calls.
  cu::fn::init init;
  cu::fn::deviceGet deviceGet;
  cu::fn::primaryCtxRetain primaryCtxRetain;
  cu::fn::primaryCtxRelease primaryCtxRelease;
  cu::fn::primaryCtxGetState primaryCtxGetState;
  cu::fn::ctxPushCurrent ctxPushCurrent;
  cu::fn::ctxPopCurrent ctxPopCurrent;
  cu::fn::ctxSynchronize ctxSynchronize;
  cu::fn::memAlloc memAlloc;
  cu::fn::memHostAlloc memHostAlloc;
  cu::fn::memFreeHost memFreeHost;
  cu::fn::memFree memFree;
  cu::fn::memcpyHtoDAsync memcpyHtoDAsync;
  cu::fn::memcpyDtoHAsync memcpyDtoHAsync;

  void* handle = nullptr;

  std::vector<std::string> calls() const {
    const int n = calls_text(nullptr, 0);
    std::string text(static_cast<std::size_t>(n) * 64 + 1, '\0');
    calls_text(text.data(), static_cast<int>(text.size()));
    std::vector<std::string> out;
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string last_refusal() const {
    char buffer[1024] = "";
    last_refusal_text(buffer, sizeof(buffer));
    return buffer;
  }
  // The calling thread's current context, or null; the stack is left as it was.
  cu::CUcontext current() const {
    cu::CUcontext c = nullptr;
    if (ctxPopCurrent(&c) != cu::CUDA_SUCCESS) return nullptr;
    ctxPushCurrent(c);
    return c;
  }
};

inline void* resolve(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (p == nullptr) throw std::runtime_error(std::string("the stand-in has no ") + name);
  return p;
}

inline const StandIn& standin() {
  static const StandIn s = [] {
    StandIn d{};
    d.handle = dlopen(KSIM_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (d.handle == nullptr) throw std::runtime_error(dlerror());
#define KSIM_RESOLVE(member, symbol) d.member = reinterpret_cast<decltype(d.member)>(resolve(d.handle, #symbol))
    KSIM_RESOLVE(reset, ksim_reset);
    KSIM_RESOLVE(set_init_error, ksim_set_init_error);
    KSIM_RESOLVE(fail_call, ksim_fail_call);
    KSIM_RESOLVE(fault_kernel, ksim_fault_kernel);
    KSIM_RESOLVE(calls_text, ksim_calls);
    KSIM_RESOLVE(clear_calls, ksim_clear_calls);
    KSIM_RESOLVE(live_objects, ksim_live_objects);
    KSIM_RESOLVE(host_waits, ksim_host_waits);
    KSIM_RESOLVE(bytes_copied, ksim_bytes_copied);
    KSIM_RESOLVE(threads_run, ksim_threads_run);
    KSIM_RESOLVE(last_refusal_text, ksim_last_refusal);
    KSIM_RESOLVE(context_depth, ksim_current_context_depth);
    KSIM_RESOLVE(pending_operations, ksim_pending_operations);
    KSIM_RESOLVE(set_kernels_run, ksim_set_kernels_run);
    KSIM_RESOLVE(init, cuInit);
    KSIM_RESOLVE(deviceGet, cuDeviceGet);
    KSIM_RESOLVE(primaryCtxRetain, cuDevicePrimaryCtxRetain);
    KSIM_RESOLVE(primaryCtxRelease, cuDevicePrimaryCtxRelease_v2);
    KSIM_RESOLVE(primaryCtxGetState, cuDevicePrimaryCtxGetState);
    KSIM_RESOLVE(ctxPushCurrent, cuCtxPushCurrent_v2);
    KSIM_RESOLVE(ctxPopCurrent, cuCtxPopCurrent_v2);
    KSIM_RESOLVE(ctxSynchronize, cuCtxSynchronize);
    KSIM_RESOLVE(memAlloc, cuMemAlloc_v2);
    KSIM_RESOLVE(memHostAlloc, cuMemHostAlloc);
    KSIM_RESOLVE(memFreeHost, cuMemFreeHost);
    KSIM_RESOLVE(memFree, cuMemFree_v2);
    KSIM_RESOLVE(memcpyHtoDAsync, cuMemcpyHtoDAsync_v2);
    KSIM_RESOLVE(memcpyDtoHAsync, cuMemcpyDtoHAsync_v2);
#undef KSIM_RESOLVE
    return d;
  }();
  return s;
}

struct Exports {
  int (*initialized)();
  int (*processing)(int, int, const unsigned char*, int, int, int, unsigned char*, int, int, int);
  int (*set_alpha)(const unsigned char*, int, int, int);
  void (*set_alpha_flag)(int);
  void (*cleanup)();
};

// A copy of the file under a new name, so every load starts from a library
// that has just been loaded; unloaded with the object.
class Library {
 public:
  explicit Library(const char* path) {
    static std::atomic<int> serial{0};
    const char* dir = std::getenv("TMPDIR");
    copy_ = std::string(dir != nullptr ? dir : "/tmp") + "/kestrix_gpu_" + std::to_string(getpid()) + "_" +
            std::to_string(serial++) + ".so";
    {
      std::ifstream in(path, std::ios::binary);
      std::ofstream out(copy_, std::ios::binary);
      out << in.rdbuf();
      if (!in || !out) throw std::runtime_error(std::string("cannot copy ") + path);
    }
    handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The mapping outlives the name, so no copy stays behind, even from a
    // test process that exits or is killed with the library still loaded.
    std::remove(copy_.c_str());
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    x.initialized = reinterpret_cast<int (*)()>(symbol("cu_initialized"));
    x.processing = reinterpret_cast<decltype(x.processing)>(symbol("cu_processing"));
    x.set_alpha = reinterpret_cast<decltype(x.set_alpha)>(symbol("cu_set_alpha"));
    x.set_alpha_flag = reinterpret_cast<void (*)(int)>(symbol("cu_set_alpha_flag"));
    x.cleanup = reinterpret_cast<void (*)()>(symbol("cu_cleanup"));
  }
  ~Library() { unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // dlclose, and whether the copy really left the process.
  bool unload() {
    if (handle_ == nullptr) return true;
    dlclose(handle_);
    handle_ = nullptr;
    // Found by its name among the loaded objects, though the file is gone.
    void* still = dlopen(copy_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
  }

  Exports x{};

 private:
  void* symbol(const char* name) {
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw std::runtime_error(std::string("no export ") + name);
    return p;
  }
  std::string copy_;
  void* handle_ = nullptr;
};

// The library's messages (standard error outside Windows, when KESTRIX_DEBUG
// asks for them) while it lives.
class Messages {
 public:
  Messages() {
    setenv("KESTRIX_DEBUG", "1", 1);
    char name[] = "/tmp/kestrix_gpu_messages_XXXXXX";
    file_ = mkstemp(name);
    std::remove(name);
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~Messages() {
    restore();
    close(file_);
    unsetenv("KESTRIX_DEBUG");
  }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  // The lines the library wrote, without its "kestrix: " prefix.
  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> out;
    lseek(file_, 0, SEEK_SET);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(file_, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("kestrix: ", 0) == 0) out.push_back(line.substr(9));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace ksim::testing
