#include "kestrix/runtime/cpu/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define KESTRIX_POOL_PAUSE() _mm_pause()
#else
#define KESTRIX_POOL_PAUSE() std::this_thread::yield()
#endif

namespace kestrix::runtime {
namespace {
thread_local int this_slot = 0;

// Children made by fork() so far in this process's line: a crew made when it
// was lower was made by an ancestor.
std::atomic<unsigned long> forks{0};
std::atomic<WorkerPool::ThreadCheck> thread_check{nullptr};

#if !defined(_WIN32)
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }
// Registered at load; glibc drops it again when the library is unloaded.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, count_fork);
#endif

// Runs before the first new try for workers the system refused, doubling
// after each try that adds none: a process that stays short of memory pays for
// a failing thread creation about once a thousand runs, not every run.
constexpr int kFirstRetry = 4;
constexpr int kLongestRetry = 1024;

// How long a worker looks at its word after a run before it sleeps, and the
// caller at the count of busy workers: long enough for the next launch of a
// frame that runs launch by launch, short enough to cost nothing between the
// frames of a video.
constexpr std::chrono::microseconds kSpin{20};
// Workers a woken worker wakes before it starts: worker i wakes workers
// kFanout * i + 1 to kFanout * i + kFanout, so 15 threads are all awake
// after three wake-ups in a row, and the caller makes at most one.
constexpr int kFanout = 4;

// A worker's word.
enum : std::uint32_t {
  kIdle = 0,    // awake, no run for it
  kAsleep = 1,  // sleeping on the word, or about to
  kRung = 2,    // a run wants it; it takes the run by setting kIdle, as the caller does to take the ring back
  kStop = 3,
};

// What a sleeper on a word needs beside the word.
#if defined(_WIN32)
using Parker = win32::AddressWait;
#else
struct Parker {};
#endif

// Sleeps while `word` holds `expected`; may return early.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t expected, [[maybe_unused]] Parker& parker) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#elif defined(_WIN32)
  parker.wait(word, expected);
#else
  word.wait(expected, std::memory_order_acquire);
#endif
}

void wake_one(std::atomic<std::uint32_t>& word, [[maybe_unused]] Parker& parker) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#elif defined(_WIN32)
  parker.wake(word);
#else
  word.notify_one();
#endif
}

// Spins while `word` holds `value`, for at most kSpin; returns what it holds.
std::uint32_t spin_while(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
  std::uint32_t now = word.load(std::memory_order_acquire);
  if (now != value) return now;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      KESTRIX_POOL_PAUSE();
      now = word.load(std::memory_order_acquire);
      if (now != value) return now;
    }
    if (std::chrono::steady_clock::now() >= until) return now;
  }
}
}  // namespace

struct WorkerPool::Crew {
  explicit Crew(unsigned long madeAt) : forks(madeAt) {}

  const unsigned long forks;       // `forks` when it was made
  Crew* next_inherited = nullptr;  // once replaced in a child: the list in inherited_

  PoolMutex run_mutex;   // one run at a time
  PoolMutex crew_mutex;  // the list of workers, for workers()

  // One word per worker, each on its own cache line: a run rings only the
  // workers it wants, and no two sleepers share an address.
  struct alignas(64) Bell {
    std::atomic<std::uint32_t> state{kIdle};
    // Rung while asleep: whoever clears it wakes the worker (its waker in the
    // fan-out, or the caller at the end of the run).
    std::atomic<bool> wake_due{false};
    Parker parker;
  };
  std::unique_ptr<Bell[]> bells;     // threads - 1 of them, made with the first worker
  std::vector<std::thread> workers;  // worker i + 1 answers bells[i]
  bool stopping = false;
  int retry_in = 0;  // parallel runs before the next try for missing workers
  int backoff = kFirstRetry;
#if defined(_WIN32)
  bool pinned = false;
#endif

  // The current run: written by the caller before it rings, read by the
  // workers that take it.
  Task task = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::size_t grain = 1;
  std::size_t parts = 0;  // guided: a chunk takes 1/parts of what is left; 0: fixed chunks of grain
  int rung = 0;           // bells [0, rung) were rung
  alignas(64) std::atomic<std::size_t> next{0};
  // Rung workers that have not finished (or been taken back), and whether
  // the caller sleeps on that count.
  alignas(64) std::atomic<std::uint32_t> busy{0};
  std::atomic<std::uint32_t> caller_asleep{0};
  Parker done_parker;

  // The next chunk [begin, end) of the current run, or false when none is left.
  bool next_chunk(std::size_t& begin, std::size_t& end) {
    if (parts == 0) {
      begin = next.fetch_add(grain, std::memory_order_relaxed);
      if (begin >= count) return false;
      end = std::min(count, begin + grain);
      return true;
    }
    begin = next.load(std::memory_order_relaxed);
    for (;;) {
      if (begin >= count) return false;
      end = begin + std::max<std::size_t>(1, (count - begin) / parts);
      if (next.compare_exchange_weak(begin, end, std::memory_order_relaxed)) return true;
    }
  }

  void drain() {
    std::size_t begin = 0, end = 0;
    while (next_chunk(begin, end)) task(context, begin, end);
  }

  // Delivers a wake that bell i is due, if no one has yet.
  void wake_if_due(int i) {
    Bell& b = bells[static_cast<std::size_t>(i)];
    if (b.wake_due.exchange(false, std::memory_order_acq_rel)) wake_one(b.state, b.parker);
  }

  void finished() {
    if (busy.fetch_sub(1, std::memory_order_seq_cst) == 1 && caller_asleep.load(std::memory_order_seq_cst) != 0) {
      wake_one(busy, done_parker);
    }
  }
};

int WorkerPool::slot() { return this_slot; }

void WorkerPool::set_thread_check(ThreadCheck check) { thread_check.store(check); }

WorkerPool::WorkerPool(int threads) : threads_(std::max(1, threads)) {}

std::atomic<WorkerPool::Crew*> WorkerPool::inherited_{nullptr};

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Crew* WorkerPool::crew_if_ours() const {
  Crew* c = crew_.load(std::memory_order_acquire);
  return c != nullptr && c->forks == forks.load(std::memory_order_relaxed) ? c : nullptr;
}

void WorkerPool::keep_inherited(Crew* stale) {
  // Kept reachable, so that a leak checker does not report it.
  stale->next_inherited = inherited_.load(std::memory_order_relaxed);
  while (!inherited_.compare_exchange_weak(stale->next_inherited, stale, std::memory_order_acq_rel)) {
  }
}

WorkerPool::Crew* WorkerPool::crew() {
  Crew* current = crew_.load(std::memory_order_acquire);
  const unsigned long now = forks.load(std::memory_order_relaxed);
  if (current != nullptr && current->forks == now) return current;
  Crew* fresh = new (std::nothrow) Crew(now);
  if (fresh == nullptr) return nullptr;
  Crew* const stale = current;
  if (!crew_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another run made one first
    return current;
  }
  if (stale != nullptr) keep_inherited(stale);
  return fresh;
}

void WorkerPool::stop() {
  stopped_.store(true, std::memory_order_release);
  Crew* const c = crew_if_ours();
  if (c == nullptr) {
    // An inherited crew's threads are not in this process.
    if (Crew* stale = crew_.exchange(nullptr, std::memory_order_acq_rel)) keep_inherited(stale);
    return;
  }
  {
    std::lock_guard<PoolMutex> serial(c->run_mutex);
    std::lock_guard<PoolMutex> lock(c->crew_mutex);
    c->stopping = true;
    for (std::size_t i = 0; i < c->workers.size(); ++i) {
      c->bells[i].state.store(kStop, std::memory_order_seq_cst);
      wake_one(c->bells[i].state, c->bells[i].parker);
    }
    for (std::thread& t : c->workers) t.join();
  }
  // A library unloaded and loaded again leaves nothing behind.
  crew_.store(nullptr, std::memory_order_release);
  delete c;
}

int WorkerPool::workers() const {
  Crew* c = crew_if_ours();
  if (c == nullptr) return 0;
  std::lock_guard<PoolMutex> lock(c->crew_mutex);
  return static_cast<int>(c->workers.size());
}

void WorkerPool::hire(Crew& c) {
  std::lock_guard<PoolMutex> lock(c.crew_mutex);
  const std::size_t wanted = static_cast<std::size_t>(threads_ - 1);
  const std::size_t before = c.workers.size();
#if defined(_WIN32)
  // Workers run this DLL's code until the process ends, even while parked on
  // their words, so the DLL must stay mapped if the host calls FreeLibrary:
  // take a reference to it that is never given back.
  if (!c.pinned) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&worker_thread_setting),
                       &self);
    c.pinned = true;
  }
#endif
  // When the system refuses a thread, runs go on with those that started: the
  // calling thread always takes part, so every item still runs.
  try {
    if (c.bells == nullptr) c.bells.reset(new Crew::Bell[wanted]);
    c.workers.reserve(wanted);
    const ThreadCheck check = thread_check.load();
    while (c.workers.size() < wanted) {
      const int slot = static_cast<int>(c.workers.size()) + 1;
      if (check != nullptr && !check(slot)) break;
      c.workers.emplace_back(worker_loop, std::ref(c), slot);
    }
  } catch (...) {
  }
  if (c.workers.size() == wanted) return;
  if (c.workers.size() > before) c.backoff = kFirstRetry;
  c.retry_in = c.backoff;
  c.backoff = std::min(2 * c.backoff, kLongestRetry);
}

void WorkerPool::worker_loop(Crew& c, int slot) {
  this_slot = slot;
  const int index = slot - 1;
  Crew::Bell& bell = c.bells[static_cast<std::size_t>(index)];
  for (;;) {
    std::uint32_t s = spin_while(bell.state, kIdle);
    if (s == kIdle) {
      // Nothing came while it spun: sleep, unless a ring lands first.
      if (!bell.state.compare_exchange_strong(s, kAsleep, std::memory_order_seq_cst)) continue;
      s = kAsleep;
    }
    if (s == kAsleep) {
      sleep_on(bell.state, kAsleep, bell.parker);
      continue;
    }
    if (s == kStop) return;
    // Rung: take the run, unless the caller took the ring back first.
    if (!bell.state.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) continue;
    const int last = std::min(c.rung, kFanout * index + kFanout + 1);
    for (int i = kFanout * index + 1; i < last; ++i) c.wake_if_due(i);
    c.drain();
    c.finished();
  }
}

void WorkerPool::wait_idle(Crew& c) {
  for (;;) {
    std::uint32_t left = c.busy.load(std::memory_order_acquire);
    if (left == 0) return;
    left = spin_while(c.busy, left);
    if (left == 0) return;
    c.caller_asleep.store(1, std::memory_order_seq_cst);
    left = c.busy.load(std::memory_order_seq_cst);
    if (left != 0) sleep_on(c.busy, left, c.done_parker);
    c.caller_asleep.store(0, std::memory_order_relaxed);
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

void WorkerPool::start(std::size_t count, std::size_t grain, std::size_t parts, Task task, void* context, int threads) {
  if (count == 0) return;
  const auto alone = [&] {
    const int outer = this_slot;
    this_slot = 0;
    task(context, 0, count);
    this_slot = outer;
  };
  // Once stopped, and when not even the crew can be made: the run goes on alone.
  if (stopped_.load(std::memory_order_acquire)) return alone();
  Crew* const c = crew();
  if (c == nullptr) return alone();
  std::lock_guard<PoolMutex> serial(c->run_mutex);
  // No more workers than chunks, nor than asked for; none once stopped.
  const std::size_t chunks = parts > 0 ? count : (count + grain - 1) / grain;
  std::size_t helpers = static_cast<std::size_t>(threads_ - 1);
  if (threads > 0) helpers = std::min(helpers, static_cast<std::size_t>(threads - 1));
  helpers = std::min(helpers, chunks - 1);
  if (helpers == 0 || c->stopping) return alone();
  if (c->workers.size() < static_cast<std::size_t>(threads_ - 1) && c->retry_in-- <= 0) hire(*c);
  const int woken = static_cast<int>(std::min(helpers, c->workers.size()));
  if (woken == 0) return alone();
  // The previous run ended with every worker it rang done or taken back, so
  // no worker looks at these now.
  c->task = task;
  c->context = context;
  c->count = count;
  c->grain = grain;
  c->parts = parts;
  c->rung = woken;
  c->next.store(0, std::memory_order_relaxed);
  c->busy.store(static_cast<std::uint32_t>(woken), std::memory_order_relaxed);
  // Ring the last first: a worker's wakers come before it, and have it on
  // record whether it needs waking by the time they take the run.
  for (int i = woken - 1; i >= 0; --i) {
    Crew::Bell& b = c->bells[static_cast<std::size_t>(i)];
    const std::uint32_t was = b.state.exchange(kRung, std::memory_order_seq_cst);
    if (i > 0) b.wake_due.store(was == kAsleep, std::memory_order_release);
    // wake_due's store and the ring above are both seen by the waker, whose
    // own ring comes later.
    if (i == 0 && was == kAsleep) wake_one(b.state, b.parker);
  }
  const int outer = this_slot;
  this_slot = 0;
  c->drain();
  this_slot = outer;
  // Workers that have not taken their ring yet find nothing left: take the
  // rings back, deliver any wake still due, and wait for those still running.
  for (int i = 0; i < woken; ++i) {
    Crew::Bell& b = c->bells[static_cast<std::size_t>(i)];
    std::uint32_t rung = kRung;
    if (b.state.compare_exchange_strong(rung, kIdle, std::memory_order_acq_rel)) c->finished();
    if (i > 0) c->wake_if_due(i);
  }
  wait_idle(*c);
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
