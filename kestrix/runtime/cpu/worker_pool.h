// A fixed pool of host threads that runs index ranges in parallel.
//
// Threads start on the first parallel run and live until stop() or the end of
// the pool, so a steady stream of launches starts no thread and allocates
// nothing. Each worker waits on a word of its own: it spins on it for a few
// microseconds after a run, then sleeps on it (a futex on Linux,
// WaitOnAddress on Windows), so back-to-back runs find it awake and a run
// rings only the workers it wants. The caller starts on its own chunks at
// once: it wakes one sleeping worker, and each woken worker wakes the next
// few before it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
#else
using PoolMutex = std::mutex;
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
  //
  // Workers the system refuses to make are tried again at a later run, after
  // a number of runs that doubles while it keeps refusing; meanwhile the runs
  // go on with those there are.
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

  // Waits for the run in progress, then ends and joins the workers and frees
  // what they shared; later runs go on the calling thread alone. The workers
  // run this library's code, so a library that is unloaded must stop them
  // first. No other run may start while it stops the pool (the library's
  // unload shuts its exports first).
  void stop();

  // Worker threads running now (at most threads() - 1), for tests.
  int workers() const;

  // For tests: consulted before each worker thread is made (slot 1 to
  // threads() - 1); false refuses that thread as the system would. Null, the
  // default, makes every thread asked for.
  using ThreadCheck = bool (*)(int slot);
  static void set_thread_check(ThreadCheck check);

 private:
  // Everything the workers share with the runs. In a child made by fork() the
  // workers are not there and a lock may have been held by a thread that is
  // not either, so the child never joins, wakes or destroys an inherited crew:
  // its first run replaces it with a new one. The old goes on the list of
  // inherited crews, never used again.
  struct Crew;
  static std::atomic<Crew*> inherited_;
  static void keep_inherited(Crew* stale);
  Crew* crew();
  Crew* crew_if_ours() const;
  static void worker_loop(Crew& crew, int slot);
  void hire(Crew& crew);
  static void wait_idle(Crew& crew);
  void start(std::size_t count, std::size_t grain, std::size_t parts, Task task, void* context, int threads);

  const int threads_;
  std::atomic<Crew*> crew_{nullptr};
  std::atomic<bool> stopped_{false};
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
