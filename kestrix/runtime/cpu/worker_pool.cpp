#include "kestrix/runtime/cpu/worker_pool.h"

#include <algorithm>
#include <cstdlib>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestrix::runtime {
namespace {
thread_local int this_slot = 0;
}  // namespace

int WorkerPool::slot() { return this_slot; }

WorkerPool::WorkerPool(int threads) : threads_(std::max(1, threads)) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  std::lock_guard<PoolMutex> serial(run_mutex_);
  {
    std::lock_guard<PoolMutex> lock(mutex_);
    stopping_ = true;
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) bells_[i].wake.notify_one();
  for (std::thread& t : workers_) t.join();
  std::vector<std::thread>().swap(workers_);
  bells_.reset();
}

void WorkerPool::start_workers() {
  started_ = true;
#if defined(_WIN32)
  // Workers run this DLL's code until the process ends, even while parked on
  // a condition variable, so the DLL must stay mapped if the host calls
  // FreeLibrary: take a reference to it that is never given back.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&worker_thread_setting), &self);
#endif
  // When the system refuses a thread, runs go on with those that started: the
  // calling thread always takes part, so every item still runs.
  try {
    bells_.reset(new Doorbell[static_cast<std::size_t>(threads_ - 1)]);
    workers_.reserve(static_cast<std::size_t>(threads_ - 1));
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
  } catch (...) {
  }
}

bool WorkerPool::next_chunk(std::size_t& begin, std::size_t& end) {
  if (parts_ == 0) {
    begin = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (begin >= count_) return false;
    end = std::min(count_, begin + grain_);
    return true;
  }
  begin = next_.load(std::memory_order_relaxed);
  for (;;) {
    if (begin >= count_) return false;
    end = begin + std::max<std::size_t>(1, (count_ - begin) / parts_);
    if (next_.compare_exchange_weak(begin, end, std::memory_order_relaxed)) return true;
  }
}

void WorkerPool::drain() {
  std::size_t begin = 0, end = 0;
  while (next_chunk(begin, end)) task_(context_, begin, end);
}

void WorkerPool::worker_loop(int slot) {
  this_slot = slot;
  unsigned long seen = 0;
  std::unique_lock<PoolMutex> lock(mutex_);
  for (;;) {
    bells_[slot - 1].wake.wait(lock, [&] { return stopping_ || (generation_ != seen && joining_ > 0); });
    if (stopping_) return;
    seen = generation_;
    --joining_;
    ++busy_;
    lock.unlock();
    drain();
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

void WorkerPool::run(std::size_t count, std::size_t grain, Task task, void* context, int threads) {
  grain = std::max<std::size_t>(1, grain);
  start(count, grain, 0, task, context, threads);
}

void WorkerPool::run_guided(std::size_t count, Task task, void* context, int threads) {
  const int taking = threads > 0 ? std::min(threads, threads_) : threads_;
  start(count, 1, 2 * static_cast<std::size_t>(taking), task, context, threads);
}

void WorkerPool::start(std::size_t count, std::size_t grain, std::size_t parts, Task task, void* context,
                       int threads) {
  if (count == 0) return;
  std::lock_guard<PoolMutex> serial(run_mutex_);
  // No more workers than chunks, nor than asked for; none once stopped.
  const std::size_t chunks = parts > 0 ? count : (count + grain - 1) / grain;
  std::size_t helpers = static_cast<std::size_t>(threads_ - 1);
  if (threads > 0) helpers = std::min(helpers, static_cast<std::size_t>(threads - 1));
  helpers = std::min(helpers, chunks - 1);
  if (helpers == 0 || stopping_) {
    const int outer = this_slot;
    this_slot = 0;
    task(context, 0, count);
    this_slot = outer;
    return;
  }
  int woken = 0;
  {
    std::unique_lock<PoolMutex> lock(mutex_);
    if (!started_) start_workers();
    // A worker that woke late for the previous run may still be looking at it.
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = task;
    context_ = context;
    count_ = count;
    grain_ = grain;
    parts_ = parts;
    next_.store(0, std::memory_order_relaxed);
    woken = static_cast<int>(std::min(helpers, workers_.size()));
    joining_ = woken;
    ++generation_;
  }
  for (int i = 0; i < woken; ++i) bells_[i].wake.notify_one();
  const int outer = this_slot;
  this_slot = 0;
  drain();
  this_slot = outer;
  // Workers that woke late find nothing left; wait for those still running,
  // and let none join once the work is done.
  std::unique_lock<PoolMutex> lock(mutex_);
  joining_ = 0;
  done_.wait(lock, [&] { return busy_ == 0; });
}

WorkerThreadSetting worker_thread_setting() {
  int cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
    for (; process != 0; process &= process - 1) ++cpus;
  }
#endif
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  cpus = std::clamp(cpus, 1, 256);
  if (const char* text = std::getenv("KESTRIX_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= cpus) return {static_cast<int>(n), true};
  }
  return {cpus, false};
}

}  // namespace kestrix::runtime
