// Concurrent calls of the exports from many threads.
//
// The exports serialise on one lock, so every frame made during the storm must
// be byte for byte the frame the same call gives when made alone, with the
// overlay state some serial order of the other threads' calls left: no
// picture, or one of the pictures the threads store. Those few outputs are
// computed first, one call at a time; each concurrent frame must be one of them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/kestrix.h"
#include "tests/support/frame.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::testing::Frame;
using kestrix::testing::ScopedTestDevice;

struct Picture {
  int aW, aH, aStride;
};

// Distinct size combinations, so no frame reuses another's cached buffers
// with a different layout: shrink, enlarge, equal and bottom-up, odd sizes.
constexpr std::array<Frame, 4> kFrames = {{
    {1, 0, 32, 24, 128, 16, 12},
    {0, 11, 24, 18, 75, 40, 30},
    {1, 0, 20, -20, 80, 20, 20},
    {0, 11, 33, 17, 99, 17, 9},
}};
// Refused at the upload; sizes of its own, so the buffers it leaves behind
// are replaced by the next good frame.
constexpr Frame kTooNarrowStride{1, 0, 10, 10, 39, 8, 8};

constexpr std::array<Picture, 2> kPictures = {{{6, 4, 24}, {9, -5, 37}}};
constexpr int kStates = 1 + static_cast<int>(kPictures.size());  // no picture, or one of them

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 400;

int rows_of(int h) { return h < 0 ? -h : h; }

std::vector<unsigned char> source_of(const Frame& f, int seed) {
  std::vector<unsigned char> bytes(f.source_bytes());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 31 + seed * 17 + i / 41);
  return bytes;
}

std::vector<unsigned char> picture_of(const Picture& p, int seed) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rows_of(p.aH) * p.aStride));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned alpha = 90 + (i / 4 * 7 + seed * 50) % 160;
    bytes[i] = static_cast<unsigned char>(i % 4 == 3 ? alpha : (i * 13 + seed) % (alpha + 1));
  }
  return bytes;
}

int frame_call(const Frame& f, const std::vector<unsigned char>& src, std::vector<unsigned char>& dst) {
  dst.assign(f.output_bytes(), 0xCD);
  return kestrix::testing::run_frame(f, src.data(), dst.data());
}

struct ThreadReport {
  int calls = 0;
  int frames = 0;
  int badResults = 0;
  int strangeFrames = 0;
  std::array<int, kStates> framesInState{};
  std::string firstProblem;
};

TEST(Stress, ConcurrentCallsGiveSerialResults) {
  ScopedTestDevice device;
  std::vector<std::vector<unsigned char>> sources, pictures;
  for (std::size_t i = 0; i < kFrames.size(); ++i) sources.push_back(source_of(kFrames[i], static_cast<int>(i)));
  for (std::size_t i = 0; i < kPictures.size(); ++i) pictures.push_back(picture_of(kPictures[i], static_cast<int>(i)));
  const std::vector<unsigned char> narrowSource = source_of(kTooNarrowStride, 9);

  // expected[frame][state]: 0 is no picture, 1 + i is picture i blended.
  std::vector<std::array<std::vector<unsigned char>, kStates>> expected(kFrames.size());
  for (std::size_t f = 0; f < kFrames.size(); ++f) {
    for (int state = 0; state < kStates; ++state) {
      cu_cleanup();
      if (state > 0) {
        const Picture& p = kPictures[static_cast<std::size_t>(state - 1)];
        ASSERT_EQ(cu_set_alpha(pictures[static_cast<std::size_t>(state - 1)].data(), p.aW, p.aH, p.aStride), 1);
      }
      cu_set_alpha_flag(state > 0 ? 1 : 0);
      ASSERT_EQ(frame_call(kFrames[f], sources[f], expected[f][static_cast<std::size_t>(state)]), 1);
    }
  }
  // Every state must be told apart somewhere, or the check below could not see a torn overlay.
  for (int a = 0; a < kStates; ++a) {
    for (int b = a + 1; b < kStates; ++b) {
      bool differ = false;
      for (std::size_t f = 0; f < kFrames.size(); ++f) {
        differ = differ || expected[f][static_cast<std::size_t>(a)] != expected[f][static_cast<std::size_t>(b)];
      }
      ASSERT_TRUE(differ) << "states " << a << " and " << b << " give the same frames";
    }
  }
  cu_cleanup();
  cu_set_alpha_flag(0);

  std::vector<ThreadReport> reports(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadReport& report = reports[static_cast<std::size_t>(t)];
      std::mt19937 random(static_cast<unsigned>(1000 + t));
      std::vector<unsigned char> dst;
      const auto problem = [&](const std::string& what) {
        if (report.firstProblem.empty()) report.firstProblem = what;
      };
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int i = 0; i < kCallsPerThread; ++i, ++report.calls) {
        const unsigned pick = random() % 100;
        if (pick < 55) {
          const std::size_t f = random() % kFrames.size();
          if (frame_call(kFrames[f], sources[f], dst) != 1) {
            ++report.badResults;
            problem("frame " + std::to_string(f) + " failed");
            continue;
          }
          ++report.frames;
          int state = 0;
          while (state < kStates && dst != expected[f][static_cast<std::size_t>(state)]) ++state;
          if (state == kStates) {
            ++report.strangeFrames;
            problem("frame " + std::to_string(f) + " matches no serial order");
          } else {
            ++report.framesInState[static_cast<std::size_t>(state)];
          }
        } else if (pick < 60) {
          if (frame_call(kTooNarrowStride, narrowSource, dst) != -1) {
            ++report.badResults;
            problem("a stride below the row's bytes was accepted");
          }
        } else if (pick < 75) {
          const std::size_t p = random() % kPictures.size();
          if (cu_set_alpha(pictures[p].data(), kPictures[p].aW, kPictures[p].aH, kPictures[p].aStride) != 1) {
            ++report.badResults;
            problem("cu_set_alpha failed");
          }
        } else if (pick < 92) {
          static constexpr int kFlags[] = {0, 1, 7, -1};
          cu_set_alpha_flag(kFlags[random() % 4]);
        } else {
          cu_cleanup();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int calls = 0, frames = 0;
  std::array<int, kStates> framesInState{};
  for (const ThreadReport& r : reports) {
    calls += r.calls;
    frames += r.frames;
    for (int s = 0; s < kStates; ++s)
      framesInState[static_cast<std::size_t>(s)] += r.framesInState[static_cast<std::size_t>(s)];
    EXPECT_EQ(r.badResults, 0) << r.firstProblem;
    EXPECT_EQ(r.strangeFrames, 0) << r.firstProblem;
  }
  std::printf("stress: %d threads made %d calls, %d frames checked (no picture %d, picture 0 %d, picture 1 %d)\n",
              kThreads, calls, frames, framesInState[0], framesInState[1], framesInState[2]);
  RecordProperty("calls", calls);
  for (int s = 0; s < kStates; ++s) EXPECT_GT(framesInState[static_cast<std::size_t>(s)], 0) << "state " << s;

  cu_cleanup();
  EXPECT_EQ(device->liveAllocations(), 0u);
}

}  // namespace
