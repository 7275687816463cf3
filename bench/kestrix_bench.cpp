// kestrix against libyuv, swscale and OpenCV on the same frames, in one run.
//
//   kestrix_bench [--threads=1,2,all] [--warm] [--in-order] [--stages] [--room=N] [benchmark flags]
//   kestrix_bench --device gpu [--warm] [benchmark flags]
//
// Buffers are cold by default: every frame reads its source from and writes
// its output to a different slot of a 256 MiB pool, as freshly captured
// frames do. --warm reuses one slot. --in-order runs kestrix's frames launch
// by launch instead of as one fused pass, to show what the fusion buys;
// --stages does too, and reports each stage's ms per frame as counters.
// --room=N leaves N pixels of room past each source row, for every
// implementation (the command-line tool's rows have 2). --device gpu times
// the workloads on the library's CUDA device instead (the peers and the
// floor stay on the CPU), or says why it is skipped. Each case reports the median over
// repetitions; scripts/bench.sh prints the table with the ratios.
//
// Beside kestrix and the peers, per workload and thread count: the read+write
// floor with its threads already running (floor) and with a pool woken for
// every frame (floor-woken), the exact-arithmetic time at this CPU's measured
// vector peak (arith, floors.h), and kestrix on the same frames stored
// bottom-up (kestrix-bottom-up). P1 and P2 time the worker pool's wake-up:
// how long after a run starts its last worker starts, with the workers asleep
// and with them still spinning from the run before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/floors.h"
#include "bench/stage_timer.h"
#include "bench/workloads.h"
#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#if KESTRIX_GPU
#include "kestrix/runtime/cuda/cuda_device.h"
#endif
#include "kestrix/videoScale.h"

namespace kxbench {
namespace {

const Workload kWorkloads[] = {
    {"W1 1920x1080 BGRA to 1280x720 I420", 1920, 1080, 4, 1280, 720, false, 0, 0},
    {"W2 1280x720 BGR24 to 1920x1080 NV12", 1280, 720, 3, 1920, 1080, true, 0, 0},
    {"W3 1920x1080 BGRA to 1920x1080 I420", 1920, 1080, 4, 1920, 1080, false, 0, 0},
    {"W4 3840x2160 BGRA to 1920x1080 NV12", 3840, 2160, 4, 1920, 1080, true, 0, 0},
    {"W5 640x360 BGRA to 1280x720 I420", 640, 360, 4, 1280, 720, false, 0, 0},
    {"W6 W1 with a 320x180 overlay", 1920, 1080, 4, 1280, 720, false, 320, 180},
};

constexpr std::size_t kPoolBytes = std::size_t{256} << 20;
bool g_warm = false;
bool g_in_order = false;
bool g_stages = false;
constexpr int kWarmFrames = 3;            // untimed frames before each case
constexpr std::size_t kFloorFrames = 16;  // frames in one parallel region of the floor

// The frame pool: slots of source and output, rotated frame by frame.
class FramePool {
 public:
  FramePool() : bytes_(kPoolBytes), data_(static_cast<unsigned char*>(std::aligned_alloc(4096, kPoolBytes))) {
    // Noise with some structure, so no scaler sees a flat picture.
    uint32_t state = 12345;
    auto* words = reinterpret_cast<uint32_t*>(data_);
    for (std::size_t i = 0; i < bytes_ / 4; ++i) {
      state = state * 1664525u + 1013904223u;
      words[i] = state ^ static_cast<uint32_t>(i * 0x01010101u);
    }
  }
  ~FramePool() { std::free(data_); }

  void layout(const Workload& w) {
    slot_ = (w.srcBytes() + w.dstBytes() + 8191) / 4096 * 4096;
    slots_ = g_warm ? 1 : std::max<std::size_t>(2, bytes_ / slot_);
    next_ = 0;
  }
  void next(const Workload& w, const unsigned char*& src, unsigned char*& dst) {
    unsigned char* base = data_ + next_ * slot_;
    next_ = (next_ + 1) % slots_;
    src = base;
    dst = base + (w.srcBytes() + 4095) / 4096 * 4096;
  }

 private:
  std::size_t bytes_;
  unsigned char* data_;
  std::size_t slot_ = 0, slots_ = 1, next_ = 0;
};

FramePool& pool() {
  static FramePool p;
  return p;
}

void report(benchmark::State& state, const Workload& w) {
  state.SetLabel(w.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.srcBytes() + w.dstBytes()));
}

// The named scalers, which the pipeline does not use, through process_frame
// on W2's frames; no peer does their arithmetic, so they have times only.
struct NamedScaler {
  const char* id;
  const char* name;
  kestrix::Scaler scaler;
};
const NamedScaler kNamedScalers[] = {
    {"N1", "N1 bilinear, W2's frames", kestrix::Scaler::kBilinear},
    {"N2", "N2 24-bit bicubic, W2's frames", kestrix::Scaler::kBicubic24},
    {"N3", "N3 B-spline, W2's frames", kestrix::Scaler::kBSpline},
};

// Frames passed with a negative height (stored bottom-up), for the cases that ask.
bool g_bottom_up = false;

int process(const Workload& w, const NamedScaler* named, int format, const unsigned char* src, unsigned char* dst) {
  const int srcH = g_bottom_up ? -w.srcH : w.srcH;
  if (named != nullptr) {
    return kestrix::process_frame(named->scaler, w.bpp == 4, format, src, w.srcW, srcH, static_cast<int>(w.srcStride()),
                                  dst, w.dstW, w.dstH);
  }
  return cu_processing(w.bpp == 4, format, src, w.srcW, srcH, static_cast<int>(w.srcStride()), dst, w.dstW, w.dstH, 0);
}

// The frames of a kestrix case on whatever device is installed: the first
// allocate the device buffers and build the tables, which a steady stream
// does not, so they are left out of the timing (`warmed` runs after them).
template <class Warmed>
void time_frames(benchmark::State& state, const Workload& w, const NamedScaler* named, Warmed warmed) {
  pool().layout(w);
  const int format = w.nv12 ? KESTRIX_FORMAT_NV12 : KESTRIX_FORMAT_I420;
  for (int i = 0; i < kWarmFrames; ++i) {
    const unsigned char* src;
    unsigned char* dst;
    pool().next(w, src, dst);
    process(w, named, format, src, dst);
  }
  warmed();
  for (auto _ : state) {
    const unsigned char* src;
    unsigned char* dst;
    pool().next(w, src, dst);
    if (process(w, named, format, src, dst) != 1) {
      state.SkipWithError("cu_processing failed");
      break;
    }
    benchmark::DoNotOptimize(dst[0]);
  }
}

// kestrix through its exports on a CPU device with the given worker count
// (a named scaler through process_frame when given).
void run_kestrix(benchmark::State& state, const Workload& w, int threads, const NamedScaler* named = nullptr,
                 bool bottomUp = false) {
  g_bottom_up = bottomUp;
  kestrix::runtime::CpuDevice device(threads);
  device.setFusedFrames(!g_in_order && !g_stages);
  StageTimer timer(device);
  kestrix::runtime::Runtime& rt = g_stages ? static_cast<kestrix::runtime::Runtime&>(timer) : device;
  kestrix::module::Registration registration(rt);
  kestrix::runtime::install(&rt);
  if (cu_initialized() != 1) {
    state.SkipWithError("cu_initialized failed");
    kestrix::runtime::install(nullptr);
    return;
  }
  std::vector<unsigned char> logo;
  if (w.overlayW > 0) {
    logo.resize(static_cast<std::size_t>(w.overlayW) * w.overlayH * 4);
    for (std::size_t i = 0; i < logo.size(); i += 4) {
      const unsigned char a = static_cast<unsigned char>((i / 4) % 256);
      for (int k = 0; k < 3; ++k) logo[i + k] = static_cast<unsigned char>((a * ((i / 4 + k * 37) % 256)) / 255);
      logo[i + 3] = a;
    }
    cu_set_alpha(logo.data(), w.overlayW, w.overlayH, w.overlayW * 4);
    cu_set_alpha_flag(1);
  }
  time_frames(state, w, named, [&] { timer.reset(); });
  // The share of frames that took the fused pass (1 unless a fast path declined).
  const long frames = static_cast<long>(state.iterations()) + kWarmFrames;
  state.counters["fused"] = static_cast<double>(device.fusedFrames()) / static_cast<double>(frames);
  if (g_stages) {
    for (int i = 0; i < StageTimer::kStages; ++i) {
      state.counters[StageTimer::kNames[i]] = timer.ms(i) / static_cast<double>(state.iterations());
    }
  }
  cu_set_alpha_flag(0);
  cu_cleanup();
  kestrix::runtime::install(nullptr);
  report(state, w);
  if (named != nullptr) state.SetLabel(named->name);
  g_bottom_up = false;
}

// What the calling thread itself does in a fused GPU frame, where the caller's
// buffers are ordinary memory: the source rows copied into page-locked
// staging (here a page-aligned buffer of the same size), chunk by chunk, and
// the output frame copied out of its staging. Timed beside the CPU device's
// frame on one thread, it bounds how much of the host a GPU frame takes.
void run_gpu_host_copies(benchmark::State& state, const Workload& w) {
  const std::size_t rowBytes = static_cast<std::size_t>(w.srcW) * w.bpp;
  std::unique_ptr<unsigned char, decltype(&std::free)> staging(
      static_cast<unsigned char*>(std::aligned_alloc(4096, (rowBytes * w.srcH + 4095) / 4096 * 4096)), &std::free);
  std::unique_ptr<unsigned char, decltype(&std::free)> back(
      static_cast<unsigned char*>(std::aligned_alloc(4096, (w.dstBytes() + 4095) / 4096 * 4096)), &std::free);
  std::memset(back.get(), 0x40, w.dstBytes());
  pool().layout(w);
  for (auto _ : state) {
    const unsigned char* src;
    unsigned char* dst;
    pool().next(w, src, dst);
    for (int r = 0; r < w.srcH; ++r) {
      std::memcpy(staging.get() + r * rowBytes, src + r * w.srcStride(), rowBytes);
    }
    std::memcpy(dst, back.get(), w.dstBytes());
    benchmark::DoNotOptimize(staging.get()[0]);
    benchmark::DoNotOptimize(dst[0]);
  }
  report(state, w);
}

// kestrix through its exports on the library's default device, which is the
// GPU when one qualifies (main checks that first).
void run_kestrix_gpu(benchmark::State& state, const Workload& w) {
  if (cu_initialized() != 1) {
    state.SkipWithError("cu_initialized failed");
    return;
  }
  std::vector<unsigned char> logo;
  if (w.overlayW > 0) {
    logo.assign(static_cast<std::size_t>(w.overlayW) * w.overlayH * 4, 0x40);
    cu_set_alpha(logo.data(), w.overlayW, w.overlayH, w.overlayW * 4);
    cu_set_alpha_flag(1);
  }
  time_frames(state, w, nullptr, [] {});
  cu_set_alpha_flag(0);
  cu_cleanup();
  report(state, w);
}

void run_peer(benchmark::State& state, const Workload& w, const PeerInfo& info, int threads) {
  std::unique_ptr<Peer> peer = info.make(w, threads);
  pool().layout(w);
  for (int i = 0; i < kWarmFrames; ++i) {
    const unsigned char* src;
    unsigned char* dst;
    pool().next(w, src, dst);
    peer->convert(src, dst);
  }
  for (auto _ : state) {
    const unsigned char* src;
    unsigned char* dst;
    pool().next(w, src, dst);
    peer->convert(src, dst);
    benchmark::DoNotOptimize(dst[0]);
  }
  report(state, w);
}

// The read+write floor: the source read once and the output written once,
// nothing else. A job covers `frames` frames of the pool, each in `parts`
// chunks.
struct FloorJob {
  const Workload* w;
  const unsigned char* src[kFloorFrames];
  unsigned char* dst[kFloorFrames];
  std::size_t parts;
};

void floor_chunk(void* context, std::size_t begin, std::size_t end) {
  const auto& job = *static_cast<const FloorJob*>(context);
  const std::size_t srcBytes = job.w->srcBytes(), dstBytes = job.w->dstBytes();
  for (std::size_t c = begin; c < end; ++c) {
    const std::size_t f = c / job.parts, part = c % job.parts;
    const std::size_t s0 = srcBytes * part / job.parts, s1 = srcBytes * (part + 1) / job.parts;
    uint64_t sum = 0;
    for (std::size_t i = s0; i + 8 <= s1; i += 8) {
      uint64_t v;
      std::memcpy(&v, job.src[f] + i, 8);
      sum += v;
    }
    const std::size_t d0 = dstBytes * part / job.parts, d1 = dstBytes * (part + 1) / job.parts;
    std::memset(job.dst[f] + d0, static_cast<int>(sum & 0x7F), d1 - d0);
  }
}

// With its threads running: kFloorFrames frames in one parallel region, timed
// per frame. Woken: one region per frame, as a pool that sleeps between
// frames pays for waking it.
void run_floor(benchmark::State& state, const Workload& w, int threads, bool woken) {
  kestrix::runtime::WorkerPool workers(threads);
  pool().layout(w);
  const std::size_t frames = woken ? 1 : kFloorFrames;
  FloorJob job{&w, {}, {}, static_cast<std::size_t>(threads) * 4};
  for (auto _ : state) {
    for (std::size_t f = 0; f < frames; ++f) pool().next(w, job.src[f], job.dst[f]);
    const auto t0 = std::chrono::steady_clock::now();
    workers.run(frames * job.parts, 1, floor_chunk, &job);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds / static_cast<double>(frames));
    benchmark::DoNotOptimize(job.dst[0][0]);
  }
  report(state, w);
}

// The exact-arithmetic time of a frame at the measured peak, shared evenly
// by the threads; the report takes the larger of it and the read+write floor.
void run_arithmetic(benchmark::State& state, const Workload& w, int threads) {
  const OperationCount count = count_operations(w);
  const ArithmeticTime t = arithmetic_time(count);
  for (auto _ : state) state.SetIterationTime(t.total() / threads);
  state.counters["scale_ms"] = 1e3 * t.scale / threads;
  state.counters["convert_ms"] = 1e3 * t.convert / threads;
  state.counters["scale_Gops"] = (count.scale + count.divide) * 1e-9;
  state.counters["convert_Gops"] = count.convert * 1e-9;
  state.SetLabel(w.name);
}

// The pool's wake-up: a run of one item per thread, each recording when it
// started and then waiting for all the others (at most 10 ms), so that no
// thread takes a second item; the time is the last start after the run
// began. Asleep: the workers have had long enough since the last run to
// sleep. Back to back: they all finished the run before together.
struct WakeJob {
  std::chrono::steady_clock::time_point began;
  int expected = 0;
  std::atomic<int> arrived{0};
  std::atomic<long long> last{0};
};

void wake_item(void* context, std::size_t begin, std::size_t end) {
  auto& job = *static_cast<WakeJob*>(context);
  for (std::size_t i = begin; i < end; ++i) {
    const auto now = std::chrono::steady_clock::now();
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - job.began).count();
    long long seen = job.last.load();
    while (ns > seen && !job.last.compare_exchange_weak(seen, ns)) {
    }
    job.arrived.fetch_add(1);
    const auto until = now + std::chrono::milliseconds(10);
    while (job.arrived.load() < job.expected && std::chrono::steady_clock::now() < until) {
    }
  }
}

void run_wake(benchmark::State& state, int threads, bool asleep) {
  kestrix::runtime::WorkerPool workers(threads);
  WakeJob warm;
  warm.began = std::chrono::steady_clock::now();
  warm.expected = threads;
  workers.run(static_cast<std::size_t>(threads), 1, wake_item, &warm);  // starts the threads
  for (auto _ : state) {
    if (asleep) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    WakeJob job;
    job.began = std::chrono::steady_clock::now();
    job.expected = threads;
    workers.run(static_cast<std::size_t>(threads), 1, wake_item, &job);
    state.SetIterationTime(static_cast<double>(job.last.load()) * 1e-9);
  }
  state.SetLabel(asleep ? "P1 last worker's start, workers asleep" : "P2 last worker's start, back to back");
}

std::vector<int> parse_threads(const std::string& list) {
  std::vector<int> out;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    if (item == "all") {
      out.push_back(all);
    } else if (!item.empty()) {
      out.push_back(std::max(1, std::atoi(item.c_str())));
    }
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace
}  // namespace kxbench

int main(int argc, char** argv) {
  using namespace kxbench;
  std::string threadList = "1,2,all";
  std::string device = "cpu";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threadList = a.substr(10);
    } else if (a == "--warm") {
      g_warm = true;
    } else if (a == "--in-order") {
      g_in_order = true;
    } else if (a == "--stages") {
      g_stages = true;
    } else if (a.rfind("--device=", 0) == 0 || a == "--device") {
      device = a == "--device" ? (i + 1 < argc ? argv[++i] : "") : a.substr(9);
    } else if (a.rfind("--room=", 0) == 0) {
      g_room = std::max(0, std::atoi(a.c_str() + 7));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (device == "gpu") {
#if KESTRIX_GPU
    char why[512] = "";
    if (!kestrix::runtime::ok(kestrix::runtime::probe_cuda_device(why, sizeof(why)))) {
      std::printf("skipped: no GPU (%s)\n", why);
      return 0;
    }
    std::printf("# kestrix on the CUDA device: %s\n", why);
    for (const Workload& w : kWorkloads) {
      benchmark::RegisterBenchmark((std::string(w.name).substr(0, 2) + "/kestrix-gpu").c_str(),
                                   [&w](benchmark::State& s) { run_kestrix_gpu(s, w); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
#else
    std::printf("skipped: this build has no GPU path (nvcc was not found when it was built)\n");
    return 0;
#endif
  } else if (device != "cpu") {
    std::fprintf(stderr, "kestrix_bench: --device takes cpu or gpu\n");
    return 2;
  }
  const std::vector<int> threads = parse_threads(threadList);
  static const std::vector<PeerInfo> peerList = peers();
  for (const Workload& w : kWorkloads) {
    const std::string id = std::string(w.name).substr(0, 2);
    for (int t : threads) {
      benchmark::RegisterBenchmark((id + "/floor/" + std::to_string(t)).c_str(),
                                   [&w, t](benchmark::State& s) { run_floor(s, w, t, false); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((id + "/floor-woken/" + std::to_string(t)).c_str(),
                                   [&w, t](benchmark::State& s) { run_floor(s, w, t, true); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      if (w.overlayW == 0) {
        benchmark::RegisterBenchmark((id + "/arith/" + std::to_string(t)).c_str(),
                                     [&w, t](benchmark::State& s) { run_arithmetic(s, w, t); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark((id + "/kestrix/" + std::to_string(t)).c_str(),
                                   [&w, t](benchmark::State& s) { run_kestrix(s, w, t); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      if (w.overlayW == 0) {
        benchmark::RegisterBenchmark((id + "/kestrix-bottom-up/" + std::to_string(t)).c_str(),
                                     [&w, t](benchmark::State& s) { run_kestrix(s, w, t, nullptr, true); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      if (t == 1) {
        benchmark::RegisterBenchmark((id + "/gpu-host-copies/1").c_str(),
                                     [&w](benchmark::State& s) { run_gpu_host_copies(s, w); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      if (w.overlayW > 0) continue;  // no peer blends an overlay
      for (const PeerInfo& p : peerList) {
        if (!p.threaded && t != 1) continue;
        benchmark::RegisterBenchmark((id + "/" + p.name + "/" + std::to_string(t)).c_str(),
                                     [&w, &p, t](benchmark::State& s) { run_peer(s, w, p, t); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const NamedScaler& n : kNamedScalers) {
    for (int t : threads) {
      benchmark::RegisterBenchmark((std::string(n.id) + "/kestrix/" + std::to_string(t)).c_str(),
                                   [&n, t](benchmark::State& s) { run_kestrix(s, kWorkloads[1], t, &n); })
          ->Repetitions(5)  // one body runs a second a frame
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int t : threads) {
    if (t == 1) continue;
    for (const bool asleep : {true, false}) {
      benchmark::RegisterBenchmark((std::string(asleep ? "P1" : "P2") + "/pool-wake/" + std::to_string(t)).c_str(),
                                   [t, asleep](benchmark::State& s) { run_wake(s, t, asleep); })
          ->UseManualTime()
          ->Iterations(asleep ? 200 : 2000)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const VectorPeak& peak = vector_peak();
  std::printf("# vector peak, one core: %s, %d lanes, %.2f G vector adds and multiplies/s, %.2f G divisions/s\n",
              peak.width, peak.lanes, peak.operations * 1e-9, peak.divisions * 1e-9);
  std::printf("# workloads:");
  for (const Workload& w : kWorkloads) std::printf(" [%s]", w.name);
  std::printf("\n# buffers: %s\n", g_warm ? "warm (one slot)" : "cold (256 MiB pool)");
  if (g_room > 0) std::printf("# source rows: %d pixels of room past each row\n", g_room);
  if (g_in_order || g_stages) std::printf("# kestrix: frames in order, launch by launch\n");
  for (const PeerInfo& p : peerList) std::printf("# peer %s: %s\n", p.name.c_str(), p.note.c_str());
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
