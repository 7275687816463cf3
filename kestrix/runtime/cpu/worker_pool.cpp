#include "kestrix/runtime/cpu/worker_pool.h"

#include <algorithm>
#include <cstdlib>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kestrix::runtime {

WorkerPool::WorkerPool(int threads) : threads_(std::max(1, threads)) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  std::lock_guard<PoolMutex> serial(run_mutex_);
  {
    std::lock_guard<PoolMutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  std::vector<std::thread>().swap(workers_);
}

void WorkerPool::start_workers() {
  started_ = true;
#if defined(_WIN32)
  // Workers run this DLL's code until the process ends, even while parked on
  // a condition variable, so the DLL must stay mapped if the host calls
  // FreeLibrary: take a reference to it that is never given back.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&configured_worker_threads), &self);
#endif
  // When the system refuses a thread, runs go on with those that started: the
  // calling thread always takes part, so every item still runs.
  try {
    workers_.reserve(static_cast<std::size_t>(threads_ - 1));
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
  }
}

void WorkerPool::drain() {
  for (;;) {
    const std::size_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (begin >= count_) return;
    task_(context_, begin, std::min(count_, begin + grain_));
  }
}

void WorkerPool::worker_loop() {
  unsigned long seen = 0;
  std::unique_lock<PoolMutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    ++busy_;
    lock.unlock();
    drain();
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

void WorkerPool::run(std::size_t count, std::size_t grain, Task task, void* context) {
  if (count == 0) return;
  grain = std::max<std::size_t>(1, grain);
  std::lock_guard<PoolMutex> serial(run_mutex_);
  if (threads_ == 1 || count <= grain || stopping_) {
    task(context, 0, count);
    return;
  }
  {
    std::unique_lock<PoolMutex> lock(mutex_);
    if (!started_) start_workers();
    // A worker that woke late for the previous run may still be looking at it.
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = task;
    context_ = context;
    count_ = count;
    grain_ = grain;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  wake_.notify_all();
  drain();
  // Workers that woke late find nothing left; wait for those still running.
  std::unique_lock<PoolMutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}

int configured_worker_threads() {
  if (const char* text = std::getenv("KESTRIX_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 256) return static_cast<int>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(std::min(hw, 256u));
}

}  // namespace kestrix::runtime
