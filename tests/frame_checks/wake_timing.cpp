// Times the worker pool's wake-up: the median time from the start of a run
// of one item per thread to the start of its last item, with the workers
// asleep on their words (2 ms since the run before) and with them still
// spinning (back to back), for 2, 4 and 8 threads where the machine has them.
//
//   kestrix_wake_timing
//
// Built for Windows it runs under Wine, where the workers sleep on
// WaitOnAddress; built natively they sleep on a futex, so the two can be put
// side by side on the same machine. One line per case: its name, a tab, the
// microseconds. For reading only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kestrix/runtime/cpu/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  Clock::time_point began;
  int expected = 0;
  std::atomic<int> arrived{0};
  std::atomic<long long> last{0};
};

// Records its start and waits for the others (at most 10 ms), so that no
// thread takes two items.
void item(void* context, std::size_t begin, std::size_t end) {
  auto& run = *static_cast<Run*>(context);
  for (std::size_t i = begin; i < end; ++i) {
    const auto now = Clock::now();
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run.began).count();
    long long seen = run.last.load();
    while (ns > seen && !run.last.compare_exchange_weak(seen, ns)) {
    }
    run.arrived.fetch_add(1);
    while (run.arrived.load() < run.expected && Clock::now() - now < std::chrono::milliseconds(10)) {
    }
  }
}

double median_us(kestrix::runtime::WorkerPool& pool, int threads, bool asleep, int runs) {
  std::vector<long long> lasts;
  for (int r = 0; r < runs; ++r) {
    if (asleep) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Run run;
    run.expected = threads;
    run.began = Clock::now();
    pool.run(static_cast<std::size_t>(threads), 1, item, &run);
    lasts.push_back(run.last.load());
  }
  std::sort(lasts.begin(), lasts.end());
  return static_cast<double>(lasts[lasts.size() / 2]) / 1000.0;
}

}  // namespace

int main() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const int threads : {2, 4, 8}) {
    if (threads > cpus) break;
    kestrix::runtime::WorkerPool pool(threads);
    median_us(pool, threads, false, 10);  // starts the workers
    std::printf("pool wake, %d threads, asleep\t%.1f\n", threads, median_us(pool, threads, true, 101));
    std::printf("pool wake, %d threads, back to back\t%.1f\n", threads, median_us(pool, threads, false, 1001));
  }
  return 0;
}
