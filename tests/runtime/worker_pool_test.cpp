// The worker pool's waits and wakes: every item of a run runs once whether
// the workers are spinning from the run before or asleep on their words;
// every worker a run rings takes part when the run needs them all, those the
// caller wakes and those woken by other workers alike; rings that a run no
// longer needs are taken back without losing a worker for later runs; runs
// from several threads are serialised; and the pool stops with its workers
// in either state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "kestrix/runtime/cpu/worker_pool.h"

namespace {

using kestrix::runtime::WorkerPool;

// Long enough for every worker to have gone from spinning to sleeping.
void let_workers_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

struct Counted {
  std::vector<std::atomic<int>> hits;
  explicit Counted(std::size_t n) : hits(n) {}
  static void task(void* self, std::size_t begin, std::size_t end) {
    auto& c = *static_cast<Counted*>(self);
    for (std::size_t i = begin; i < end; ++i) c.hits[i].fetch_add(1, std::memory_order_relaxed);
  }
  bool each_once() const {
    for (const auto& h : hits)
      if (h.load() != 1) return false;
    return true;
  }
};

TEST(WorkerPool, EveryItemRunsOnceWhetherWorkersSpinOrSleep) {
  for (const int threads : {2, 4, 15}) {
    WorkerPool pool(threads);
    for (int round = 0; round < 60; ++round) {
      // Back to back, then after the workers have gone to sleep; with every
      // worker, with a few, and with fewer chunks than workers.
      if (round % 3 == 2) let_workers_sleep();
      const std::size_t count = round % 4 == 0 ? 3 : 257;
      const int wanted = round % 5 == 0 ? 2 : 0;
      Counted c(count);
      if (round % 2 == 0) {
        pool.run(count, 1 + round % 7, Counted::task, &c, wanted);
      } else {
        pool.run_guided(count, Counted::task, &c, wanted);
      }
      ASSERT_TRUE(c.each_once()) << threads << " threads, round " << round;
    }
    EXPECT_EQ(pool.workers(), threads - 1);
  }
}

// Items that each wait for all the others to start: the run finishes only if
// every rung worker wakes and takes an item (a generous bound turns a worker
// that never wakes into a failure, not a hang).
struct Rendezvous {
  int expected;
  std::atomic<int> arrived{0};
  std::atomic<bool> missed{false};
  std::vector<std::atomic<int>> slots;
  explicit Rendezvous(int n) : expected(n), slots(static_cast<std::size_t>(n)) {}
  static void task(void* self, std::size_t begin, std::size_t end) {
    auto& r = *static_cast<Rendezvous*>(self);
    for (std::size_t i = begin; i < end; ++i) {
      r.slots[static_cast<std::size_t>(WorkerPool::slot())].fetch_add(1);
      r.arrived.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (r.arrived.load() < r.expected) {
        if (std::chrono::steady_clock::now() > until) {
          r.missed = true;
          return;
        }
        std::this_thread::yield();
      }
    }
  }
};

TEST(WorkerPool, EveryRungWorkerTakesPartAsleepOrAwake) {
  for (const int threads : {2, 6, 15}) {
    WorkerPool pool(threads);
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 1) let_workers_sleep();
      Rendezvous r(threads);
      pool.run(static_cast<std::size_t>(threads), 1, Rendezvous::task, &r);
      ASSERT_FALSE(r.missed.load()) << threads << " threads, round " << round << ": a worker never came";
      for (int s = 0; s < threads; ++s) EXPECT_EQ(r.slots[static_cast<std::size_t>(s)].load(), 1) << "slot " << s;
    }
  }
}

// A run too short for its workers takes their rings back; they answer the
// next run that needs them.
TEST(WorkerPool, RingsTakenBackLoseNoWorker) {
  WorkerPool pool(8);
  for (int round = 0; round < 200; ++round) {
    if (round % 50 == 49) let_workers_sleep();
    Counted quick(2);
    pool.run(2, 1, Counted::task, &quick);
    ASSERT_TRUE(quick.each_once());
    if (round % 20 == 0) {
      Rendezvous all(8);
      pool.run(8, 1, Rendezvous::task, &all);
      ASSERT_FALSE(all.missed.load()) << "round " << round;
    }
  }
}

// Runs from several threads share the one crew: each run's items go to its
// own task and context, each once.
TEST(WorkerPool, RunsFromSeveralThreadsAreSerialised) {
  WorkerPool pool(4);
  std::atomic<int> wrong{0};
  auto caller = [&](int salt) {
    for (int i = 0; i < 300; ++i) {
      const std::size_t count = 16 + static_cast<std::size_t>((i * 7 + salt) % 50);
      Counted counted(count);
      if (i % 2 == 0) {
        pool.run(count, 3, Counted::task, &counted);
      } else {
        pool.run_guided(count, Counted::task, &counted);
      }
      if (!counted.each_once()) wrong.fetch_add(1);
    }
  };
  std::thread a(caller, 1), b(caller, 2), c(caller, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, StopsWithWorkersSpinningOrAsleep) {
  for (const bool asleep : {false, true}) {
    WorkerPool pool(6);
    Counted c(100);
    pool.run(100, 1, Counted::task, &c);
    ASSERT_TRUE(c.each_once());
    if (asleep) let_workers_sleep();
    pool.stop();
    EXPECT_EQ(pool.workers(), 0);
    Counted after(10);
    pool.run(10, 1, Counted::task, &after);  // on the caller alone
    EXPECT_TRUE(after.each_once());
  }
}

}  // namespace
