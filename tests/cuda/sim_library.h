// A freshly loaded copy of a kestrix library, reached only through its five
// exports, and the debugger messages it writes.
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

namespace ksim::testing {

struct Exports {
  int (*initialized)();
  int (*processing)(int, int, const unsigned char*, int, int, int, unsigned char*, int, int, int);
  int (*set_alpha)(const unsigned char*, int, int, int);
  void (*set_alpha_flag)(int);
  void (*cleanup)();
};

// Each load is a copy of the file under a new name, so every test starts from
// a library that has just been loaded. Copies are never unloaded: their worker
// threads, when they chose the CPU device, live on.
class Library {
 public:
  explicit Library(const char* path) {
    static std::atomic<int> serial{0};
    copy_ = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + "/kestrix_sim_" +
            std::to_string(getpid()) + "_" + std::to_string(serial++) + ".so";
    {
      std::ifstream in(path, std::ios::binary);
      std::ofstream out(copy_, std::ios::binary);
      out << in.rdbuf();
      if (!in || !out) throw std::runtime_error(std::string("cannot copy ") + path);
    }
    handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::remove(copy_.c_str());
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    x.initialized = reinterpret_cast<int (*)()>(symbol("cu_initialized"));
    x.processing = reinterpret_cast<decltype(x.processing)>(symbol("cu_processing"));
    x.set_alpha = reinterpret_cast<decltype(x.set_alpha)>(symbol("cu_set_alpha"));
    x.set_alpha_flag = reinterpret_cast<void (*)(int)>(symbol("cu_set_alpha_flag"));
    x.cleanup = reinterpret_cast<void (*)()>(symbol("cu_cleanup"));
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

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
    setenv("KESTRIX_DEBUG", "1", 1);  // outside Windows the library is silent unless asked
    char name[] = "/tmp/kestrix_sim_messages_XXXXXX";
    file_ = mkstemp(name);
    std::remove(name);
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~Messages() { restore(); }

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
