// A fixed pool of host threads that runs index ranges in parallel.
//
// Threads start on the first parallel run and live until stop() or the end of
// the pool, so a steady stream of launches starts no thread and allocates
// nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "kestrix/runtime/cpu/win32_sync.h"
#endif

namespace kestrix::runtime {

#if defined(_WIN32)
using PoolMutex = win32::SlimMutex;
using PoolCondition = win32::SlimCondition;
#else
using PoolMutex = std::mutex;
using PoolCondition = std::condition_variable;
#endif

class WorkerPool {
 public:
  // A task runs items [begin, end) of a job.
  using Task = void (*)(void* context, std::size_t begin, std::size_t end);

  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that take part in a run, the caller included.
  int threads() const { return threads_; }

  // Runs task over [0, count) in chunks of `grain` items and returns when all
  // are done. The calling thread takes part, with at most `threads - 1`
  // workers (all when 0): a small job wakes only the workers that pay for
  // themselves. Runs may come from any thread; they are serialised.
  void run(std::size_t count, std::size_t grain, Task task, void* context, int threads = 0);

  // As run, but each chunk takes a share of the items still left (a
  // 2 * threads-th, at least one item): the first chunks are long runs of
  // neighbouring items, the last single items, so a worker that wakes late or
  // is held up finds the others' tail already split small instead of leaving
  // the caller a long chunk to finish alone.
  void run_guided(std::size_t count, Task task, void* context, int threads = 0);

  // The calling thread's place in the run it is working on: 0 for the thread
  // that called run, 1 to threads() - 1 for the workers. A task indexes
  // per-thread scratch with it.
  static int slot();

  // Waits for the run in progress, then ends and joins the workers; later
  // runs go on the calling thread alone. The workers run this library's code,
  // so a library that is unloaded must stop them first.
  void stop();

 private:
  void start_workers();
  void worker_loop(int slot);
  void drain();
  void start(std::size_t count, std::size_t grain, std::size_t parts, Task task, void* context, int threads);
  // The next chunk [begin, end) of the current run, or false when none is left.
  bool next_chunk(std::size_t& begin, std::size_t& end);

  const int threads_;
  PoolMutex run_mutex_;  // one run at a time

  PoolMutex mutex_;
  // One doorbell per worker, each on its own cache line: a run rings only the
  // workers it wants, and no two sleepers wait on the same address. (Wine
  // queues the waiters of one address behind one spin lock, which a broadcast
  // to all workers held while it woke them one by one.)
  struct alignas(64) Doorbell {
    PoolCondition wake;
  };
  std::unique_ptr<Doorbell[]> bells_;
  PoolCondition done_;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool stopping_ = false;
  unsigned long generation_ = 0;
  int busy_ = 0;
  int joining_ = 0;  // workers that may still join the current run

  // The current job.
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::size_t grain_ = 1;
  std::size_t parts_ = 0;  // guided: a chunk takes 1/parts_ of what is left; 0: fixed chunks of grain_
  std::atomic<std::size_t> next_{0};
};

// Worker threads for the CPU device: the CPUs the process may run on (its
// affinity), at most KESTRIX_THREADS when that is set to a number from 1 to
// 256, and at most 256.
struct WorkerThreadSetting {
  int count;
  bool fromEnvironment;  // KESTRIX_THREADS set the count
};
WorkerThreadSetting worker_thread_setting();
inline int configured_worker_threads() { return worker_thread_setting().count; }

}  // namespace kestrix::runtime
